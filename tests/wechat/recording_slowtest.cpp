// WeChat rooms recorded for real by the program with its tasks: a captured
// room and a watched one. The stand-ins hand out an address on a WeChat
// media host, the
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

#include "../harness/harness_child.hpp"
#include "../store/store_fixture.hpp"
#include "../support/connect_proxy.hpp"
#include "../support/flv_source.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name has to pass the media domain check of a watch round, which accepts subdomains of
// video.qq.com. It is also the only host the proxy below is given, so the stream comes from the
// local source.
constexpr const char* kMediaHost = "pull.video.qq.com";

// Takes off line ends at the back only, so the "1" and line feed printed by sqlite3 compare equal
// to "1".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Polls every 100 ms until done() holds or the limit has passed.
template <class F>
bool eventually(F&& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return done();
}

// Runs a program to its end and captures what it prints. The 60 s limit keeps a stuck harness or
// ffprobe from hanging the test.
base::Result<os::Captured> run(const std::string& program, const std::vector<std::string>& args,
                               std::optional<std::string> input = std::nullopt) {
  os::Command cmd(program);
  cmd.args(args);
  os::CaptureOptions options;
  options.timeout = 60s;
  options.input = std::move(input);
  return os::run_capture(std::move(cmd), options);
}

class WechatRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(source_.listening());
    // The settings as the form saves them: the system's ffmpeg, the smallest
    // safety line and the loopback proxy.
    auto snapshot = run(PLUMACAST_HARNESS, {"commands", "--data", data_.string()},
                        R"({"cmd":"get_snapshot","args":{}})"
                        "\n");
    ASSERT_TRUE(snapshot);
    auto parsed = base::json::parse(trimmed(snapshot->out), base::json::Repeats::last_wins);
    ASSERT_TRUE(parsed) << snapshot->out;
    // Starts from the complete settings in the snapshot and changes three fields, so everything
    // else is saved back as it was.
    base::json::Value settings = (*parsed)["ok"]["settings"];
    settings["ffmpeg_path"] = "/usr/bin/ffmpeg";
    settings["min_free_space_gb"] = 0.5;
    settings["proxy"] = proxy_.address();
    base::json::Value save = base::json::Value::object();
    save["cmd"] = "save_settings";
    save["args"]["settings"] = settings;
    auto saved = run(PLUMACAST_HARNESS, {"commands", "--data", data_.string()}, save.dump() + "\n");
    ASSERT_TRUE(saved);
    // Stops the test if the proxy was not taken over. Without it ffmpeg would contact the real
    // host instead of the local source.
    ASSERT_NE(saved->out.find(proxy_.address()), std::string::npos) << saved->out;
    // These must be set before a test starts its TasksHarness, whose process and helpers inherit
    // them. They belong to the whole test process, hence the unsetenv calls in TearDown.
    ASSERT_EQ(::setenv("WECHAT_CAPTURE_SCENARIO", (dir_.path() / "capture.json").c_str(), 1), 0);
    ASSERT_EQ(::setenv("WECHAT_WATCH_SCENARIO", (dir_.path() / "watch.json").c_str(), 1), 0);
    ASSERT_EQ(::setenv("WECHAT_STANDIN_LOG", (dir_.path() / "standin.log").c_str(), 1), 0);
  }
  void TearDown() override {
    ::unsetenv("WECHAT_CAPTURE_SCENARIO");
    ::unsetenv("WECHAT_WATCH_SCENARIO");
    ::unsetenv("WECHAT_STANDIN_LOG");
  }
  // One stand-in's replies, one per call in order (the last one repeats).
  void steps(const char* file, const std::vector<base::json::Value>& replies) {
    base::json::Value list = base::json::Value::array();
    for (const auto& r : replies) {
      base::json::Value step = base::json::Value::object();
      // The reply goes in as text, not as a nested object, because the step describes what the
      // helper prints.
      step["stdout"] = r.dump();
      list.push_back(step);
    }
    std::ofstream(dir_.path() / file) << list.dump();
  }
  std::string sql(std::string_view q) { return trimmed(sqlite3_output(data_ / "plumacast.db", q)); }
  // The recording that has begun: its file grows past a few seconds of media.
  std::string recording_file() {
    // Waits for exactly one row, so a second recording would fail the wait as well.
    if (!eventually([&] { return sql("SELECT count(*) FROM recordings;") == "1"; }, 40s)) {
      // The event log goes into the failure text because it tells what the program did instead of
      // recording.
      ADD_FAILURE() << sql("SELECT event || ' ' || message || ' ' || details FROM event_logs;");
      // ADD_FAILURE does not end the test, so callers check for the empty path before they go on.
      return {};
    }
    const std::string file = sql("SELECT file_path FROM recordings;");
    EXPECT_TRUE(eventually(
        [&] {
          std::error_code ec;
          // Both conditions are needed. While the file does not exist, file_size reports an error
          // and returns the largest possible number, which would pass the size test alone.
          return fs::file_size(file, ec) > 100'000 && !ec;
        },
        40s))
        << sql("SELECT event || ' ' || message || ' ' || details FROM event_logs;");
    return file;
  }
  // After the safe shutdown: nothing left recording, ffmpeg asked the proxy
  // for the handed-out address itself (naming the default port), and the
  // file holds video of some length.
  void check_recorded(const std::string& file) {
    // The three states are those of a recording still being written, finished off or verified;
    // after an orderly shutdown no row may be left in one of them.
    EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE status IN ('录制中','收尾中','校验中');"),
              "0");
    // A plain http request through a proxy carries the full address in its first line. The space
    // at the end closes the address, so a longer path would not match.
    EXPECT_TRUE(proxy_.saw(std::string("GET http://") + kMediaHost + ":80/live/fixture.flv "))
        << (proxy_.log().empty() ? "" : proxy_.log()[0]);
    auto streams = run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_type",
                                            "-of", "csv=p=0", file});
    ASSERT_TRUE(streams);
    // ffprobe prints one line per stream, so a search is used: an audio stream next to the video
    // does not matter.
    EXPECT_NE(streams->out.find("video"), std::string::npos) << streams->out;
    auto duration = run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=duration",
                                             "-of", "csv=p=0", file});
    ASSERT_TRUE(duration);
    // strtod gives 0 for empty or non-numeric output, so a file without a known duration fails
    // here too.
    EXPECT_GT(std::strtod(duration->out.c_str(), nullptr), 0.0) << duration->out;
  }

  const std::string address_ = std::string("http://") + kMediaHost + "/live/fixture.flv";
  // The order of these members matters, because they are initialised as declared: data_ is built
  // from dir_, and proxy_ asks source_ for its port. They are destroyed in reverse, so the proxy
  // goes before the source it forwards to.
  TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  test_support::FlvSource source_{45};
  test_support::ConnectProxy proxy_{{kMediaHost}, source_.port()};
};

// Builds an object from a braced list, so that scripted replies read like JSON. If a key is
// repeated, the later value wins.
base::json::Value object(std::initializer_list<std::pair<const char*, base::json::Value>> members) {
  base::json::Value v = base::json::Value::object();
  for (const auto& [k, m] : members) v[k] = m;
  return v;
}

TEST_F(WechatRecording, ACapturedRoomRecordsTheLiveStreamBehindItsAddress) {
  steps("capture.json",
        {object({{"ok", true}, {"streamUrl", address_}, {"displayName", "视频号主播"}})});
  // Declared outside the block because the file is examined only after the harness has ended.
  std::string file;
  {
    store_test::TasksHarness harness(data_, {"--helpers", PLUMACAST_WECHAT_HELPERS});
    const std::string captured = harness.call(R"({"window":"main","cmd":"capture_wechat"})");
    EXPECT_NE(captured.find("捕获成功，已加入视频号中心"), std::string::npos) << captured;
    // The queries that follow have no WHERE clause and rely on this being the only room.
    ASSERT_EQ(sql("SELECT count(*) FROM rooms WHERE platform='wechat';"), "1");
    const std::string room = sql("SELECT id FROM rooms;");
    EXPECT_EQ(sql("SELECT source FROM rooms;"), address_);

    // The answer does not carry the recording, so recording_file has to wait for its row to appear
    // in the database.
    EXPECT_EQ(harness.call(R"({"window":"main","cmd":"start_recording","args":{"roomId":")" + room +
                           R"("}})"),
              R"({"ok":null})");
    file = recording_file();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(sql("SELECT status FROM rooms;"), "录制中");
    // Comparing with an optional 0 fails for another exit status and also when there is no status
    // at all.
    EXPECT_EQ(harness.finish(), std::optional<int>(0));
  }
  check_recorded(file);
}

// Bound and enabled: the loop's next pass finds the room live, the capture
// hands out the address, and the recording starts on its own.
TEST_F(WechatRecording, AWatchedRoomGoesLiveAndRecords) {
  base::json::Value binding =
      object({{"hwnd", 9}, {"pid", 10}, {"started", 11}, {"name", "主播乙"}});
  // live_pid has to equal the pid in the capture reply below; a round refuses an address that
  // comes from another process.
  base::json::Value ticket =
      object({{"live_hwnd", 5}, {"live_pid", 77}, {"live_started", 6}, {"created_window", true}});
  // The replies are used up in this order: the bind, the poll that finds the room live, the
  // restore after the capture, and offline for any later poll.
  steps("watch.json", {object({{"ok", true}, {"binding", binding}}),
                       object({{"ok", true}, {"state", "live"}, {"ticket", ticket}}),
                       object({{"ok", true}}), object({{"ok", true}, {"state", "offline"}})});
  // The name must match the bound one and the identity must be present, or the round stops with a
  // request for attention instead of recording.
  steps("capture.json", {object({{"ok", true},
                                 {"displayName", "主播乙"},
                                 {"streamUrl", address_},
                                 {"identity", "场次1"},
                                 {"pid", 77}})});
  std::string file;
  {
    store_test::TasksHarness harness(data_, {"--helpers", PLUMACAST_WECHAT_HELPERS});
    const std::string bound = harness.call(
        R"({"window":"main","cmd":"bind_wechat_watch","args":{"consent":true,"name":"主播乙"}})");
    ASSERT_NE(bound.find(R"("bound":true)"), std::string::npos) << bound;
    const std::string room = sql("SELECT id FROM rooms WHERE platform='wechat';");
    ASSERT_FALSE(room.empty());
    // Binding alone leaves the task paused, so the loop would pass over the room without this
    // command.
    const std::string enabled =
        harness.call(R"({"window":"main","cmd":"enable_wechat_watch","args":{"roomId":")" + room +
                     R"(","enabled":true,"consent":true}})");
    ASSERT_EQ(enabled.find(R"("err")"), std::string::npos) << enabled;
    file = recording_file();
    ASSERT_FALSE(file.empty());
    const std::string status = harness.call(R"({"window":"main","cmd":"wechat_watch_status"})");
    // The state stays live although the next scripted poll says offline, because the loop skips a
    // room that is being recorded.
    EXPECT_NE(status.find(R"("state":"live")"), std::string::npos) << status;
    EXPECT_EQ(harness.finish(), std::optional<int>(0));
  }
  check_recorded(file);
}

}  // namespace
}  // namespace plumacast::store_test
