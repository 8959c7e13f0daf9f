// TikTok rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "program.hpp"

namespace plumacast::linkscout {
namespace {

using json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

const std::vector<std::string> kHosts = {"www.tiktok.com"};
const std::string kPage = "www.tiktok.com/@moon.cat/live";
const std::string kRoom = "https://" + kPage;
const std::string kCdn = "https://pull-flv-f1.tiktokcdn.com/stage/stream-9_";

TEST(TikTok, LivePageStateGivesEachQualityItsLines) {
  test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer(kPage, fixture("tiktok/live.html"), 200, "text/html");
  struct Case {
    std::string quality, label, flv, hls;
  };
  const std::vector<Case> cases = {
      {"OD", "origin", kCdn + "or4.flv?expire=1",
       "https://pull-hls-f1.tiktokcdn.com/stage/stream-9_or4/index.m3u8?expire=1"},
      {"UHD", "uhd", kCdn + "uhd.flv?expire=1", ""},
      {"HD", "sd", "rtmp://pull-rtmp-f1.tiktokcdn.com/stage/stream-9_sd", ""},
      {"LD", "sd", "rtmp://pull-rtmp-f1.tiktokcdn.com/stage/stream-9_sd", ""},
  };
  for (const auto& c : cases) {
    const auto r = run_program(p, {"tiktok", kRoom, c.quality, "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(keys(r.doc), testing::record_keys());
    EXPECT_EQ(r.doc["platform"], "tiktok");
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["anchor_name"], "Moon 🌙 Cat");
    EXPECT_EQ(r.doc["title"], "late night </script> chat");
    EXPECT_EQ(r.doc["quality"], c.label);
    EXPECT_EQ(r.doc["flv_url"], c.flv) << c.quality;
    EXPECT_EQ(r.doc["m3u8_url"], c.hls);
    EXPECT_EQ(r.doc["record_url"], c.flv);
    EXPECT_EQ(r.doc["backup_urls"], Value::array());
    EXPECT_EQ(r.doc["live_url"], kRoom);
    EXPECT_EQ(r.doc["live_session_id"], "tiktok:7400000000000000042");
    EXPECT_EQ(r.doc["account_id"], "6800000000000000001");
    EXPECT_EQ(r.doc["avatar"], "https://p16-sign.tiktokcdn.com/avatar/moon~c5_1080x1080.jpeg");
  }
  EXPECT_EQ(p.log().front().header("Referer"), "https://www.tiktok.com/");
}

TEST(TikTok, EndedRoomsAreOfflineAndWallsFail) {
  test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  p.answer(kPage, fixture("tiktok/offline.html"), 200, "text/html");
  const auto off = run_program(p, {"tiktok", kRoom});
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(off.doc["is_live"], false);
  EXPECT_EQ(off.doc["record_url"], "");
  EXPECT_EQ(off.doc["anchor_name"], "Moon 🌙 Cat");

  std::vector<testing::FailureReply> cases = testing::failure_replies();
  cases.push_back({fixture("tiktok/unknown.html"), 200, "直播间不存在"});
  cases.push_back({fixture("tiktok/no_status.html"), 200, "平台返回的数据无法识别"});
  cases.push_back({fixture("tiktok/bad_streams.html"), 200, "平台返回的数据无法识别"});
  cases.push_back({fixture("tiktok/captcha.html"), 200, "平台要求安全验证"});
  testing::expect_failures(p, kPage, {"tiktok", kRoom}, cases, "text/html");
  testing::expect_refused_addresses(
      p, "tiktok",
      {"https://www.tiktok.com/@moon.cat/video/7300000000000000000", "https://www.tiktok.com/live",
       "https://tiktok.example/@moon.cat/live"});
}

}  // namespace
}  // namespace plumacast::linkscout
