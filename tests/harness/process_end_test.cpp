// How the harness process ends while work still runs in the background: a
// recording of a live room served by a real ffmpeg on 127.0.0.1 when the
// input of `commands --long-lived` ends, a room check still waiting for its
// resolver helper when the safe shutdown of `--tasks` lets the program go,
// and many automatic rooms whose checks never end. Each used to end in a
// segmentation fault.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/stream_source.hpp"
#include "harness_child.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ProcessEnd = HarnessDataTest;

TEST_F(ProcessEnd, EndOfInputStopsARunningRecordingAndKeepsItsFile) {
  // The start's check connects to the stream before ffmpeg does: a source
  // that serves every connection.
  const fs::path flv = dir_.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 60));
  test_support::StreamSource source(flv, {"paced"});
  ASSERT_TRUE(source.ready());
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

// 200 automatic rooms whose resolver helper never answers: the checks in
// flight are stopped when the program ends (their helpers with them), none
// of them is written down as a failed check, and the process exits with 0
// long before a helper's own time-out.
TEST_F(ProcessEnd, ManyRoomsWhoseChecksHangEndCleanlyAndAtOnce) {
  const fs::path helpers = dir_.path() / "helpers";
  fs::create_directories(helpers);
  const fs::path calls = helpers / "calls.log";
  {
    std::ofstream out(helpers / "linkscout");
    out << "#!/bin/sh\necho $$ >> '" << calls.string() << "'\nexec sleep 600\n";
  }
  ::chmod((helpers / "linkscout").c_str(), 0755);
  TasksHarness harness(data_, {"--helpers", helpers.string()});
  // An import takes at most 50 rooms.
  for (int batch = 0; batch < 4; ++batch) {
    std::string rooms;
    for (int i = 0; i < 50; ++i)
      rooms += "https://www.huya.com/" + std::to_string(70000 + batch * 50 + i) + "\n";
    base::json::Value import = base::json::Value::object();
    import["cmd"] = "import_rooms";
    import["args"]["text"] = rooms;
    import["args"]["autoRecord"] = true;
    ASSERT_NE(harness.call(import.dump()).find(R"("added":50)"), std::string::npos);
  }
  ASSERT_EQ(sql("SELECT count(*) FROM rooms WHERE auto_record = 1;"), "200");
  // Every check the monitor lets run at once is waiting on its helper.
  auto helper_pids = [&] {
    std::ifstream in(calls);
    std::vector<std::string> pids;
    for (std::string line; std::getline(in, line);) pids.push_back(line);
    return pids;
  };
  ASSERT_TRUE(eventually([&] { return helper_pids().size() >= 3; }, 60s));

  const auto ended_at = std::chrono::steady_clock::now();
  EXPECT_EQ(harness.finish(), std::optional<int>(0));
  // The helper gives up after 45 s by itself; the end must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 30s);
  EXPECT_EQ(sql("SELECT count(*) FROM rooms WHERE last_error != '';"), "0");
  auto running = [](const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) != "Z";
  };
  for (const auto& pid : helper_pids())
    EXPECT_TRUE(eventually([&] { return !running(pid); }, 10s)) << pid;
}

}  // namespace
}  // namespace plumacast::store_test
