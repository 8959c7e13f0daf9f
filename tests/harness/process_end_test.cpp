// How the harness process ends while work still runs in the background: a
// recording of a live room served by a real ffmpeg on 127.0.0.1 when the
// input of `commands --long-lived` ends, and a room check still waiting for
// its resolver helper when the safe shutdown of `--tasks` lets the program
// go. Either used to end in a segmentation fault.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/flv_source.hpp"
#include "harness_child.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ProcessEnd = HarnessDataTest;

TEST_F(ProcessEnd, EndOfInputStopsARunningRecordingAndKeepsItsFile) {
  test_support::FlvSource source(60);
  ASSERT_TRUE(source.listening());
  HarnessChild harness({"commands", "--data", data_.string(), "--long-lived"}, 120s);
  base::json::Value import = base::json::Value::object();
  import["cmd"] = "import_rooms";
  import["args"]["text"] = source.url();
  import["args"]["autoRecord"] = false;
  ASSERT_NE(harness.call(import.dump()).find(R"("added":1)"), std::string::npos);
  const std::string room = sql("SELECT id FROM rooms;");
  ASSERT_EQ(harness.call(R"({"cmd":"start_recording","args":{"roomId":")" + room + R"("}})"),
            R"({"ok":null})");
  const std::string file = sql("SELECT file_path FROM recordings;");
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(file, ec) > 100'000 && !ec;
      },
      60s));

  EXPECT_EQ(harness.finish(), std::optional<int>(0));
  EXPECT_EQ(sql("SELECT status || '|' || (ended_at IS NOT NULL) FROM recordings;"), "完成|1");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='shutdown_finalize';"), "1");
  auto decode = run_program("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  ASSERT_TRUE(decode);
  EXPECT_TRUE(decode->status.success());
  EXPECT_EQ(decode->err, "");
  EXPECT_TRUE(no_ffmpeg_left());
}

TEST_F(ProcessEnd, AQuitWhileARoomCheckWaitsForItsHelperEndsCleanly) {
  // A resolver helper that answers after a few seconds, long after the safe
  // shutdown (nothing to stop) has let the program go.
  const fs::path helpers = dir_.path() / "helpers";
  fs::create_directories(helpers);
  const fs::path calls = helpers / "calls.log";
  {
    std::ofstream out(helpers / "linkscout");
    out << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\nsleep 4\necho '{}'\n";
  }
  ::chmod((helpers / "linkscout").c_str(), 0755);
  TasksHarness harness(data_, {"--helpers", helpers.string()});
  base::json::Value import = base::json::Value::object();
  import["cmd"] = "import_rooms";
  import["args"]["text"] = "https://www.huya.com/5783";
  import["args"]["autoRecord"] = true;
  ASSERT_NE(harness.call(import.dump()).find(R"("added":1)"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return fs::exists(calls) && fs::file_size(calls) > 0; }, 60s));

  EXPECT_EQ(harness.finish(), std::optional<int>(0));
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "0");
}

}  // namespace
}  // namespace plumacast::store_test
