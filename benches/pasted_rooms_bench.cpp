// Pasted stream rooms against sources that go live, offline, drop and
// stall, recorded by the program's own monitor, checks and recorder on a
// real store with real ffmpeg. Each room's source is an HTTP-FLV server on
// 127.0.0.1 that follows a random plan (seeded): offline spells answer 404;
// a broadcast streams a real FLV file in real time, may be cut mid-tag (a
// drop) or hang for 20 s and then close (a stall). The sources see every
// connection, so the figures are measured where the stream is:
//   live time never fetched   seconds of broadcast (stalls left out) in
//                             which no connection received media
//   live -> first media       per broadcast, until the first connection
//                             that went on to read 5 s of media got its
//                             first media tag (p50/p95)
//   broadcasts recorded       broadcasts with such a connection
//   drops / stalls / 断线    cuts (and hangs that ended in a close) of a
//                             connection that was being read, against the
//                             rows' disconnect counts
//   rows without media        rows whose files are missing or empty
//
//   plumacast_bench_pasted_rooms [ROOMS=20] [SECONDS=600] [SEED=1]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_core.hpp"
#include "plumacast/control/monitor.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/stream_probe.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plumacast;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One FLV tag as it stands in the file: `bytes` holds the 11-byte tag header, the payload and the
// 4-byte size that follows, so sending tags one after another gives a valid stream.
struct Tag {
  std::uint32_t ms = 0;
  bool media = false;
  std::string bytes;
};

// Each connection gets `head` once and then the tags, over and over.
struct Flv {
  std::string head;  // file header and script tag
  std::vector<Tag> tags;
};

// Reads `n` bytes (at most 4) as a big-endian number: 00 01 2C gives 300. The caller checks that
// they lie inside `d`. Without the unsigned cast, a byte from 80 up could be sign-extended and
// spoil the higher bits.
std::uint32_t be(const std::string& d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// Splits the file into head and tags. A file that is too short comes back without tags, which main
// refuses.
Flv read_flv(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Flv f;
  if (d.size() < 13) return f;
  // The header states its own length at offset 5, and a 4-byte tag size follows it. The usual
  // 9-byte header puts the first tag at 13.
  std::size_t at = be(d, 5, 4) + 4;
  while (at + 11 <= d.size()) {
    // Tag header, payload length from bytes 1 to 3, trailing size: a payload of 300 bytes makes a
    // tag of 315.
    const std::size_t total = 11 + be(d, at + 1, 3) + 4;
    // A last tag that was cut short is left out, so no connection is sent half a tag by accident.
    if (at + total > d.size()) break;
    Tag t;
    // FLV keeps the low 24 bits of the time first and the high 8 bits in the byte after them.
    t.ms = be(d, at + 4, 3) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 7])) << 24);
    t.media = d[at] != 18;
    t.bytes = d.substr(at, total);
    // A script tag (type 18) ahead of all other tags joins the head. One that comes later stays in
    // the list with `media` false: it is sent but never noted as media.
    if (!t.media && f.tags.empty()) {
      f.head = d.substr(0, at + total);
    } else {
      if (f.head.empty()) f.head = d.substr(0, at);
      f.tags.push_back(std::move(t));
    }
    at += total;
  }
  return f;
}

// One broadcast of a plan: its span, and the moments it drops or stalls.
struct Broadcast {
  // Seconds since the run's common start, like all times below. The start belongs to the span, the
  // end does not.
  double start = 0, end = 0;
  std::vector<double> drops;
  std::vector<double> stalls;  // each 20 s long
};
constexpr double kStall = 20;

// What the source saw of one reader. A negative time means that no media was sent yet.
struct Connection {
  double opened = 0;
  double first_media = -1;
  double last_media = -1;
  std::vector<int> media_seconds;  // whole seconds (since the run began) with a media write
  bool cut = false;                // ended by a drop while being read
  bool stalled = false;            // hung, then closed, while being read
};

// One loopback server playing one room's plan. A thread accepts, and each connection has a thread
// of its own. These share `connections_` under `mutex_`, while `plan_` does not change after
// construction and needs no lock.
class Source {
 public:
  Source(const Flv& flv, std::vector<Broadcast> plan, Clock::time_point t0)
      : flv_(flv), plan_(std::move(plan)), t0_(t0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for url().
    // Many sources can thus run side by side.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses the listening socket and the other members.
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~Source() {
    // The order matters: with the flag set the accepter ends, and only once it is joined can no
    // further thread be added to `threads_` while the loop joins them.
    stopping_ = true;
    accepter_.join();
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/live.flv", port_); }
  const std::vector<Broadcast>& plan() const { return plan_; }
  // Returns a copy, so the caller can go through it while connection threads may still write.
  std::vector<Connection> connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  double now() const { return secs(Clock::now() - t0_); }
  // The broadcast on air at `t`, or null during an offline spell. The pointer stays good because
  // `plan_` is never changed.
  const Broadcast* live_at(double t) const {
    for (const auto& b : plan_)
      if (t >= b.start && t < b.end) return &b;
    return nullptr;
  }
  bool send_all(int c, std::string_view b) {
    while (!b.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a reader that has
      // gone into an error, where SIGPIPE would end the whole bench.
      const ssize_t n = ::send(c, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sleeps until `t` (run time); false when the bench ends meanwhile.
  bool until(double t) {
    // Sleeps in steps of 1 to 50 ms so that the end of the bench is noticed soon. A time already
    // past returns at once, which lets a late connection catch up.
    while (now() < t) {
      if (stopping_) return false;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::clamp(static_cast<int>((t - now()) * 1000), 1, 50)));
    }
    return !stopping_;
  }
  void accept_loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait brings the loop back to `stopping_` even when nobody connects.
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0)
        threads_.emplace_back([this, c] {
          // serve() has many ways out. Closing here covers them all, and the close is how the
          // reader learns that the stream ended.
          serve(c);
          ::close(c);
        });
    }
  }
  void serve(int c) {
    // Sends small tags at once, so that the reader's timing follows the tags' own times.
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the request's headers. The request itself is not looked
    // at.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stopping_) return;
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // Taken once the request is complete. A connection that meets an offline spell gets its 404
    // and leaves no entry in `connections_`.
    const double opened = now();
    const Broadcast* b = live_at(opened);
    if (b == nullptr) {
      (void)send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::size_t index = 0;
    {
      // The entry is kept by index, not by reference, because another connection's push_back may
      // move the vector's elements.
      std::lock_guard lock(mutex_);
      index = connections_.size();
      connections_.push_back({opened, -1, -1, {}, false, false});
    }
    auto note = [&](double t) {
      std::lock_guard lock(mutex_);
      Connection& k = connections_[index];
      if (k.first_media < 0) k.first_media = t;
      k.last_media = t;
      // 61.98 falls in second 61. A second is stored once, and as time only goes forward the list
      // stays sorted, which main's binary search needs.
      const int s = static_cast<int>(t);
      if (k.media_seconds.empty() || k.media_seconds.back() != s) k.media_seconds.push_back(s);
    };
    if (!send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n") ||
        !send_all(c, flv_.head))
      return;
    double shift = 0;  // stalls push the timeline back
    // Ends only by a return. The file starts over when its tags run out, since a broadcast can
    // last longer than the file.
    for (std::size_t i = 0;; ++i) {
      const Tag& t = flv_.tags[i % flv_.tags.size()];
      // The 0.04 s is one frame at 25 frames a second: if the last tag is at 119.96 s, the second
      // pass begins at 120.00 s.
      const double loop =
          static_cast<double>(i / flv_.tags.size()) * (flv_.tags.back().ms / 1000.0 + 0.04);
      // The tag's due time counts from this connection's opening, so each reader starts at the
      // file's first tag however long the broadcast has run.
      const double at = opened + shift + loop + t.ms / 1000.0;
      for (double d : b->drops) {
        // Only drops after the opening count. With a drop at 95, a reader from 70 is cut there,
        // while one that comes back at 97 is served on. The first tag due at or after the drop is
        // the one sent by half.
        if (d > opened && d <= at) {
          if (!until(d)) return;
          (void)send_all(c, t.bytes.substr(0, t.bytes.size() / 2));
          // Locked after the send, so a slow reader does not hold up the other threads. A
          // connection that never got media is not counted as cut.
          std::lock_guard lock(mutex_);
          connections_[index].cut = connections_[index].first_media >= 0;
          return;
        }
      }
      for (double s : b->stalls) {
        if (s > opened && s <= at) {
          // The server hangs, then gives up on the connection.
          (void)until(s + kStall);
          std::lock_guard lock(mutex_);
          connections_[index].stalled = connections_[index].first_media >= 0;
          return;
        }
      }
      // No tag is due before the end any more, so the connection is held open until the broadcast
      // ends and then closed.
      if (at >= b->end) {
        (void)until(b->end);
        return;
      }
      if (!until(at)) return;
      if (!send_all(c, t.bytes)) return;
      // Noted after the send, so the time is when the system had taken the whole tag.
      if (t.media) note(now());
    }
  }

  // A reference, so main's Flv must outlive every Source.
  const Flv& flv_;
  std::vector<Broadcast> plan_;
  Clock::time_point t0_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<Connection> connections_;
};

// Draws one room's plan. The rooms share one generator and are drawn in order, so the same seed,
// room count and length give the same plans.
std::vector<Broadcast> make_plan(std::mt19937& rng, double seconds) {
  std::uniform_real_distribution<double> offline(20, 90), live(60, 240), unit(0, 1);
  std::vector<Broadcast> plan;
  // The first offline spell is shortened at random so that the rooms do not go live in step.
  double t = offline(rng) * unit(rng);
  while (t < seconds) {
    Broadcast b;
    b.start = t;
    b.end = std::min(seconds, t + live(rng));
    // Every 30 s of a broadcast has a 12 % chance of a drop and a 6 % chance of a stall, placed
    // within 10 s after `x`. A stall is therefore over (10 + 20 s) before the next event can come.
    // A broadcast from 100 to 180 has its chances at 130 and 160.
    for (double x = b.start + 30; x < b.end - 10; x += 30) {
      const double r = unit(rng);
      if (r < 0.12)
        b.drops.push_back(x + unit(rng) * 10);
      else if (r < 0.18)
        b.stalls.push_back(x + unit(rng) * 10);
    }
    t = b.end + offline(rng);
    plan.push_back(std::move(b));
  }
  return plan;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The nearest rank: for 20 values and p = 0.95, 0.95 * 19 + 0.5 = 18.55 gives index 18, the
  // second largest.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rooms = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
  if (rooms <= 0 || seconds <= 0) {
    fmt::print(stderr, "usage: {} [ROOMS] [SECONDS] [SEED]\n", argv[0]);
    return 2;
  }
  auto [data, core] = bench::open_bench_core();
  if (!core) return 1;
  const fs::path flv_file = data / "src.flv";
  const std::string make = fmt::format(
      "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
      "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 120 -c:v libx264 -preset ultrafast "
      "-g 25 -c:a aac -f flv '{}'",
      flv_file.string());
  if (std::system(make.c_str()) != 0) return 1;
  const Flv flv = read_flv(flv_file);
  // serve() takes the index modulo the number of tags and reads the last one, so the list must not
  // be empty.
  if (flv.tags.empty()) return 1;
  {
    auto store = core->store.lock();
    auto s = store::load_settings(*store);
    if (!s) return 1;
    // The other settings keep their loaded values. Recordings go into the bench's own folder and
    // leave with it.
    s->record_dir = (data / "recordings").string();
    s->ffmpeg_path = "/usr/bin/ffmpeg";
    s->record_format = "ts";
    if (!store::write_settings(*store, *s)) return 1;
  }
  resolve::install_site_check("direct", [](const resolve::ResolveHost&, const model::Room& room,
                                           const model::Settings& settings, std::stop_token stop) {
    return resolve::probed_stream_answer(room, settings, std::move(stop));
  });
  std::mt19937 rng(seed);
  // One start time for all sources, so that plans and connections of different rooms share a
  // clock.
  const auto t0 = Clock::now();
  std::vector<std::unique_ptr<Source>> sources;
  for (int i = 0; i < rooms; ++i) {
    // The source comes before its row, which needs the port in its URL. It lives behind a pointer
    // because its threads hold `this` and it must not move when the vector grows.
    sources.push_back(std::make_unique<Source>(flv, make_plan(rng, seconds), t0));
    auto store = core->store.lock();
    auto insert = store->db.prepare(
        "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at,"
        "watch_days) VALUES(?1,?2,?3,'direct','未检测',1,'OD','2026-01-01T00:00:00Z','[]')");
    if (!insert || !insert->bind_text(1, fmt::format("room-{:02}", i)) ||
        !insert->bind_text(2, fmt::format("直连 {}", i)) ||
        !insert->bind_text(3, sources.back()->url()) || !insert->run())
      return 1;
  }
  std::jthread monitor([core](std::stop_token stop) { control::monitor_loop(core, stop); });
  // This sleep begins after `t0` and plans end by `seconds`, so every broadcast is over when it
  // returns.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  core->exiting = true;
  monitor.request_stop();
  monitor.join();
  // Follows the join, so the monitor's loop can start nothing more while the tasks are ended. The
  // sources still run and the rows are read only afterwards.
  core::end_background_tasks(std::chrono::seconds(60), 0);

  double live_total = 0, unfetched = 0;
  int broadcasts = 0, recorded = 0, drops = 0, stalls = 0;
  std::vector<double> first_media;
  for (auto& s : sources) {
    const auto conns = s->connections();
    for (const auto& b : s->plan()) {
      ++broadcasts;
      // Stalls are the source's own silence; what is left should be read.
      for (int t = static_cast<int>(b.start) + 1; t < static_cast<int>(b.end); ++t) {
        // Only whole seconds inside the broadcast are looked at: 12.4 to 75.8 gives 13 to 74. A
        // stall at 40.5 takes out 41 to 60, even if a new connection read media then.
        bool stalled = false;
        for (double st : b.stalls) stalled = stalled || (t >= st && t < st + kStall);
        if (stalled) continue;
        live_total += 1;
        bool read = false;
        for (const auto& k : conns)
          read = read || std::binary_search(k.media_seconds.begin(), k.media_seconds.end(), t);
        if (!read) unfetched += 1;
      }
      double first = -1;
      for (const auto& k : conns) {
        if (k.opened < b.start || k.opened >= b.end || k.first_media < 0) continue;
        // Leaves out short connections such as a check's, unless they were still being fed in the
        // broadcast's last second. With an end at 200, media from 150.2 to 151.0 does not count
        // but media from 197 to 199.5 does.
        if (k.last_media - k.first_media < 5 && k.last_media < b.end - 1) continue;
        if (first < 0 || k.first_media < first) first = k.first_media;
      }
      // A broadcast without such a connection adds no delay to the percentiles and shows only in
      // the recorded count.
      if (first >= 0) {
        ++recorded;
        first_media.push_back(first - b.start);
      }
    }
    // Counted per connection: one drop that cuts two readers adds two.
    for (const auto& k : conns) {
      drops += k.cut ? 1 : 0;
      stalls += k.stalled ? 1 : 0;
    }
  }
  int rows = 0, disconnects = 0, empty = 0;
  {
    auto store = core->store.lock();
    auto q = store->db.prepare("SELECT file_path, disconnect_count FROM recordings");
    while (q) {
      auto more = q->step();
      if (!more || !*more) break;
      ++rows;
      disconnects += static_cast<int>(q->column_int64(1).value_or(0));
      std::error_code ec;
      // An absent path becomes an empty one, for which file_size sets `ec`, so the row counts as
      // one without media.
      const auto size = fs::file_size(q->column_text(0).value_or(""), ec);
      if (ec || size == 0) ++empty;
    }
  }
  fmt::print("rooms {}  seconds {}  seed {}\n", rooms, seconds, seed);
  fmt::print("live time never fetched   {:.1f} % ({:.0f} of {:.0f} s)\n",
             live_total > 0 ? 100 * unfetched / live_total : 0, unfetched, live_total);
  fmt::print("live -> first media       p50 {:.1f} s  p95 {:.1f} s\n", percentile(first_media, 0.5),
             percentile(first_media, 0.95));
  fmt::print("broadcasts recorded       {} of {}\n", recorded, broadcasts);
  fmt::print("drops met / stalls met / 断线 counted  {} / {} / {}\n", drops, stalls, disconnects);
  fmt::print("rows {}  rows without media {}\n", rows, empty);
  // Joins the servers' threads, after the last use of their plans and connections.
  sources.clear();
  std::error_code ec;
  fs::remove_all(data, ec);
  return 0;
}
