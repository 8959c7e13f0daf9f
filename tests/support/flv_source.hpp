#pragma once
// A live room of the tests: ffmpeg generating test video and audio and
// serving it once as FLV over HTTP on 127.0.0.1.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loopback.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::test_support {

// One client, then it ends (a new source per connection).
class FlvSource {
 public:
  // `port` 0: a free one. Test video (H.264) and a tone (AAC), either of
  // which may be left out.
  FlvSource(int seconds, std::string size = "320x240", int port = 0, bool audio = true,
            bool video = true)
      : port_(port != 0 ? port : free_loopback_port()) {
    os::Command cmd("/usr/bin/ffmpeg");
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-re"};
    if (video) {
      for (const char* a : {"-f", "lavfi", "-i"}) args.push_back(a);
      args.push_back("testsrc=size=" + size + ":rate=25");
    }
    if (audio) {
      for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"})
        args.push_back(a);
    }
    args.push_back("-t");
    args.push_back(std::to_string(seconds));
    if (video) {
      for (const char* a :
           {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25"})
        args.push_back(a);
    }
    if (audio) {
      args.push_back("-c:a");
      args.push_back("aac");
    }
    for (std::string a : {"-f", "flv", "-listen", "1"}) args.push_back(a);
    args.push_back(url());
    cmd.args(args);
    auto child = cmd.spawn();
    if (child) child_ = std::move(*child);
    // A probe connection would take the one client it serves: look for the
    // listening socket instead.
    for (int i = 0; i < 200 && !listening(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool listening() const {
    std::ifstream tcp("/proc/net/tcp");
    const std::string want = fmt::format(":{:04X} 00000000:0000 0A", port_);
    std::string line;
    while (std::getline(tcp, line))
      if (line.find(want) != std::string::npos) return true;
    return false;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.flv"; }
  int port() const { return port_; }

 private:
  int port_;
  os::Child child_;
};

}  // namespace plumacast::test_support
