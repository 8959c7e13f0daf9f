// A captured WeChat room recorded for real by the program with its tasks:
// the capture stand-in hands out an address on a WeChat media host, the
// settings' proxy (a loopback one) carries ffmpeg's request for that host to
// a live ffmpeg source on 127.0.0.1, and the file it writes is read back
// with ffprobe.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../harness/tasks_harness.hpp"
#include "../store/store_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/flv_source.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kMediaHost = "pull.video.qq.com";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

template <class F>
bool eventually(F&& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

Result<os::Captured> run(const std::string& program, const std::vector<std::string>& args,
                         std::optional<std::string> input = std::nullopt) {
  os::Command cmd(program);
  cmd.args(args);
  os::CaptureOptions options;
  options.timeout = 60s;
  options.input = std::move(input);
  return os::run_capture(std::move(cmd), options);
}

TEST(WechatRecording, ACapturedRoomRecordsTheLiveStreamBehindItsAddress) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path db = data / "plumacast.db";
  auto sql = [&](std::string_view q) { return trimmed(sqlite3_output(db, q)); };

  test_support::FlvSource source(45);
  ASSERT_TRUE(source.listening());
  test_support::ConnectProxy proxy({kMediaHost}, source.port());

  // The settings as the form saves them: the system's ffmpeg, the smallest
  // safety line and the loopback proxy.
  auto snapshot = run(PLUMACAST_HARNESS, {"commands", "--data", data.string()},
                      R"({"cmd":"get_snapshot","args":{}})"
                      "\n");
  ASSERT_TRUE(snapshot);
  auto parsed = json::parse(trimmed(snapshot->out), json::Repeats::last_wins);
  ASSERT_TRUE(parsed) << snapshot->out;
  json::Value settings = (*parsed)["ok"]["settings"];
  settings["ffmpeg_path"] = "/usr/bin/ffmpeg";
  settings["min_free_space_gb"] = 0.5;
  settings["proxy"] = proxy.address();
  json::Value save = json::Value::object();
  save["cmd"] = "save_settings";
  save["args"]["settings"] = settings;
  auto saved = run(PLUMACAST_HARNESS, {"commands", "--data", data.string()}, save.dump() + "\n");
  ASSERT_TRUE(saved);
  ASSERT_NE(saved->out.find(proxy.address()), std::string::npos) << saved->out;

  const std::string address = std::string("http://") + kMediaHost + "/live/fixture.flv";
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["streamUrl"] = address;
  reply["displayName"] = "视频号主播";
  json::Value steps = json::Value::array();
  json::Value step = json::Value::object();
  step["stdout"] = reply.dump();
  steps.push_back(step);
  std::ofstream(dir.path() / "capture.json") << steps.dump();
  ASSERT_EQ(::setenv("WECHAT_CAPTURE_SCENARIO", (dir.path() / "capture.json").c_str(), 1), 0);
  ASSERT_EQ(::setenv("WECHAT_STANDIN_LOG", (dir.path() / "standin.log").c_str(), 1), 0);

  std::string file;
  {
    Harness harness(data, {"--helpers", PLUMACAST_WECHAT_HELPERS});
    const std::string captured = harness.call(R"({"window":"main","cmd":"capture_wechat"})");
    EXPECT_NE(captured.find("捕获成功，已加入视频号中心"), std::string::npos) << captured;
    ASSERT_EQ(sql("SELECT count(*) FROM rooms WHERE platform='wechat';"), "1");
    const std::string room = sql("SELECT id FROM rooms;");
    EXPECT_EQ(sql("SELECT source FROM rooms;"), address);

    EXPECT_EQ(harness.call(R"({"window":"main","cmd":"start_recording","args":{"roomId":")" + room +
                           R"("}})"),
              R"({"ok":null})");
    ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM recordings;") == "1"; }, 30s));
    EXPECT_EQ(sql("SELECT status FROM rooms;"), "录制中");
    file = sql("SELECT file_path FROM recordings;");
    ASSERT_TRUE(eventually(
        [&] {
          std::error_code ec;
          return fs::file_size(file, ec) > 100'000 && !ec;
        },
        40s))
        << sql("SELECT event || ' ' || message || ' ' || details FROM event_logs;");
    EXPECT_EQ(harness.finish(), std::optional<int>(0));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE status IN ('录制中','收尾中','校验中');"),
            "0");
  // ffmpeg asked the proxy for the captured address itself (it names the
  // default port).
  EXPECT_TRUE(proxy.saw(std::string("GET http://") + kMediaHost + ":80/live/fixture.flv "))
      << (proxy.log().empty() ? "" : proxy.log()[0]);

  auto probe =
      run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration:stream=codec_type",
                               "-of", "csv=p=0", file});
  ASSERT_TRUE(probe);
  EXPECT_NE(probe->out.find("video"), std::string::npos) << probe->out;
  auto duration = run("/usr/bin/ffprobe",
                      {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file});
  ASSERT_TRUE(duration);
  EXPECT_GT(std::strtod(duration->out.c_str(), nullptr), 0.0) << duration->out;

  ::unsetenv("WECHAT_CAPTURE_SCENARIO");
  ::unsetenv("WECHAT_STANDIN_LOG");
}

}  // namespace
}  // namespace plumacast::store_test
