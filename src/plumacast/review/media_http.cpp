/*
 * Serves HTTP on a loopback port from one thread that polls the listening socket, a wake
 * descriptor and the connections whose request heads are incomplete. A complete head is parsed and
 * given to the handler on that thread, with a responder that shares ownership of the connection;
 * the socket closes when its last holder lets go. The answer is written on whichever thread calls
 * the responder. Loop holds the state shared by the MediaListener and its thread, and the
 * destructor sets the stop flag before waking the poll.
 */
#include "plumacast/review/media_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>

#include <fmt/format.h>

namespace plumacast::review {

namespace {

using Clock = std::chrono::steady_clock;

// Counted from the accept and not renewed by arriving bytes, so sending a head slowly does not
// extend it.
constexpr auto kHeadTimeout = std::chrono::seconds(5);
// A reader that takes nothing for this long, or a response not written
// within the total, loses its connection (and the permit it holds).
constexpr auto kWriteStall = std::chrono::seconds(10);
// Measured within one Connection::write call and checked when the socket is full, so each piece
// from `more` starts a new count.
constexpr auto kWriteTotal = std::chrono::seconds(120);

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Empty names fail too, and so does "Host :" because a space is not a token character.
bool is_token(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, is_tchar);
}

// Folds ASCII letters only, independent of the locale, which suits header names.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// One accepted socket. Closing drains what the peer already sent, so the
// close does not turn into a reset that could destroy the answer in flight.
struct Connection {
  // Takes ownership of the descriptor. The caller must already have added one to `open`, because
  // the destructor subtracts one.
  Connection(int fd, std::shared_ptr<std::atomic<std::size_t>> open)
      : fd(fd), open(std::move(open)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    char sink[4096];
    // Nonblocking and bounded to 16 reads of 4096 bytes, 64 KiB, so a peer that keeps sending
    // cannot hold up the close.
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    // Counted down after the close, so the count does not run below the number of sockets still
    // open.
    open->fetch_sub(1);
  }

  // False when the bytes could not all be sent.
  bool write(std::string_view bytes) const {
    const auto start = Clock::now();
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
      // whole process.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (Clock::now() - start > kWriteTotal) return false;
      pollfd p{fd, POLLOUT, 0};
      // Reached when the send buffer is full. The calling thread blocks here for up to 10 seconds,
      // and if no room appears the write fails.
      const int ready = ::poll(&p, 1, static_cast<int>(kWriteStall / std::chrono::milliseconds(1)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
  }

  // The head and body, then each further piece until there is none or the
  // peer stops taking them.
  void answer(MediaResponse& response) const {
    if (!write(serialize_response(response))) return;
    while (response.more) {
      auto piece = response.more();
      // The next piece is requested only after the previous one was sent in full, so one piece is
      // held at a time. An empty piece ends the answer just as none does.
      if (!piece || piece->empty() || !write(*piece)) return;
    }
  }

  int fd;
  std::shared_ptr<std::atomic<std::size_t>> open;
};

// A connection whose head is incomplete. Erasing the entry closes the socket unless a responder
// also holds the connection.
struct Pending {
  std::shared_ptr<Connection> connection;
  std::string bytes;
  Clock::time_point deadline;
};

MediaResponse bare(int status) {
  return {status, {{"Cache-Control", "no-store"}}, {}};
}

}  // namespace

std::optional<MediaRequest> parse_request_head(std::string_view head) {
  if (!head.ends_with("\r\n\r\n") || head.find('\0') != std::string_view::npos) return std::nullopt;
  head.remove_suffix(2);  // the blank line; every line below ends with CRLF
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    // `end` is always found: the text ends with CRLF, and each round removes a line together with
    // its own.
    std::string_view line = head.substr(0, end);
    // The line stops at the first CRLF, so a CR or LF still inside it stands alone and makes the
    // head malformed.
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    lines.push_back(line);
    head.remove_prefix(end + 2);
  }
  if (lines.empty()) return std::nullopt;

  MediaRequest request;
  const std::string_view line = lines.front();
  const auto sp1 = line.find(' ');
  // Exactly two spaces are required. "GET /a?t=1 HTTP/1.1" has them at 3 and 10, giving the target
  // "/a?t=1", then path "/a" and query "t=1". A missing first space is passed on as npos, because
  // npos + 1 would wrap to 0 and search from the start.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return std::nullopt;
  // Accepts targets that begin with a slash and hold visible ASCII, so "*" and absolute URLs are
  // refused. Percent escapes are left as sent.
  if (target.empty() || target.front() != '/' ||
      !std::ranges::all_of(target, [](char c) { return c > 0x20 && c < 0x7F; })) {
    return std::nullopt;
  }
  request.method = std::string(method);
  const auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view h = lines[i];
    const auto colon = h.find(':');
    // This also refuses folded lines: they begin with a space or tab, which cannot be part of a
    // token.
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return std::nullopt;
    const std::string_view name = h.substr(0, colon);
    std::string value(trim_ows(h.substr(colon + 1)));
    std::optional<std::string>* slot = nullptr;
    if (iequals(name, "Host")) slot = &request.host;
    if (iequals(name, "Origin")) slot = &request.origin;
    if (iequals(name, "Range")) slot = &request.range;
    // Other headers are dropped, but only after their line has passed the checks above.
    if (!slot) continue;
    // A repeated header fails the whole request, so the handler does not have to choose between
    // two values.
    if (slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  return request;
}

std::string serialize_response(const MediaResponse& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason(response.status));
  bool has_length = false;
  for (const auto& [name, value] : response.headers) {
    has_length = has_length || iequals(name, "Content-Length");
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // Counts `body` alone. A response that uses `more` must therefore bring its own Content-Length,
  // or the client would stop reading too early.
  if (!has_length) out += fmt::format("Content-Length: {}\r\n", response.body.size());
  out += "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

// Owned jointly by the MediaListener and the thread's lambda, so it outlives whichever ends first.
// The open count has a shared owner of its own because a responder may keep a connection after the
// Loop is gone.
struct MediaListener::Loop {
  int listen_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  MediaHandler handler;
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);

  ~Loop() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void dispatch(const std::shared_ptr<Connection>& connection, std::string_view head) {
    auto request = parse_request_head(head);
    if (!request) {
      connection->write(serialize_response(bare(400)));
      return;
    }
    request->local_port = port;
    try {
      // Runs on the listener's thread: while the handler is busy, no other head is read and no
      // connection is accepted.
      handler(std::move(*request),
              [connection](MediaResponse response) { connection->answer(response); });
    } catch (...) {
      // The connection closes unanswered; the listener keeps serving.
    }
  }

  void accept_all(std::list<Pending>& pending) {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Every open connection not in `pending` is one whose answer is open.
      if (open->load() - pending.size() >= kMaxAnsweringConnections) {
        ::close(fd);
        continue;
      }
      // Entries are appended as they are accepted, so the front is the oldest. Dropping it closes
      // its socket and lowers the open count.
      if (pending.size() >= kMaxHeadsInProgress) pending.pop_front();  // the oldest
      open->fetch_add(1);
      pending.push_back({std::make_shared<Connection>(fd, open), {}, Clock::now() + kHeadTimeout});
    }
  }

  // False when the connection is done with: answered, refused or gone.
  bool read_some(Pending& p) {
    char buffer[4096];
    // At least 1, because an entry that reaches the limit without a blank line is removed below.
    const std::size_t room = kMaxRequestHead - p.bytes.size();
    const ssize_t n = ::recv(p.connection->fd, buffer, std::min(room, sizeof buffer), 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    // The blank line may be split across reads, so the search steps back 3 bytes. With 100 bytes
    // ending in CR LF CR, an arriving LF is matched from position 97.
    const std::size_t scan_from = p.bytes.size() < 3 ? 0 : p.bytes.size() - 3;
    p.bytes.append(buffer, static_cast<std::size_t>(n));
    const auto end = p.bytes.find("\r\n\r\n", scan_from);
    if (end != std::string::npos) {
      dispatch(p.connection, std::string_view(p.bytes).substr(0, end + 4));
      return false;
    }
    // Tested after the search for the blank line, so a head of exactly 8192 bytes is still
    // accepted.
    if (p.bytes.size() >= kMaxRequestHead) {
      p.connection->write(serialize_response(bare(431)));
      return false;
    }
    return true;
  }

  void run() {
    std::list<Pending> pending;
    std::vector<pollfd> fds;
    std::vector<std::list<Pending>::iterator> polled;
    while (!stop.load()) {
      fds.assign({{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}});
      polled.clear();
      auto now = Clock::now();
      auto wait = std::chrono::milliseconds(1000);
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        fds.push_back({it->connection->fd, POLLIN, 0});
        polled.push_back(it);
        // Rounded up so that poll does not wake just before a deadline and spin: 250.3 ms becomes
        // 251. The clamp keeps an expired deadline at 0, since a negative timeout would make poll
        // wait without limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(it->deadline - now);
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
      }
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
      if (ready < 0 && errno != EINTR) break;
      if (stop.load()) break;
      for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
        // The first two entries of `fds` are the wake and listening descriptors, hence the offset
        // of 2. Erasing from a list leaves the other saved iterators valid.
        if (fds[i + 2].revents && !read_some(*polled[i])) pending.erase(polled[i]);
      }
      // Must follow the loop above: accepting may drop the oldest entry, which would invalidate a
      // saved iterator, and answered heads must have left `pending` for the cap to count them.
      if (ready > 0 && fds[1].revents) accept_all(pending);
      now = Clock::now();
      std::erase_if(pending, [&](const Pending& p) { return now >= p.deadline; });
    }
  }
};

base::Result<std::shared_ptr<MediaListener>> MediaListener::start(MediaHandler handler) {
  auto loop = std::make_shared<Loop>();
  loop->handler = std::move(handler);
  loop->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  loop->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->listen_fd < 0 || loop->wake_fd < 0) return base::fail("播放服务无法启动");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname below reads back the choice. On any early return
  // the Loop's destructor closes both descriptors.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(loop->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(loop->listen_fd, 64) != 0 ||
      ::getsockname(loop->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail("播放服务无法启动");
  }
  loop->port = ntohs(address.sin_port);

  std::shared_ptr<MediaListener> listener(new MediaListener());
  listener->loop_ = loop;
  listener->port_ = loop->port;
  try {
    // Captures the Loop and not the listener, so the running thread does not keep the listener
    // alive and its destructor can run.
    listener->thread_ = std::thread([loop] {
      pthread_setname_np(pthread_self(), "review-media");
      loop->run();
    });
  } catch (...) {
    return base::fail("播放服务无法启动");
  }
  return listener;
}

std::size_t MediaListener::open_connections() const {
  return loop_->open->load();
}

MediaListener::~MediaListener() {
  // Set before the wake so the woken loop sees it. The wake descriptor is not read anywhere, so it
  // stays readable and the signal is not lost if the thread is busy at that moment.
  loop_->stop.store(true);
  const std::uint64_t one = 1;
  (void)!::write(loop_->wake_fd, &one, sizeof one);
  // Not joinable when starting the thread failed and `start` is discarding the listener.
  if (!thread_.joinable()) return;
  // The last holder of the state may be the listener's own thread, which
  // cannot join itself; it sees the stop and ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The detached thread can still finish its round, since its lambda holds the Loop.
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace plumacast::review
