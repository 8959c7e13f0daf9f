// Kuaishou rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include <future>

#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

// One host is enough, as the room's state is read from its page and no other interface is called.
const std::vector<std::string> kHosts = {"live.kuaishou.com"};
const std::string kRoom = "https://live.kuaishou.com/u/3xdeer";
const std::string kCdn = "https://ali-live.kwai.com/gifshow/deer_";

TEST(Kuaishou, LivePageStateGivesEachQualityItsLine) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer("live.kuaishou.com/u/3xdeer", linkscout::testing::fixture("kuaishou/live.html"), 200,
           "text/html");
  // HD, SD and LD all expect the hd file and its label. The last case also shows that spaces
  // around the quality and its letter case do not matter.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"OD", "蓝光 8M", "8m"},
      {"UHD", "超清", "4m"},
      {"HD", "高清", "hd"},
      {"SD", "高清", "hd"},
      {" ld ", "高清", "hd"}};
  for (const auto& [quality, label, file] : cases) {
    const auto r = linkscout::testing::run_program(p, {"kuaishou", kRoom, quality, "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(keys(r.doc), testing::record_keys());
    EXPECT_EQ(r.doc["platform"], "kuaishou");
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["anchor_name"], "快手阿鹿");
    // The braces and brackets are part of the title and must come through unchanged from the state
    // embedded in the page.
    EXPECT_EQ(r.doc["title"], "唱歌 {今晚} [不睡]");
    EXPECT_EQ(r.doc["quality"], label);
    EXPECT_EQ(r.doc["flv_url"], kCdn + file + ".flv?a=1") << quality;
    EXPECT_EQ(r.doc["record_url"], r.doc["flv_url"]);
    EXPECT_EQ(r.doc["m3u8_url"], "");
    EXPECT_EQ(r.doc["backup_urls"], Value::array());
    EXPECT_EQ(r.doc["live_url"], kRoom);
    EXPECT_EQ(r.doc["live_session_id"], "kuaishou:9Kx5000000000000001");
    linkscout::testing::expect_program_keeps(r, "kuaishou");
    EXPECT_EQ(r.doc["account_id"], "3xdeer");
    EXPECT_EQ(r.doc["avatar"], "https://p2.a.yximgs.com/uhead/deer.jpg");
  }
  // The empty cookie text sends no cookie.
  EXPECT_EQ(p.log().front().header("Cookie"), "");
  EXPECT_EQ(p.log().front().header("Referer"), "https://live.kuaishou.com/");

  // The same page now gives the offline state, so the run below sees the room after its stream has
  // ended.
  p.answer("live.kuaishou.com/u/3xdeer", linkscout::testing::fixture("kuaishou/offline.html"), 200,
           "text/html");
  const auto off = linkscout::testing::run_program(p, {"kuaishou", kRoom});
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(off.doc["is_live"], false);
  EXPECT_EQ(off.doc["record_url"], "");
  EXPECT_EQ(off.doc["anchor_name"], "快手阿鹿");
}

// Every failure is tried three times, 2 s and 4 s apart: the cases run side
// by side, each on a room of its own.
TEST(Kuaishou, RefusalsAndUnreadablePagesFailAfterThreeAttempts) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  // Each case gets its own room from its index, such as /u/case0, so its reply and its attempts
  // can be told apart from the others in the shared log.
  std::vector<testing::FailureReply> cases = testing::failure_replies();
  cases.push_back({linkscout::testing::fixture("kuaishou/unknown.html"), 200, "直播间不存在"});
  cases.push_back({linkscout::testing::fixture("kuaishou/captcha.html"), 200, "平台要求安全验证"});
  cases.push_back(
      {linkscout::testing::fixture("kuaishou/odd_error.html"), 200, "平台返回的数据无法识别"});
  cases.push_back(
      {linkscout::testing::fixture("kuaishou/no_status.html"), 200, "平台返回的数据无法识别"});
  cases.push_back(
      {linkscout::testing::fixture("kuaishou/no_state.html"), 200, "平台返回的数据无法识别"});
  // Declared after p, so it is destroyed first. A future from std::async waits for its task when
  // destroyed, which keeps p alive for runs that are still going if the test leaves early.
  std::vector<std::future<testing::ProgramRun>> runs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "case" + std::to_string(i);
    // The reply must be in place before the run starts, or the first attempt could miss it.
    p.answer("live.kuaishou.com/u/" + id, cases[i].body, cases[i].status, "text/html");
    // std::launch::async starts the run at once. Without it the work might wait until get() and
    // the runs would follow one another, with at least 6 s of pauses each. id is copied because it
    // ends with this pass of the loop.
    runs.push_back(std::async(std::launch::async, [&p, id] {
      return linkscout::testing::run_program(p, {"kuaishou", "https://live.kuaishou.com/u/" + id});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // get() waits for the run to end, so all its attempts are in the log before they are counted.
    const auto r = runs[i].get();
    EXPECT_EQ(r.status, 1) << cases[i].body;
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so a failure prints this one line and nothing else, however
    // many attempts it took.
    EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"" + cases[i].message + "\"}\n");
    std::size_t attempts = 0;
    // Each comparison adds 0 or 1. The full path is compared, so /u/case1 does not count requests
    // for /u/case10.
    for (const auto& req : p.log()) attempts += req.path == "/u/case" + std::to_string(i);
    EXPECT_EQ(attempts, 3u) << cases[i].body;
  }
  // The id is a good one, but the path starts with profile and not with u.
  testing::expect_refused_addresses(p, "kuaishou", {"https://live.kuaishou.com/profile/3xdeer"});
}

}  // namespace
}  // namespace linkscout
