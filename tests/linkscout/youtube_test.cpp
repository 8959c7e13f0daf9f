// YouTube rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "program.hpp"

namespace plumacast::linkscout {
namespace {

using json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

const std::vector<std::string> kHosts = {"www.youtube.com"};
const std::string kWatch = "https://www.youtube.com/watch?v=Live1234567";
const std::string kManifest =
    "https://manifest.googlevideo.com/api/manifest/hls_variant/id/Live1234567.1/file/index.m3u8";

TEST(Youtube, EveryRoomAddressReadsTheMainSitesPage) {
  test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string page = fixture("youtube/live.html");
  for (const std::string path :
       {"/watch", "/@LofiGirl/live", "/channel/UCSJ4gkVC6NrvII8umztf0Ow/live"}) {
    p.answer("www.youtube.com" + path, page, 200, "text/html");
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kWatch, "/watch?v=Live1234567"},
      {"https://youtu.be/Live1234567", "/watch?v=Live1234567"},
      {"https://m.youtube.com/watch?feature=share&v=Live1234567", "/watch?v=Live1234567"},
      {"https://www.youtube.com/@LofiGirl/live", "/@LofiGirl/live"},
      {"https://youtube.com/channel/UCSJ4gkVC6NrvII8umztf0Ow/live",
       "/channel/UCSJ4gkVC6NrvII8umztf0Ow/live"}};
  for (const auto& [address, target] : cases) {
    const auto r = run_program(p, {"youtube", address, "UHD", "1"});
    ASSERT_EQ(r.status, 0) << address << r.out;
    EXPECT_EQ(r.err, "");
    const auto log = p.log();
    const auto& req = log.back();
    EXPECT_EQ(req.host, "www.youtube.com");
    EXPECT_EQ(req.path + (req.query.empty() ? "" : "?" + req.query), target);
    EXPECT_EQ(keys(r.doc),
              (std::vector<std::string>{"platform", "anchor_name", "is_live", "title", "quality",
                                        "flv_url", "m3u8_url", "record_url", "backup_urls",
                                        "live_url", "live_session_id", "account_id"}));
    EXPECT_EQ(r.doc["platform"], "youtube");
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["anchor_name"], "Lofi Girl 频道");
    EXPECT_EQ(r.doc["title"], "Lofi radio 📻 {24/7}");
    EXPECT_EQ(r.doc["quality"], "原画");
    EXPECT_EQ(r.doc["flv_url"], "");
    EXPECT_EQ(r.doc["m3u8_url"], kManifest);
    EXPECT_EQ(r.doc["record_url"], kManifest);
    EXPECT_EQ(r.doc["live_url"], kWatch);
    EXPECT_EQ(r.doc["live_session_id"], "youtube:Live1234567");
    EXPECT_EQ(r.doc["account_id"], "UCSJ4gkVC6NrvII8umztf0Ow");
  }
}

TEST(Youtube, RecordingsAndComingStreamsAreOfflineAndWallsFail) {
  test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  for (const std::string name : {"youtube/ended.html", "youtube/upcoming.html"}) {
    p.answer("www.youtube.com/watch", fixture(name), 200, "text/html");
    const auto off = run_program(p, {"youtube", kWatch});
    EXPECT_EQ(off.status, 0) << name << off.out;
    EXPECT_EQ(off.doc["is_live"], false);
    EXPECT_EQ(off.doc["record_url"], "");
    EXPECT_EQ(off.doc["anchor_name"], "Lofi Girl 频道");
    EXPECT_FALSE(off.doc.contains("live_session_id"));
  }
  std::vector<testing::FailureReply> cases = testing::failure_replies();
  cases.push_back({fixture("youtube/unknown.html"), 200, "直播间不存在"});
  cases.push_back({fixture("youtube/login.html"), 200, "平台需要登录"});
  cases.push_back({fixture("youtube/unplayable.html"), 200, "平台返回的数据无法识别"});
  cases.push_back({fixture("youtube/captcha.html"), 200, "平台要求安全验证"});
  testing::expect_failures(p, "www.youtube.com/watch", {"youtube", kWatch}, cases, "text/html");
  testing::expect_refused_addresses(
      p, "youtube",
      {"https://www.youtube.com/watch?list=abc", "https://youtu.be/",
       "https://www.youtube.com/feed/trending", "https://youtube.example/watch?v=Live1234567",
       "https://www.youtube.com/watch?v=a%2Fb"});
}

}  // namespace
}  // namespace plumacast::linkscout
