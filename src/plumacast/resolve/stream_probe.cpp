#include "plumacast/resolve/stream_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/resolve/curl_library.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

namespace {

constexpr std::size_t kProbeRedirects = 5;
// The bound of a kept stream's transfer (curl's whole-transfer time-out);
// a longer broadcast is read on by a reconnect.
constexpr std::chrono::hours kHeldStreamLimit{24 * 7};

StreamProbe answer(StreamAnswer kind, std::string cause = {}) {
  StreamProbe p;
  p.answer = kind;
  p.cause = std::move(cause);
  return p;
}

StreamProbe probe_streaming() {
  return answer(StreamAnswer::streaming);
}

std::string probe_status_cause(long status) {
  return fmt::format("直播源返回 {}", status);
}

long seconds_of(std::chrono::milliseconds limit) {
  return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count());
}

std::uint32_t big_endian(std::string_view d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// What the first bytes of an answer are, read as they arrive in pieces of
// any size. An FLV stream streams once an audio or video tag arrived after
// its header (script tags alone are the header a server sends before it
// has media); MPEG-TS once its packets line up; a playlist is judged once
// complete; any other format once it sent more than a container header.
class BodyReader {
 public:
  enum class Kind { undecided, flv, ts, playlist, other };

  // False once the answer is known (or nothing more may be read).
  bool feed(std::string_view piece) {
    total_ += piece.size();
    if (kind_ == Kind::undecided) {
      head_.append(piece);
      piece = {};
      decide_kind();
      if (kind_ == Kind::flv) {
        const std::string held = std::move(head_);
        head_.clear();
        piece = held;
        flv_feed(piece);
        return !done();
      }
    } else if (kind_ == Kind::flv) {
      flv_feed(piece);
    } else {
      head_.append(piece);
    }
    if (kind_ == Kind::ts && head_.size() >= 3 * 188 + 1) {
      // Three packets in step, or not a transport stream after all.
      media_ = head_[188] == 0x47 && head_[376] == 0x47;
      if (!media_) kind_ = Kind::other;
    }
    if (kind_ == Kind::other && total_ >= kStreamProbeBytes) media_ = true;
    return !done();
  }

  Kind kind() const { return kind_; }
  bool media() const { return media_; }
  bool unrecognized() const { return unrecognized_; }
  bool got_bytes() const { return total_ > 0; }
  std::size_t total() const { return total_; }
  // The FLV header arrived, no media after it.
  bool flv_header_only() const { return kind_ == Kind::flv && flv_state_ != State::file_header; }
  // The playlist as read, without a byte-order mark.
  std::string_view text() const {
    std::string_view t = head_;
    if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
    return t;
  }

 private:
  enum class State { file_header, skip_to_tags, tag_header, tag_data };
  static constexpr std::size_t kFlvFileHeader = 9;
  static constexpr std::size_t kFlvTagHeader = 11;
  // Part of a large key frame is proof enough of media.
  static constexpr std::size_t kEnoughOfATag = 64 * 1024;

  bool done() const { return media_ || unrecognized_; }

  // A tag that carries a frame, not a decoder's configuration (which a
  // server sends with the header before it has any media), judged by its
  // first two bytes.
  static bool is_frame(unsigned type, std::string_view lead) {
    const auto b0 = static_cast<unsigned char>(lead[0]);
    const auto b1 = static_cast<unsigned char>(lead[1]);
    if (type == 9) {
      const unsigned frame_type = (b0 >> 4) & 0x7U;
      if (frame_type == 5) return false;  // an information frame
      if ((b0 & 0x80U) != 0) {
        // The extended header: its packet type in the low bits.
        const unsigned packet = b0 & 0x0fU;
        return packet != 0 && packet != 4 && packet != 5;
      }
      const unsigned codec = b0 & 0x0fU;
      if (codec == 7 || codec == 12 || codec == 13) return b1 == 1;
      return true;
    }
    const unsigned format = b0 >> 4;
    if (format == 10) return b1 == 1;  // AAC: 0 is its configuration
    if (format == 9) {
      const unsigned packet = b0 & 0x0fU;
      return packet != 0 && packet != 4;
    }
    return true;
  }

  void decide_kind() {
    constexpr std::string_view flv = "FLV";
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    constexpr std::string_view m3u = "#EXTM3U";
    std::string_view h = head_;
    if (h.size() < flv.size() && flv.starts_with(h)) return;
    if (h.starts_with(flv)) {
      kind_ = Kind::flv;
      return;
    }
    if (h.size() < bom.size() && bom.starts_with(h)) return;
    if (h.starts_with(bom)) h.remove_prefix(bom.size());
    if (h.size() < m3u.size() && m3u.starts_with(h)) return;
    if (h.starts_with(m3u)) {
      kind_ = Kind::playlist;
    } else if (h.front() == 0x47) {
      kind_ = Kind::ts;
    } else {
      kind_ = Kind::other;
    }
  }

  void flv_feed(std::string_view piece) {
    while (!piece.empty() && !done()) {
      if (flv_state_ == State::skip_to_tags || flv_state_ == State::tag_data) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(skip_, static_cast<std::uint64_t>(piece.size())));
        if (flv_state_ == State::tag_data && candidate_) {
          lead_.append(piece.substr(0, std::min(n, 2 - lead_.size())));
          if (lead_.size() == 2) {
            in_media_tag_ = is_frame(tag_type_, lead_);
            candidate_ = false;
          }
        }
        skip_ -= n;
        piece.remove_prefix(n);
        if (flv_state_ == State::tag_data && in_media_tag_) {
          media_read_ += n;
          if (skip_ <= 4 || media_read_ >= kEnoughOfATag) media_ = true;
        }
        if (skip_ == 0) flv_state_ = State::tag_header;
        continue;
      }
      const std::size_t want = flv_state_ == State::file_header ? kFlvFileHeader : kFlvTagHeader;
      const std::size_t n = std::min(want - fixed_.size(), piece.size());
      fixed_.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (fixed_.size() < want) continue;
      if (flv_state_ == State::file_header) {
        const std::uint32_t offset = big_endian(fixed_, 5, 4);
        if (offset < kFlvFileHeader) {
          unrecognized_ = true;
          return;
        }
        // The rest of the header, then the first previous-tag size.
        skip_ = offset - kFlvFileHeader + 4;
        flv_state_ = State::skip_to_tags;
      } else {
        const auto first = static_cast<unsigned char>(fixed_[0]);
        const unsigned type = first & 0x1fU;
        const std::uint32_t size = big_endian(fixed_, 1, 3);
        if ((first & 0xc0U) != 0 || big_endian(fixed_, 8, 3) != 0 ||
            (type != 8 && type != 9 && type != 18)) {
          unrecognized_ = true;
          return;
        }
        tag_type_ = type;
        candidate_ = type != 18 && size >= 2;
        in_media_tag_ = false;
        lead_.clear();
        media_read_ = 0;
        skip_ = static_cast<std::uint64_t>(size) + 4;
        flv_state_ = State::tag_data;
      }
      fixed_.clear();
      if (flv_state_ == State::skip_to_tags && skip_ == 0) flv_state_ = State::tag_header;
    }
  }

  Kind kind_ = Kind::undecided;
  std::string head_;  // the bytes kept to tell the kind, or the playlist
  std::size_t total_ = 0;
  bool media_ = false;
  bool unrecognized_ = false;
  State flv_state_ = State::file_header;
  std::string fixed_;  // a header being completed
  std::uint64_t skip_ = 0;
  unsigned tag_type_ = 0;
  bool candidate_ = false;  // an audio or video tag whose first bytes are awaited
  std::string lead_;
  bool in_media_tag_ = false;
  std::uint64_t media_read_ = 0;
};

struct PlaylistLines {
  std::size_t segments = 0;
  std::optional<std::string> variant;  // the first stream a master list names
};

PlaylistLines read_playlist(std::string_view text) {
  PlaylistLines out;
  bool stream_info = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = base::text::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.starts_with("#EXT-X-STREAM-INF")) stream_info = true;
      continue;
    }
    if (stream_info) {
      if (!out.variant) out.variant = std::string(line);
      stream_info = false;
    } else {
      ++out.segments;
    }
  }
  return out;
}

StreamProbe probe_tcp(std::string_view address, std::chrono::milliseconds limit);

struct HttpRead {
  base::Result<net::Response> response = base::fail(std::string());
  BodyReader body;
  long head_status = 0;  // the final answer's status, once its head arrived
};

HttpRead read_http(const net::HttpClient& client, std::string_view address, std::stop_token stop) {
  HttpRead out;
  net::RequestOptions request;
  request.stop = std::move(stop);
  request.max_body = kStreamProbeBodyCap;
  request.sink_takes_prefix = true;
  request.read_body_if = [&out](std::string_view, long status) {
    out.head_status = status;
    return true;
  };
  request.body_sink = [&out](std::string_view piece) { return out.body.feed(piece); };
  out.response = client.get(address, request);
  return out;
}

bool wait_for_socket(int fd, short events, std::chrono::steady_clock::time_point until,
                     const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (ready == 1) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

bool send_all(int fd, std::string_view bytes, const std::stop_token& stop) {
  while (!bytes.empty()) {
    if (!wait_for_socket(fd, POLLOUT, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                         stop))
      return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The check's transfer, run on a thread of its own so that a stream that
// proved live goes on: the bytes read so far, then the rest, go to the one
// process that connects to its loopback listener within kHandOffWait.
class HeldTransfer {
 public:
  HeldTransfer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close_fd(listener_);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldTransfer() {
    close_fd(listener_);
    close_fd(client_);
  }
  HeldTransfer(const HeldTransfer&) = delete;
  HeldTransfer& operator=(const HeldTransfer&) = delete;

  void run(const net::HttpClient& client, const std::string& address) {
    net::RequestOptions request;
    request.stop = stop_.get_token();
    // The check's own cap is counted by the sink until the stream proved
    // live; from then on the stream is the recording's.
    request.max_body = std::numeric_limits<std::size_t>::max();
    request.sink_takes_prefix = true;
    request.read_body_if = [this](std::string_view, long status) {
      std::lock_guard lock(mutex_);
      read_.head_status = status;
      return true;
    };
    request.body_sink = [this](std::string_view piece) { return on_piece(piece); };
    auto response = client.get(address, request);
    close_fd(client_);
    close_fd(listener_);
    {
      std::lock_guard lock(mutex_);
      read_.response = std::move(response);
      ended_ = true;
    }
    changed_.notify_all();
  }

  // Until the stream proved live, the transfer ended, `until` or `caller`
  // asked to stop; true when it proved live.
  bool wait(std::chrono::steady_clock::time_point until, const std::stop_token& caller) {
    std::unique_lock lock(mutex_);
    while (!decided_ && !ended_ && !caller.stop_requested() &&
           std::chrono::steady_clock::now() < until) {
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return decided_;
  }
  // Stops the transfer and waits (bounded) for it to end; the read, when
  // it ended.
  const HttpRead* stop_and_read() {
    stop_.request_stop();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; });
    return ended_ ? &read_ : nullptr;
  }
  void stop() { stop_.request_stop(); }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  int port() const { return port_; }
  // The address the stream is handed on at. Its path is a secret of this
  // check: another local program that finds the port is turned away.
  std::string handed_url() const {
    return fmt::format("http://127.0.0.1:{}/live/{}", port_, token_);
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool on_piece(std::string_view piece) {
    if (stop_.stop_requested()) return false;
    bool decided_now = false;
    {
      std::lock_guard lock(mutex_);
      if (!decided_) {
        const bool more = read_.body.feed(piece);
        if (!read_.body.media()) {
          if (port_ > 0 && read_.body.kind() != BodyReader::Kind::playlist) pending_.append(piece);
          return more && read_.body.total() < kStreamProbeBodyCap;
        }
        decided_ = decided_now = true;
        if (port_ <= 0 || read_.body.kind() == BodyReader::Kind::playlist) return false;
      }
    }
    if (decided_now) {
      changed_.notify_all();
      pending_.append(piece);
      if (!hand_over()) return false;
      const std::string first = std::move(pending_);
      pending_.clear();
      return send_all(client_, first, stop_.get_token());
    }
    return send_all(client_, piece, stop_.get_token());
  }

  // Waits for the process that takes the stream and answers its request;
  // one that asks for another path is refused and the wait goes on.
  bool hand_over() {
    const std::stop_token stop = stop_.get_token();
    const auto until = std::chrono::steady_clock::now() + kHandOffWait;
    const std::string wanted = "GET /live/" + token_ + " ";
    while (true) {
      if (!wait_for_socket(listener_, POLLIN, until, stop)) return false;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return false;
      }
      const std::optional<std::string> head = read_request_head(client, stop);
      if (head && head->starts_with(wanted)) {
        client_ = client;
        break;
      }
      if (head) (void)send_all(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", stop);
      ::close(client);
    }
    close_fd(listener_);
    std::string_view type = "application/octet-stream";
    if (read_.body.kind() == BodyReader::Kind::flv) type = "video/x-flv";
    if (read_.body.kind() == BodyReader::Kind::ts) type = "video/mp2t";
    return send_all(
        client_,
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nConnection: close\r\n\r\n", type),
        stop);
  }

  // A request's head, read before the answer (5 s at most).
  static std::optional<std::string> read_request_head(int fd, const std::stop_token& stop) {
    std::string request;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (request.size() > 64 * 1024 || !wait_for_socket(fd, POLLIN, until, stop))
        return std::nullopt;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return std::nullopt;
      request.append(buf, static_cast<std::size_t>(n));
    }
    return request;
  }

  int listener_ = -1;
  int port_ = 0;
  const std::string token_ = base::ids::new_uuid_v4();
  int client_ = -1;      // the transfer's thread only
  std::string pending_;  // the transfer's thread only
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  HttpRead read_;
  bool decided_ = false;
  bool ended_ = false;
};

// The threads of kept transfers; the program's end stops and joins them.
class HeldTransfers {
 public:
  ~HeldTransfers() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) e.held->stop();
    entries_.clear();  // joins
  }
  void start(const std::shared_ptr<HeldTransfer>& held, net::HttpClient client,
             std::string address) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](Entry& e) { return e.held->ended(); });
    entries_.push_back(
        {held, std::jthread([held, client = std::move(client), address = std::move(address)] {
           held->run(client, address);
         })});
  }

 private:
  struct Entry {
    std::shared_ptr<HeldTransfer> held;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

HeldTransfers& held_transfers() {
  // The library the threads use is made first, so that it is gone last.
  (void)curl_library();
  static HeldTransfers transfers;
  return transfers;
}

StreamProbe probe_http(std::string_view address, const model::Settings& settings,
                       std::stop_token stop, std::chrono::milliseconds limit, bool keep) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  net::ClientOptions options;
  options.timeout = limit;
  options.redirect = [](const url::Url& target, std::size_t requested) {
    return requested < kProbeRedirects && (target.scheme() == "http" || target.scheme() == "https");
  };
  if (!base::text::trim(settings.proxy).empty()) {
    auto proxy = net::client_proxy_address(settings.proxy);
    if (!proxy) return answer(StreamAnswer::silent, proxy.error().message);
    options.proxy = *proxy;
  }
  const std::string options_proxy = options.proxy;
  HttpRead local;
  const HttpRead* got = &local;
  bool past_limit = false;
  if (keep) {
    // The transfer outlives the check when it streams: its own bound is
    // the check's limit until then, the stream's end after.
    net::ClientOptions held_options = options;
    held_options.timeout = kHeldStreamLimit;
    auto client = net::HttpClient::create(held_options);
    if (!client) return answer(StreamAnswer::silent, client.error().message);
    auto held = std::make_shared<HeldTransfer>();
    held_transfers().start(held, std::move(*client), std::string(address));
    if (held->wait(deadline, stop)) {
      StreamProbe live = probe_streaming();
      if (held->port() > 0) live.handed_url = held->handed_url();
      return live;
    }
    past_limit = !stop.stop_requested() && std::chrono::steady_clock::now() >= deadline;
    got = held->stop_and_read();
    if (got == nullptr) return answer(StreamAnswer::silent, "网络请求已取消");
    if (stop.stop_requested()) return answer(StreamAnswer::silent, "网络请求已取消");
  } else {
    auto client = net::HttpClient::create(options);
    if (!client) return answer(StreamAnswer::silent, client.error().message);
    local = read_http(*client, address, stop);
  }
  const HttpRead& read = *got;
  const BodyReader& body = read.body;
  const auto& response = read.response;
  const bool timed_out = past_limit || (!response && response.error().message == "网络请求超时");
  if (body.media()) return probe_streaming();
  if (body.unrecognized()) return answer(StreamAnswer::silent, "直播源数据无法识别");
  if (body.kind() == BodyReader::Kind::playlist) {
    if (!response) return answer(StreamAnswer::silent, "直播源的播放列表没有完整返回");
    PlaylistLines lines = read_playlist(body.text());
    if (lines.segments == 0 && lines.variant) {
      // A master list: the stream it names must list segments itself.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto base_url = url::Url::parse(response->final_url);
      auto target = base_url ? url::Url::parse(*lines.variant, *base_url) : std::nullopt;
      if (!target || (target->scheme() != "http" && target->scheme() != "https"))
        return answer(StreamAnswer::silent, "直播源的播放列表无法识别");
      if (left.count() <= 0)
        return answer(StreamAnswer::silent,
                      fmt::format("直播源 {} 秒内没有返回媒体分段", seconds_of(limit)));
      options.timeout = left;
      auto second = net::HttpClient::create(options);
      if (!second) return answer(StreamAnswer::silent, second.error().message);
      HttpRead variant = read_http(*second, target->serialize(), stop);
      if (!variant.response)
        return answer(StreamAnswer::silent,
                      "直播源的分级播放列表无法读取：" + variant.response.error().message);
      if (variant.response->status < 200 || variant.response->status >= 300)
        return answer(StreamAnswer::silent,
                      "直播源的分级播放列表" + probe_status_cause(variant.response->status));
      if (variant.body.kind() != BodyReader::Kind::playlist)
        return answer(StreamAnswer::silent, "直播源的播放列表无法识别");
      lines = read_playlist(variant.body.text());
    }
    if (lines.segments > 0) return probe_streaming();
    return answer(StreamAnswer::silent, "直播源的播放列表中没有媒体分段");
  }
  if (body.got_bytes()) {
    // Bytes arrived, media did not: say how the answer stopped.
    if (body.flv_header_only()) {
      // A header and nothing after it, held or closed, is the server's
      // way of saying it has nothing to send; a connection cut short is
      // the network's doing.
      if (!timed_out && !response)
        return answer(StreamAnswer::silent, "直播源只返回了文件头就断开了连接");
      StreamProbe header =
          timed_out
              ? answer(StreamAnswer::silent,
                       fmt::format("直播源只返回了文件头，{} 秒内没有媒体数据", seconds_of(limit)))
              : answer(StreamAnswer::silent, "直播源只返回了文件头就结束了连接");
      header.header_only = true;
      return header;
    }
    if (timed_out)
      return answer(StreamAnswer::silent,
                    fmt::format("直播源 {} 秒内没有发送足够的媒体数据", seconds_of(limit)));
    if (response) return answer(StreamAnswer::silent, "直播源没有发送媒体数据");
    return answer(StreamAnswer::silent, "直播源在发送媒体数据前断开了连接");
  }
  if (!response) {
    const std::string lower = text::ascii_lower(response.error().message);
    // curl says the same for a refusal and an unreachable host; only a
    // refusal by the stream's own host says the stream is gone.
    if (lower.find("couldn't connect") != std::string::npos && options_proxy.empty()) {
      StreamProbe again = probe_tcp(address, limit);
      if (again.answer == StreamAnswer::ended) return again;
      return answer(StreamAnswer::silent, response.error().message);
    }
    // ffmpeg does not check the certificates of its sources: a stream it
    // would record is not turned away here for one.
    if (lower.find("ssl") != std::string::npos || lower.find("certificate") != std::string::npos)
      return probe_streaming();
    if (timed_out) {
      if (read.head_status >= 200 && read.head_status < 300)
        return answer(StreamAnswer::silent,
                      fmt::format("直播源已应答，但 {} 秒内没有发送数据", seconds_of(limit)));
      return answer(StreamAnswer::silent, fmt::format("直播源 {} 秒内没有应答", seconds_of(limit)));
    }
    // The answer puts "无法连接直播源：" before every cause.
    return answer(StreamAnswer::silent, response.error().message);
  }
  const long status = response->status;
  if (status == 404 || status == 403 || status == 410)
    return answer(StreamAnswer::ended, probe_status_cause(status));
  if (status < 200 || status >= 300)
    return answer(StreamAnswer::silent, probe_status_cause(status));
  return answer(StreamAnswer::silent, "直播源没有发送媒体数据");
}

struct ProbeAddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One TCP connection to the address's host and port.
StreamProbe probe_tcp(std::string_view address, std::chrono::milliseconds limit) {
  auto parsed = url::Url::parse(address);
  if (!parsed || !parsed->host()) return answer(StreamAnswer::silent, "直播源地址无效");
  const std::string scheme = parsed->scheme();
  std::uint16_t fallback = 1935;
  if (scheme == "rtsp") fallback = 554;
  if (scheme == "rtmps" || scheme == "https") fallback = 443;
  if (scheme == "http") fallback = 80;
  const std::uint16_t port = parsed->port().value_or(fallback);
  std::string host = *parsed->host();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    return answer(StreamAnswer::silent, "无法解析直播源地址");
  const std::unique_ptr<addrinfo, ProbeAddrInfoFree> list(found);
  bool refused = false;
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int err = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      socklen_t len = sizeof(err);
      if (ready == 1) {
        (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
    ::close(fd);
    if (err == 0) return probe_streaming();
    if (err == ECONNREFUSED) refused = true;
  }
  if (refused) return answer(StreamAnswer::ended, "连接被拒绝");
  return answer(StreamAnswer::silent,
                fmt::format("直播源 {} 秒内没有应答",
                            std::chrono::ceil<std::chrono::seconds>(limit).count()));
}

}  // namespace

StreamProbe probe_stream(std::string_view address, const model::Settings& settings,
                         std::stop_token stop, std::chrono::milliseconds limit, bool keep) {
  const std::string lower =
      text::ascii_lower(address.substr(0, std::min<std::size_t>(8, address.size())));
  if (lower.starts_with("http://") || lower.starts_with("https://"))
    return probe_http(address, settings, std::move(stop), limit, keep);
  return probe_tcp(address, limit);
}

base::Result<model::ResolveResult> probed_stream_answer(const model::Room& room,
                                                        const model::Settings& settings,
                                                        std::stop_token stop) {
  model::ResolveResult r;
  r.platform = "direct";
  r.stream_url = lower_case_scheme(room.source);
  const StreamProbe probe =
      probe_stream(r.stream_url, settings, std::move(stop), kStreamProbeLimit, true);
  if (probe.answer == StreamAnswer::streaming) {
    r.live = true;
    r.handed_stream_url = probe.handed_url;
    r.room_name = room.name;
    r.message = "直接直播流";
    return r;
  }
  r.stream_url.clear();
  r.message = "无法连接直播源：" + probe.cause;
  r.stream_silent = probe.answer == StreamAnswer::silent;
  r.stream_header_only = probe.header_only;
  return r;
}

}  // namespace plumacast::resolve
