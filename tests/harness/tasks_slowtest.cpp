// The program as a user runs it, headless: plumacast_harness commands
// --tasks with the monitor loop and the other long-lived tasks, a direct
// room served by a real ffmpeg on 127.0.0.1, the user's stop and start, and
// the safe shutdown at the end of input.

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "../support/flv_source.hpp"
#include "../support/stream_source.hpp"
#include "../support/tls_platforms.hpp"
#include "harness_child.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Harness = TasksHarness;

class TasksRun : public HarnessDataTest {
 protected:
  // The start's event is written after the recording's row and the spawn
  // of its ffmpeg, so a test that has seen the row waits for it.
  bool record_start_logged() {
    return eventually(
        [&] { return sql("SELECT count(*) FROM event_logs WHERE event='record_start';") != "0"; },
        60s);
  }
};

TEST_F(TasksRun, ALiveAutoRoomRecordsStopsOnRequestAndStartsAgainOnRequest) {
  // The check connects to the stream before ffmpeg does: a source that
  // serves every connection.
  const fs::path flv = dir_.path() / "src.flv";
  ASSERT_TRUE(test_support::make_test_flv(flv, 60));
  auto source =
      std::make_unique<test_support::StreamSource>(flv, std::vector<std::string>{"paced"});
  ASSERT_TRUE(source->ready());
  Harness harness(data_);
  base::json::Value import = base::json::Value::object();
  import["cmd"] = "import_rooms";
  import["args"]["text"] = source->url();
  import["args"]["autoRecord"] = true;
  ASSERT_NE(harness.call(import.dump()).find(R"("added":1)"), std::string::npos);
  const std::string room = sql("SELECT id FROM rooms;");

  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM recordings;") == "1"; }, 60s));
  ASSERT_TRUE(record_start_logged());
  const std::string id = sql("SELECT id FROM recordings;");
  const std::string file = sql("SELECT file_path FROM recordings;");
  EXPECT_EQ(sql("SELECT status || '|' || integrity_status || '|' || parts FROM recordings;"),
            "录制中|待检测|[" + base::json::to_string(file) + "]");
  EXPECT_EQ(sql("SELECT status FROM rooms;"), "录制中");
  EXPECT_EQ(sql("SELECT group_concat(event, ',') FROM (SELECT event FROM event_logs WHERE "
                "event IN ('live_detected','space_prediction','record_preflight',"
                "'record_start','detect_start') ORDER BY id);"),
            "live_detected,space_prediction,record_preflight,record_start");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='record_start';"),
            "OD | mp4 | " + file);

  // A few seconds of media, then the user's stop from the main window.
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(file, ec) > 100'000 && !ec;
      },
      60s));
  EXPECT_EQ(harness.call(R"({"window":"main","cmd":"stop_recording","args":{"roomId":")" + room +
                         R"("}})"),
            R"({"ok":null})");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='stop_request';"),
            "来源：main；录制任务：" + id);
  ASSERT_TRUE(eventually(
      [&] {
        return sql("SELECT ended_at IS NOT NULL AND status NOT IN ('录制中','收尾中','校验中') "
                   "FROM recordings WHERE id='" +
                   id + "';") == "1";
      },
      120s));
  auto streams = run_program("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                  "stream=codec_name", "-of", "csv=p=0", file});
  ASSERT_TRUE(streams);
  EXPECT_NE(streams->out.find("h264"), std::string::npos) << streams->out;
  EXPECT_NE(streams->out.find("aac"), std::string::npos) << streams->out;
  auto decode = run_program("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
  ASSERT_TRUE(decode);
  EXPECT_TRUE(decode->status.success());
  EXPECT_EQ(decode->err, "");

  // The room stays live, yet the user's stop holds it.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "1");

  // A new stream on the same address and the user's start.
  const int port = source->port();
  source.reset();
  test_support::StreamSource again(flv, {"paced"}, port);
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(harness.call(R"({"window":"main","cmd":"start_recording","args":{"roomId":")" + room +
                         R"("}})"),
            R"({"ok":null})");
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "2");

  EXPECT_EQ(harness.finish(), std::optional<int>(0));
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE status IN ('录制中','收尾中','校验中');"),
            "0");
  EXPECT_TRUE(no_ffmpeg_left());
}

// A huya room through the test build of linkscout, whose requests reach a
// loopback TLS server holding the platform's reply; the reply's FLV line is
// a live ffmpeg on 127.0.0.1. First the harness's resolve, then the room
// recorded automatically under the tasks.
TEST_F(TasksRun, AHuyaRoomResolvesThroughLinkscoutAndRecords) {
  test_support::FlvSource source(90);
  ASSERT_TRUE(source.listening());
  test_support::TlsPlatforms platforms({"www.huya.com"});
  ASSERT_TRUE(platforms.ok());
  std::ifstream in(fs::path(LINKSCOUT_FIXTURES) / "huya" / "live.html");
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line, its FLV address the loopback server's.
  const std::string flv_base = "http://127.0.0.1:" + std::to_string(source.port()) + "/src";
  const std::size_t tx = page.find(R"(, {"sCdnType": "TX")");
  ASSERT_NE(tx, std::string::npos);
  page.erase(tx, page.find("]}], \"vMultiStreamInfo\"") - tx);
  page.replace(page.find("http://al.flv.huya.com/src"), 26, flv_base);
  platforms.answer("www.huya.com/5783", page, 200, "text/html");
  std::string connect_to;
  for (const auto& e : platforms.connect_to()) connect_to += (connect_to.empty() ? "" : ";") + e;
  ASSERT_EQ(::setenv("LINKSCOUT_TEST_CONNECT_TO", connect_to.c_str(), 1), 0);
  ASSERT_EQ(::setenv("LINKSCOUT_TEST_CA_FILE", platforms.ca_file().c_str(), 1), 0);
  // The stream is served here, which a real reply's address may never be.
  ASSERT_EQ(::setenv("PLUMACAST_TEST_LOOPBACK_STREAMS", "1", 1), 0);
  const std::string helpers = fs::path(LINKSCOUT_TEST_BUILD).parent_path().string();
  const std::string flv = flv_base + "/1346609715-1346609715-5783.flv?wsSecret=";

  auto resolved = run_harness({"resolve", "--data", (dir_.path() / "resolve").string(), "--helpers",
                               helpers, R"({"source":"https://www.huya.com/5783","name":"R"})"});
  ASSERT_TRUE(resolved);
  auto r = base::json::parse(trimmed(resolved->out), base::json::Repeats::last_wins);
  ASSERT_TRUE(r) << resolved->out;
  EXPECT_EQ((*r)["platform"].get<std::string>(), "huya") << resolved->out;
  EXPECT_TRUE((*r)["stream_url"].get<std::string>().starts_with(flv)) << resolved->out;
  EXPECT_EQ((*r)["live_session_id"].get<std::string>(), "huya:7312345678901234567");
  EXPECT_EQ((*r)["room_name"].get<std::string>(), "虎牙小仙😀");

  {
    Harness harness(data_, {"--helpers", helpers});
    base::json::Value import = base::json::Value::object();
    import["cmd"] = "import_rooms";
    import["args"]["text"] = "https://www.huya.com/5783";
    import["args"]["autoRecord"] = true;
    ASSERT_NE(harness.call(import.dump()).find(R"("added":1)"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM recordings;") == "1"; }, 90s))
        << sql("SELECT event, message, details FROM event_logs;");
    ASSERT_TRUE(record_start_logged());
    EXPECT_EQ(sql("SELECT status FROM recordings;"), "录制中");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='live_detected';"), "1");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='record_start';"), "1");
    const std::string file = sql("SELECT file_path FROM recordings;");
    ASSERT_TRUE(eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(file, ec) > 100'000 && !ec;
        },
        60s));
    EXPECT_EQ(harness.finish(), std::optional<int>(0));
    auto decode = run_program("/usr/bin/ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
    ASSERT_TRUE(decode);
    EXPECT_TRUE(decode->status.success());
    EXPECT_EQ(decode->err, "");
  }
  EXPECT_TRUE(no_ffmpeg_left());
  ::unsetenv("LINKSCOUT_TEST_CONNECT_TO");
  ::unsetenv("LINKSCOUT_TEST_CA_FILE");
}

}  // namespace
}  // namespace plumacast::store_test
