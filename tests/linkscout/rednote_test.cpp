// Rednote rooms on their fixtures, through the test build of the program:
// the app reply, the room page's deeplink merged over it, the desktop page.

#include <gtest/gtest.h>

#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

// Runs the linkscout test build as a child process against loopback platforms that stand for the
// rednote hosts, then checks exit status, printed record and request log. Each test starts its own
// platforms and sets the answers before a run, because the program reads them while it runs.
// Answers stay in force until the same route is set again, and the log keeps growing over the runs
// of one test, so indexes into it count from the first run.
const std::vector<std::string> kHosts = {"www.xiaohongshu.com", "xhslink.com"};
const std::string kShare = "www.xiaohongshu.com/api/sns/red/live/app/v1/ecology/outside/share_info";
const std::string kPage = "www.xiaohongshu.com/livestream/569800000000000001";
const std::string kRoom = "https://" + kPage;
// Tells the sources apart in the expectations: the deeplink's lines end in sign=dl, the app
// reply's add _app and sign=app.
const std::string kCdn = "https://live-play.xhscdn.com/live/569800000000000001";

TEST(Rednote, DeeplinkAddressesAndNameComeBeforeTheAppReply) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer(kShare, linkscout::testing::fixture("rednote/share_live.json"));
  p.answer(kPage, linkscout::testing::fixture("rednote/room.html"), 200, "text/html");
  const auto r = linkscout::testing::run_program(p, {"rednote", kRoom, "OD", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(keys(r.doc), testing::record_keys());
  EXPECT_EQ(r.doc["platform"], "rednote");
  EXPECT_EQ(r.doc["is_live"], true);
  EXPECT_EQ(r.doc["anchor_name"], "小鹿穿搭");
  EXPECT_EQ(r.doc["title"], "穿搭分享 ✨");
  EXPECT_EQ(r.doc["flv_url"], kCdn + ".flv?sign=dl");
  EXPECT_EQ(r.doc["m3u8_url"], kCdn + ".m3u8?sign=dl");
  EXPECT_EQ(r.doc["record_url"], kCdn + ".flv?sign=dl");
  // The app reply's lines are not dropped when the deeplink wins; they move here. The deeplink's
  // own two lines are not repeated among them.
  EXPECT_EQ(r.doc["backup_urls"],
            Value::array({kCdn + "_app.flv?sign=app", kCdn + "_app.m3u8?sign=app"}));
  EXPECT_EQ(r.doc["live_url"], kRoom);
  EXPECT_EQ(r.doc["live_session_id"], "rednote:569800000000000001");
  // record_url and flv_url are the same line, so the reader has to keep four distinct lines: two
  // from the deeplink and two from the app.
  linkscout::testing::expect_program_keeps(r, "rednote");
  EXPECT_EQ(r.doc["account_id"], "5f0000000000000000000001");
  EXPECT_EQ(r.doc["avatar"], "https://sns-avatar-qc.xhscdn.com/avatar/deer.jpg");
  // The app reply, the room page, then the desktop page once: it named the
  // streamer.
  const auto log = p.log();
  // Stops the test here on a wrong count, since the lines below index the log.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query, "room_id=569800000000000001");
  EXPECT_EQ(log[1].path, "/livestream/569800000000000001");
  EXPECT_EQ(log[2].header("referer"), "https://www.xiaohongshu.com/explore");

  // Without the room page the app reply alone answers.
  p.answer(kPage, "denied", 403, "text/plain");
  // The 403 replaces the page for this run, which removes the deeplink's lines and name as well as
  // the avatar.
  const auto bare = linkscout::testing::run_program(p, {"rednote", kRoom});
  ASSERT_EQ(bare.status, 0) << bare.out;
  EXPECT_EQ(bare.doc["anchor_name"], "应用里的名字");
  EXPECT_EQ(bare.doc["flv_url"], kCdn + "_app.flv?sign=app");
  EXPECT_EQ(bare.doc["backup_urls"], Value::array());
  EXPECT_FALSE(bare.doc.contains("avatar"));
}

TEST(Rednote, ShortLinkLeadsToTheRoomOnlyThroughRednoteHosts) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer(kShare, linkscout::testing::fixture("rednote/share_live.json"));
  p.answer(kPage, linkscout::testing::fixture("rednote/room.html"), 200, "text/html");
  p.route("xhslink.com/a/Deer1", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://www.xiaohongshu.com/livestream/569800000000000001?xsec=1");
  });
  const auto r = linkscout::testing::run_program(p, {"rednote", "https://xhslink.com/a/Deer1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.doc["flv_url"], kCdn + ".flv?sign=dl");
  // Two requests come before the app reply when the run starts from a short link; in a run on the
  // room address it is the first.
  EXPECT_EQ(p.log()[2].query, "room_id=569800000000000001");

  p.route("xhslink.com/a/Away", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://evil.example/livestream/569800000000000001");
  });
  // The redirect's path names a valid room, so it is the host that makes this run fail.
  const auto away = linkscout::testing::run_program(p, {"rednote", "https://xhslink.com/a/Away"});
  EXPECT_EQ(away.status, 1);
  EXPECT_EQ(away.doc["message"], "平台返回的数据无法识别");
  for (const auto& req : p.log()) EXPECT_NE(req.host, "evil.example");
}

TEST(Rednote, EndedRoomsAreOfflineAndRefusalsFail) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer(kPage, "<html><title>小鹿穿搭 - 小红书</title></html>", 200, "text/html");
  p.answer(kShare, linkscout::testing::fixture("rednote/share_ended.json"));
  const auto off = linkscout::testing::run_program(p, {"rednote", kRoom});
  // An ended room is an answer, not an error, hence status 0 with empty addresses.
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(off.doc["is_live"], false);
  EXPECT_EQ(off.doc["record_url"], "");
  // The desktop page's name is written over the app's.
  EXPECT_EQ(off.doc["anchor_name"], "小鹿穿搭");

  std::vector<testing::FailureReply> cases = testing::failure_replies();
  // These three arrive with HTTP 200, so the message has to come from the body.
  cases.push_back({linkscout::testing::fixture("rednote/share_unknown.json"), 200, "直播间不存在"});
  cases.push_back({linkscout::testing::fixture("rednote/share_login.json"), 200, "平台需要登录"});
  cases.push_back(
      {linkscout::testing::fixture("rednote/share_no_status.json"), 200, "平台返回的数据无法识别"});
  // The room page still answers during these runs, yet a bad app reply fails each of them.
  testing::expect_failures(p, kShare, {"rednote", kRoom}, cases);
  // A wrong page on the right host, a short link over plain http and a room path on a foreign
  // host.
  testing::expect_refused_addresses(
      p, "rednote",
      {"https://www.xiaohongshu.com/user/profile/5f00", "http://xhslink.com/a/Deer1",
       "https://evil.example/livestream/1"});
}

}  // namespace
}  // namespace linkscout
