// A Huya recording part made by real ffmpeg from a loopback line that, as
// Huya's CDN, serves only a player of its own site: Origin and Referer
// https://www.huya.com. Any other request is refused with 403.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "../../support/stream_source.hpp"
#include "../../support/temp_dir.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/sites/site_checks.hpp"

namespace plumacast::sites {
namespace {

// A loopback server notes the Origin and Referer of each request before judging it, and serves an
// in-memory FLV only when both match. The test runs one recording routine twice against it, first
// with empty platform arguments for "huya", then with the installed site checks. ffmpeg's exit
// code and the noted headers together show that the arguments decide the outcome. The platform
// arguments outlive a single call, so the order of the two runs matters.
struct Seen {
  std::string origin, referer;
};

class HuyaLine {
 public:
  explicit HuyaLine(std::string flv) : flv_(std::move(flv)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Noted before the check, so refused requests count too. The inner scope frees the lock
        // before the reply is built.
        std::lock_guard lock(mutex_);
        seen_.push_back({req.get_header_value("Origin"), req.get_header_value("Referer")});
      }
      if (req.get_header_value("Origin") != "https://www.huya.com" ||
          req.get_header_value("Referer") != "https://www.huya.com/") {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
      }
      // The file in bursts of 16 KiB, chunked, as a live line sends it.
      res.set_chunked_content_provider(
          "video/x-flv", [this](std::size_t at, httplib::DataSink& sink) {
            // Called again with a growing offset: 40000 bytes go out as 16384, 16384 and 7232,
            // then the call at 40000 ends the body.
            if (at >= flv_.size()) {
              sink.done();
              return true;
            }
            const std::size_t n = std::min<std::size_t>(16384, flv_.size() - at);
            return sink.write(flv_.data() + at, n);
          });
    });
    // Bound before the thread starts, so the port is known to url() from here on.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits about 5 s at most (500 sleeps of 10 ms) for the server thread.
    for (int i = 0; i < 500 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~HuyaLine() {
    // Stopping comes first: it lets listen_after_bind return, without which join would block.
    server_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/src/1346609715-5783.flv?wsSecret=x";
  }
  std::vector<Seen> seen() {
    // Handlers append on server threads, so callers get a copy made under the lock.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Unchanged once the server runs, so handlers read it without the mutex.
  std::string flv_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST(HuyaRecording, PartsSendTheSitesOriginAndReferer) {
  test_support::TempDir dir;
  const auto flv_path = dir.path() / "source.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv_path, 2));
  std::ifstream in(flv_path, std::ios::binary);
  HuyaLine line(std::string(std::istreambuf_iterator<char>(in), {}));

  model::Settings settings;
  settings.record_format = "ts";
  const auto record = [&](const std::filesystem::path& output) {
    auto built =
        recorder::part_arguments("huya", line.url(), output, settings, "https://www.huya.com/5783");
    EXPECT_TRUE(built) << built.error().message;
    // The -1 also satisfies the refusal check's "not 0", but the EXPECT above has already failed
    // the test.
    if (!built) return -1;
    os::Command ffmpeg("/usr/bin/ffmpeg");
    ffmpeg.args(built->args);
    os::CaptureOptions options;
    options.timeout = std::chrono::seconds(120);
    auto done = os::run_capture(std::move(ffmpeg), options);
    EXPECT_TRUE(done);
    return done ? done->status.code_or_signal() : -1;
  };

  // Without the platform's options (the room's address as Referer, no
  // Origin) the line refuses the part.
  recorder::install_platform_arguments("huya", {});
  EXPECT_NE(record(dir.path() / "general.ts"), 0);
  // Guards the indexing below, and shows ffmpeg asked once without retrying after the 403.
  ASSERT_EQ(line.seen().size(), 1u);
  EXPECT_EQ(line.seen()[0].referer, "https://www.huya.com/5783");
  EXPECT_EQ(line.seen()[0].origin, "");

  sites::install_site_checks();
  const auto output = dir.path() / "part.ts";
  EXPECT_EQ(record(output), 0);
  // The list is cumulative: the refused request stays at index 0, this run's is at 1.
  ASSERT_EQ(line.seen().size(), 2u);
  EXPECT_EQ(line.seen()[1].origin, "https://www.huya.com");
  EXPECT_EQ(line.seen()[1].referer, "https://www.huya.com/");
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(output, ec), 10000u);
}

}  // namespace
}  // namespace plumacast::sites
