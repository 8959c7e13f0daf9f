// The four WeChat commands through plumacast_harness, with the stand-ins as
// its helpers and without them.

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../store/store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using njson = nlohmann::ordered_json;

// Each call of run starts a new harness process on the same data directory. Rooms therefore carry
// over from one run to the next through the database, while anything held in memory is gone.
class WechatCommands : public ::testing::Test {
 protected:
  // The harness inherits these variables and so do the helpers it starts, which is how they find
  // their scripts and their log. They must be set before the first run.
  void SetUp() override {
    setenv("WECHAT_WATCH_SCENARIO", (dir_.path() / "watch.json").c_str(), 1);
    setenv("WECHAT_CAPTURE_SCENARIO", (dir_.path() / "capture.json").c_str(), 1);
    setenv("WECHAT_STANDIN_LOG", (dir_.path() / "standin.log").c_str(), 1);
  }
  // The temporary stream is closed at the end of the statement, so the script is fully written
  // before a harness can start. A second call for the same file replaces its content.
  void steps(const char* file, const njson& s) { std::ofstream(dir_.path() / file) << s.dump(); }
  // Writes one command per line to the harness and reads one JSON answer per output line, so
  // out[i] answers commands[i]. A line that is not JSON makes parse throw, which fails the test.
  std::vector<njson> run(const std::string& helpers, const std::vector<njson>& commands) {
    std::string input;
    for (const auto& c : commands) input += c.dump() + "\n";
    auto r = run_program({PLUMACAST_HARNESS, "commands", "--data", (dir_.path() / "data").string(),
                          "--helpers", helpers},
                         input);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::vector<njson> out;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) out.push_back(njson::parse(line));
    return out;
  }
  std::string db_sql(const std::string& q) {
    return sqlite3_output(dir_.path() / "data" / "plumacast.db", q);
  }

  TempDir dir_;
};

TEST_F(WechatCommands, CaptureBindAndStatusWithTheHelpers) {
  const njson reply = {{"ok", true},
                       {"streamUrl", "https://pull.example.com/live/a.flv"},
                       {"displayName", "主播甲"}};
  // One step is enough for both captures, since the last step repeats. The second capture thus
  // sees the same address again.
  steps("capture.json", njson::array({{{"stdout", "log line\n" + reply.dump()}}}));
  steps("watch.json",
        njson::array(
            {{{"stdout",
               njson{{"ok", true},
                     {"binding", {{"hwnd", 9}, {"pid", 10}, {"started", 11}, {"name", "主播乙"}}}}
                   .dump()}}}));
  const njson bind_args = {{"consent", true}, {"name", "主播乙"}};
  auto out = run(PLUMACAST_WECHAT_HELPERS,
                 {{{"cmd", "capture_wechat"}},
                  {{"cmd", "capture_wechat"}},
                  {{"window", "mini"}, {"cmd", "bind_wechat_watch"}, {"args", bind_args}},
                  {{"cmd", "bind_wechat_watch"}, {"args", bind_args}},
                  {{"cmd", "wechat_watch_status"}}});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0]["ok"]["message"], "捕获成功，已加入视频号中心") << out[0].dump();
  EXPECT_EQ(out[1]["ok"]["message"], "该视频号直播已经在捕获中心") << out[1].dump();
  // This bind comes from the mini window and is refused, although its arguments are the same as in
  // the next one. The single wechat_watch_bound event counted at the end confirms that it bound
  // nothing.
  EXPECT_EQ(out[2]["err"], "视频号值守只允许从主界面操作");
  ASSERT_TRUE(out[3].contains("ok")) << out[3].dump();
  // A bind answers with the whole list of watch rooms, in the same form as the status command, so
  // the two answers can be compared directly below.
  ASSERT_EQ(out[3]["ok"].size(), 1u);
  EXPECT_EQ(out[3]["ok"][0]["name"], "主播乙");
  EXPECT_EQ(out[3]["ok"][0]["bound"], true);
  // A new binding starts out paused; watching begins only once it is enabled.
  EXPECT_EQ(out[3]["ok"][0]["state"], "paused");
  EXPECT_EQ(out[4]["ok"], out[3]["ok"]);
  // One room comes from the captures, as the repeat added none, and one from the bind.
  EXPECT_EQ(db_sql("select count(*) from rooms where platform='wechat';"), "2\n");
  EXPECT_EQ(db_sql("select count(*) from event_logs where event='wechat_watch_bound';"), "1\n");
}

// The harness without its long-lived tasks still checks a watch room by the
// room's round: a new process holds no binding, so the round asks for a new
// bind instead of answering that the feature is missing.
TEST_F(WechatCommands, AWatchRoomIsCheckedByItsRound) {
  steps("watch.json",
        njson::array(
            {{{"stdout",
               njson{{"ok", true},
                     {"binding", {{"hwnd", 9}, {"pid", 10}, {"started", 11}, {"name", "主播乙"}}}}
                   .dump()}}}));
  auto bound =
      run(PLUMACAST_WECHAT_HELPERS,
          {{{"cmd", "bind_wechat_watch"}, {"args", {{"consent", true}, {"name", "主播乙"}}}}});
  ASSERT_EQ(bound.size(), 1u);
  ASSERT_TRUE(bound[0].contains("ok")) << bound[0].dump();
  // The room id is the only thing handed to the second process, which has to find the room in the
  // database.
  const std::string room_id = bound[0]["ok"][0]["room_id"];
  auto out =
      run(PLUMACAST_WECHAT_HELPERS, {{{"cmd", "resolve_room"}, {"args", {{"roomId", room_id}}}}});
  ASSERT_EQ(out.size(), 1u);
  // Searching the dumped answer finds the text whether it sits under ok or err. The dump keeps
  // Chinese characters as they are, so a plain substring search works.
  EXPECT_EQ(out[0].dump().find("尚未提供"), std::string::npos) << out[0].dump();
  EXPECT_NE(out[0].dump().find("重新绑定主播主页"), std::string::npos) << out[0].dump();
}

TEST_F(WechatCommands, WithoutTheHelpersTheButtonsNameThem) {
  auto out = run(dir_.path().string(),
                 {{{"cmd", "capture_wechat"}},
                  {{"cmd", "bind_wechat_watch"}, {"args", {{"consent", true}, {"name", "甲"}}}},
                  {{"cmd", "wechat_watch_status"}}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["err"], "缺少侧车程序：wechat-capture");
  EXPECT_EQ(out[1]["err"], "缺少侧车程序：wechat-watch");
  // The status needs no helper, and the failed bind before it left no entry behind.
  EXPECT_EQ(out[2]["ok"], njson::array());
}

}  // namespace
}  // namespace plumacast::store_test
