#pragma once
// A live room whose faults the tests choose: an HTTP server on 127.0.0.1
// that serves one FLV file, paced by the tags' own timestamps, each
// connection after a script of its own (the last script serves every later
// connection):
//   "paced"      the whole file in real time, then the connection closes;
//   "drop@S"     paced until S seconds, then closed in the middle of a tag;
//   "trickle@S"  paced until S seconds, then only a script tag every 5 s;
//   "header"     the file header and its script tag, then a script tag every 5 s;
//   "headonly"   the file header and its script tag, then the connection closes;
//   "silent@S"   paced until S seconds, then nothing, the connection held;
//   "fast@S"     the first S seconds at once, unpaced, then the connection
//                closes between two tags;
//   "late@S"     no answer for S seconds, then the whole file paced;
//   "jump"       the first 2 s of the file over and over, so the timestamps
//                go back every 2 s;
//   "status:N"   the HTTP status N and no body.
// The request paths are logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "plumacast/os/child_process.hpp"

namespace plumacast::test_support {

// One FLV tag as it lies in the file, with its trailing previous-tag size.
struct FlvTag {
  std::uint8_t type = 0;
  std::uint32_t ms = 0;
  std::string bytes;
};

// Writes `seconds` of test video and audio as an FLV file (h264 with a key
// frame every second, aac).
inline bool make_test_flv(const std::filesystem::path& out, int seconds,
                          const std::string& size = "320x240", bool audio = true) {
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-y",
      "-f",           "lavfi",     "-i",    "testsrc=size=" + size + ":rate=25"};
  if (audio) {
    for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"})
      args.push_back(a);
  }
  const std::string duration = std::to_string(seconds);
  for (const std::string& a :
       {std::string("-t"), duration, std::string("-c:v"), std::string("libx264"),
        std::string("-preset"), std::string("ultrafast"), std::string("-g"), std::string("25")})
    args.push_back(a);
  if (audio) {
    args.push_back("-c:a");
    args.push_back("aac");
  }
  args.push_back("-f");
  args.push_back("flv");
  args.push_back(out.string());
  os::Command cmd("/usr/bin/ffmpeg");
  cmd.args(args);
  os::CaptureOptions options;
  options.timeout = std::chrono::seconds(120);
  auto done = os::run_capture(std::move(cmd), options);
  return done && done->status.success();
}

class StreamSource {
 public:
  // `port` 0: a free one.
  StreamSource(const std::filesystem::path& flv, std::vector<std::string> scripts, int port = 0)
      : scripts_(std::move(scripts)) {
    std::ifstream in(flv, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parse(data);
    server_.Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    if (port != 0) {
      port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 200 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~StreamSource() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv"; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool ready() const { return !tags_.empty() && port_ > 0; }
  int port() const { return port_; }

 private:
  static std::uint32_t be(const std::string& d, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
    return v;
  }
  void parse(const std::string& d) {
    if (d.size() < 13 || d.compare(0, 3, "FLV") != 0) return;
    const std::size_t offset = be(d, 5, 4);
    header_ = d.substr(0, offset + 4);
    std::size_t at = offset + 4;
    while (at + 11 <= d.size()) {
      const std::uint32_t len = be(d, at + 1, 3);
      const std::size_t total = 11 + len + 4;
      if (at + total > d.size()) break;
      FlvTag t;
      t.type = static_cast<std::uint8_t>(d[at]);
      t.ms = be(d, at + 4, 3) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 7])) << 24);
      t.bytes = d.substr(at, total);
      tags_.push_back(std::move(t));
      at += total;
    }
  }
  std::string next_script() {
    std::lock_guard lock(mutex_);
    const std::size_t n = requests_.size();
    return n < scripts_.size() ? scripts_[n] : scripts_.back();
  }
  const FlvTag* script_tag() const {
    for (const auto& t : tags_)
      if (t.type == 18) return &t;
    return nullptr;
  }
  // Sleeps until `at`; false when the server stops meanwhile.
  bool wait_until(std::chrono::steady_clock::time_point at) const {
    while (std::chrono::steady_clock::now() < at) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping_;
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string script = next_script();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
    }
    if (script.starts_with("status:")) {
      res.status = std::stoi(script.substr(7));
      return;
    }
    const auto at = script.find('@');
    std::string kind = script.substr(0, at);
    double limit_s = at == std::string::npos ? 0 : std::stod(script.substr(at + 1));
    if (kind == "late") {
      if (!wait_until(std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(static_cast<long>(limit_s * 1000))))
        return;
      kind = "paced";
      limit_s = 0;
    }
    res.set_content_provider("video/x-flv", [this, kind, limit_s](std::size_t,
                                                                  httplib::DataSink& sink) {
      const auto start = std::chrono::steady_clock::now();
      const auto at_ms = [&](std::uint64_t ms) { return start + std::chrono::milliseconds(ms); };
      auto send = [&](const std::string& b) {
        return sink.is_writable() && sink.write(b.data(), b.size());
      };
      if (!send(header_)) return false;
      const FlvTag* meta = script_tag();
      auto trickle = [&](std::uint64_t from_ms) {
        // Script tags only: the connection stays up, no media arrives.
        for (std::uint64_t ms = from_ms + 5000;; ms += 5000) {
          if (!wait_until(at_ms(ms)) || meta == nullptr || !send(meta->bytes)) return false;
        }
      };
      if (kind == "header" || kind == "headonly") {
        if (meta != nullptr && !send(meta->bytes)) return false;
        if (kind == "headonly") {
          sink.done();
          return true;
        }
        return trickle(0);
      }
      if (kind == "jump") {
        for (std::uint64_t loop = 0;; ++loop) {
          for (const auto& t : tags_) {
            if (t.ms >= 2000) break;
            if (loop > 0 && t.type == 18) continue;
            if (!wait_until(at_ms(loop * 2000 + t.ms)) || !send(t.bytes)) return false;
          }
        }
      }
      const std::uint64_t limit_ms = static_cast<std::uint64_t>(limit_s * 1000);
      for (const auto& t : tags_) {
        if (limit_ms > 0 && t.ms >= limit_ms) {
          if (kind == "drop") {
            (void)send(t.bytes.substr(0, t.bytes.size() / 2));
            return false;
          }
          if (kind == "trickle") return trickle(limit_ms);
          if (kind == "silent") {
            while (wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1))) {
            }
            return false;
          }
          if (kind == "fast") return false;
        }
        if (kind != "fast" && !wait_until(at_ms(t.ms))) return false;
        if (!send(t.bytes)) return false;
      }
      sink.done();
      return true;
    });
  }

  std::vector<std::string> scripts_;
  std::string header_;
  std::vector<FlvTag> tags_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace plumacast::test_support
