// AcFun rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

// The interface names below each start with one of these hosts, and both tests hand the list to
// their TlsPlatforms.
const std::vector<std::string> kHosts = {"live.acfun.cn", "id.app.acfun.cn", "api.kuaishouzt.com"};
const std::string kUser = "live.acfun.cn/rest/pc-direct/user/userInfo";
const std::string kVisitor = "id.app.acfun.cn/rest/app/visitor/login";
const std::string kPlay = "api.kuaishouzt.com/rest/zt/live/web/startPlay";
const std::string kRoom = "https://live.acfun.cn/live/23682490";
// The shared start of the stream addresses. A case adds its file part and the ending, so "8m" must
// give bear_8m.flv?auth=1.
const std::string kCdn = "https://tx-flv.liveplay.acfun.cn/kwai/bear_";

// Sets the replies of all three interfaces, and only the startPlay reply varies. A test that needs
// another user or visitor reply calls this first and then answers that one interface again.
void answer_all(plumacast::test_support::TlsPlatforms& p, const std::string& play) {
  p.answer(kUser, linkscout::testing::fixture("acfun/user.json"));
  p.answer(kVisitor, linkscout::testing::fixture("acfun/visitor.json"));
  p.answer(kPlay, linkscout::testing::fixture(play));
}

TEST(Acfun, LiveRoomTakesTheVisitorTokenAndGivesEachQualityItsLine) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  answer_all(p, "acfun/play_live.json");
  // HD and LD expect the same stream. The label names the stream that was given, so LD is reported
  // as 高清 and not as a lower quality.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"OD", "蓝光 8M", "8m"}, {"UHD", "超清", "4m"}, {"HD", "高清", "hd"}, {"LD", "高清", "hd"}};
  for (const auto& [quality, label, file] : cases) {
    const auto r = linkscout::testing::run_program(p, {"acfun", kRoom, quality, "1"});
    // A failed run stops the test here, because the field checks below need a full record.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(keys(r.doc), testing::record_keys());
    EXPECT_EQ(r.doc["platform"], "acfun");
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["anchor_name"], "A站小熊");
    EXPECT_EQ(r.doc["title"], "周末画画");
    EXPECT_EQ(r.doc["quality"], label);
    EXPECT_EQ(r.doc["flv_url"], kCdn + file + ".flv?auth=1") << quality;
    EXPECT_EQ(r.doc["record_url"], r.doc["flv_url"]);
    EXPECT_EQ(r.doc["backup_urls"], Value::array());
    EXPECT_EQ(r.doc["live_url"], kRoom);
    EXPECT_EQ(r.doc["live_session_id"], "acfun:kVsR3nL0aBc");
    linkscout::testing::expect_program_keeps(r, "acfun");
    EXPECT_EQ(r.doc["account_id"], "23682490");
    EXPECT_EQ(r.doc["avatar"], "https://tx-free-imgs.acfun.cn/style/image/bear.jpg");
  }
  // The log covers all four runs. The first three entries are the first run's user, visitor and
  // startPlay calls, in that order.
  const auto log = p.log();
  ASSERT_GE(log.size(), 3u);
  // The number in the room address goes out as userId here and as authorId in the startPlay form.
  EXPECT_EQ(log[0].query, "userId=23682490");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, "sid=acfun.api.visitor");
  EXPECT_EQ(log[2].method, "POST");
  EXPECT_EQ(log[2].body, "authorId=23682490&pullStreamType=FLV");
  // The token's "+", "/" and "=" reach the interface encoded.
  EXPECT_EQ(log[2].query,
            "subBiz=mainApp&kpn=ACFUN_APP&kpf=PC_WEB&userId=1700000000123&did=web_linkscout"
            "&acfun.api.visitor_st=ChRhY2Z1bi5hcGkudmlzaXRvci5zdBpw%2B%2F%3D");
}

TEST(Acfun, NotLiveIsTheInterfacesWordAndOtherAnswersFail) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  answer_all(p, "acfun/play_offline.json");
  // Quality and orientation may be left out. A room that is not live is a successful run with
  // status 0 and an empty record_url.
  const auto off = linkscout::testing::run_program(p, {"acfun", kRoom});
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(off.doc["is_live"], false);
  EXPECT_EQ(off.doc["record_url"], "");
  EXPECT_EQ(off.doc["anchor_name"], "A站小熊");

  std::vector<testing::FailureReply> cases = testing::failure_replies();
  cases.push_back(
      {linkscout::testing::fixture("acfun/play_captcha.json"), 200, "平台要求安全验证"});
  cases.push_back(
      {linkscout::testing::fixture("acfun/play_no_result.json"), 200, "平台返回的数据无法识别"});
  // Only the startPlay reply changes from case to case; the user and visitor replies set above
  // stay good.
  testing::expect_failures(p, kPlay, {"acfun", kRoom}, cases);
  // The good startPlay reply goes back first, so that the refused visitor login is what fails this
  // run.
  answer_all(p, "acfun/play_live.json");
  p.answer(kVisitor, linkscout::testing::fixture("acfun/visitor_refused.json"));
  const auto refused = linkscout::testing::run_program(p, {"acfun", kRoom});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.doc["message"], "平台返回的数据无法识别");

  // An unknown user ends the fetch before the visitor login.
  p.answer(kUser, linkscout::testing::fixture("acfun/user_unknown.json"));
  // Counted just before the run, so the difference below is this run's requests alone: the user
  // call and nothing after it.
  const std::size_t sent = p.log().size();
  const auto unknown = linkscout::testing::run_program(p, {"acfun", kRoom});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.doc["message"], "直播间不存在");
  EXPECT_EQ(p.log().size(), sent + 1);

  // The first address has a word where the room number belongs, and the second has the number on a
  // host other than live.acfun.cn.
  testing::expect_refused_addresses(
      p, "acfun", {"https://live.acfun.cn/live/bear", "https://www.acfun.cn/live/23682490"});
}

}  // namespace
}  // namespace linkscout
