// YouTube rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

const std::vector<std::string> kHosts = {"www.youtube.com", "manifest.googlevideo.com",
                                         "consent.youtube.com"};
const std::string kWatch = "https://www.youtube.com/watch?v=Live1234567";
// The player route accepts this key alone, and the program is not given it, so it has to be read
// out of the page.
const std::string kPageKey = "AIzaSyFixtureKey-0123456789abcdefghijk";
const std::string kManifestPath =
    "/api/manifest/hls_variant/id/Live1234567.1/source/yt_live_broadcast/file/index.m3u8";
// Start of a variant's address; the itag number and the rest of the path are added where a test
// compares it.
const std::string kVariant =
    "https://manifest.googlevideo.com/api/manifest/hls_playlist/expire/1700000000/id/"
    "Live1234567.1/itag/";

// The player API as it answers: only with the page's key, for the video as
// a JSON body from the ANDROID client with the content checks accepted;
// anything else gets the API's invalid-argument error.
// A visitor who has not accepted the consent (no SOCS=CAI cookie) is sent
// to the consent page, as YouTube does on some networks.
bool consented(const httplib::Request& req, httplib::Response& res) {
  // The cookie may stand alone, come first or follow others, hence three checks. On false the
  // redirect is already written to the response, so the caller must leave it alone.
  const std::string cookie = req.get_header_value("Cookie");
  if (cookie == "SOCS=CAI" || cookie.starts_with("SOCS=CAI;") ||
      cookie.find("; SOCS=CAI") != std::string::npos) {
    return true;
  }
  res.status = 302;
  res.set_header("Location",
                 "https://consent.youtube.com/m?continue=https%3A%2F%2Fwww.youtube.com");
  return false;
}

// The same page is served for the watch path and the three channel paths, so what differs between
// runs is the address given. Calling it again sets the page, player and manifest answers anew,
// which undoes single answers changed in between.
void serve_youtube(plumacast::test_support::TlsPlatforms& p, const std::string& page,
                   const std::string& player) {
  for (const std::string path :
       {"/watch", "/@LofiGirl/live", "/LofiGirl/live", "/channel/UCSJ4gkVC6NrvII8umztf0Ow/live"}) {
    // The page is copied into the handler, which runs after this function has returned.
    p.route("www.youtube.com" + path, [page](const httplib::Request& req, httplib::Response& res) {
      if (consented(req, res)) res.set_content(page, "text/html");
    });
  }
  // A client that follows the redirect gets a normal 200 page without any video in it.
  p.answer("consent.youtube.com/m",
           "<html><form action=\"https://consent.youtube.com/save\" method=\"POST\">"
           "Before you continue to YouTube</form></html>",
           200, "text/html");
  const std::string answer = linkscout::testing::fixture(player);
  p.route("www.youtube.com/youtubei/v1/player", [answer](const httplib::Request& req,
                                                         httplib::Response& res) {
    // The consent rule holds for the API call as well as the page, so the cookie must go out with
    // both.
    if (!consented(req, res)) return;
    auto body = plumacast::base::json::parse(req.body);
    // The order matters: the body is read as an object only after it has parsed and is_object()
    // holds. Each condition is needed, so leaving out a single field, such as racyCheckOk, gives
    // the refusal.
    const bool good = req.method == "POST" && req.get_param_value("key") == kPageKey &&
                      req.get_header_value("Content-Type") == "application/json" && body &&
                      body->is_object() && body->value("videoId", "") == "Live1234567" &&
                      body->value("contentCheckOk", false) && body->value("racyCheckOk", false) &&
                      (*body)["context"]["client"].value("clientName", "") == "ANDROID" &&
                      (*body)["context"]["client"].value("clientVersion", "") == "21.08.266";
    // Unlike the TikTok room handler, a refusal here carries an HTTP error status besides its
    // body.
    if (!good) res.status = 400;
    res.set_content(good ? answer : linkscout::testing::fixture("youtube/player_refused.json"),
                    "application/json");
  });
  p.answer("manifest.googlevideo.com" + kManifestPath,
           linkscout::testing::fixture("youtube/manifest.m3u8"), 200,
           "application/vnd.apple.mpegurl");
}

// Nine addresses lead to one video through the same three requests: page, player, manifest. The
// page request differs by address, while the record must be the same each time, live_url included.
TEST(Youtube, EveryRoomAddressAsksThePlayerForItsVideoAndReadsTheManifest) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  serve_youtube(p, linkscout::testing::fixture("youtube/live.html"), "youtube/player_live.json");
  // The channel pages name their video only in the canonical link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kWatch, "/watch?v=Live1234567"},
      {"https://youtu.be/Live1234567", "/watch?v=Live1234567"},
      {"https://m.youtube.com/watch?feature=share&v=Live1234567", "/watch?v=Live1234567"},
      {"https://www.youtube.com/watch_popup?v=Live1234567", "/watch?v=Live1234567"},
      {"https://www.youtube.com/@LofiGirl/live", "/@LofiGirl/live"},
      // A legacy name as given, never as a /c/ custom name.
      {"https://www.youtube.com/LofiGirl", "/LofiGirl/live"},
      {"https://www.youtube.com/LofiGirl/live", "/LofiGirl/live"},
      {"https://youtube.com/channel/UCSJ4gkVC6NrvII8umztf0Ow/live",
       "/channel/UCSJ4gkVC6NrvII8umztf0Ow/live"}};
  for (const auto& [address, target] : cases) {
    // Requests of earlier runs stay in the log, so each run is read from this index on.
    const std::size_t before = p.log().size();
    const auto r = linkscout::testing::run_program(p, {"youtube", address, "OD", "1"});
    ASSERT_EQ(r.status, 0) << address << r.out;
    EXPECT_EQ(r.err, "");
    const auto log = p.log();
    // Exactly three, which rules out retries and extra redirects, and makes the three indexed
    // reads below valid.
    ASSERT_EQ(log.size(), before + 3);
    // The log keeps path and query apart. They are joined only when there is a query, so channel
    // paths compare without a trailing question mark. For the m.youtube.com address this also
    // shows that feature=share is dropped.
    EXPECT_EQ(log[before].path + (log[before].query.empty() ? "" : "?" + log[before].query),
              target);
    EXPECT_EQ(log[before + 1].path, "/youtubei/v1/player");
    EXPECT_EQ(log[before + 2].host, "manifest.googlevideo.com");
    EXPECT_EQ(keys(r.doc),
              (std::vector<std::string>{"platform", "anchor_name", "is_live", "title", "quality",
                                        "flv_url", "m3u8_url", "record_url", "backup_urls",
                                        "live_url", "live_session_id", "account_id"}));
    EXPECT_EQ(r.doc["platform"], "youtube");
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["anchor_name"], "Lofi Girl 频道");
    EXPECT_EQ(r.doc["title"], "Lofi radio 📻 {24/7}");
    EXPECT_EQ(r.doc["quality"], "1080p60");
    EXPECT_EQ(r.doc["flv_url"], "");
    // OD takes the variant with itag 301, labelled 1080p60. YouTube gives HLS only here, so
    // flv_url stays empty and record_url is the same address as m3u8_url.
    const std::string best = kVariant + "301/source/yt_live_broadcast/playlist/index.m3u8";
    EXPECT_EQ(r.doc["m3u8_url"], best);
    EXPECT_EQ(r.doc["record_url"], best);
    // The watch address even when a channel address was given, as the video is what is live.
    EXPECT_EQ(r.doc["live_url"], kWatch);
    EXPECT_EQ(r.doc["live_session_id"], "youtube:Live1234567");
    linkscout::testing::expect_program_keeps(r, "youtube");
    EXPECT_EQ(r.doc["account_id"], "UCSJ4gkVC6NrvII8umztf0Ow");
  }
  // The manifest's variants by bandwidth, named by their pixels.
  const std::vector<std::pair<std::string, std::string>> qualities = {
      {"UHD", "720p60"}, {"HD", "720p"}, {"SD", "480p"}, {"LD", "144p"}};
  // OD gave 1080p60 above, and each further word has to land on a lower variant, from 720p60 for
  // UHD down to 144p for LD.
  for (const auto& [quality, label] : qualities) {
    const auto r = linkscout::testing::run_program(p, {"youtube", kWatch, quality, "1"});
    EXPECT_EQ(r.doc["quality"], label) << quality;
  }
}

// An offline channel answers from its page alone: exit status 0, name and account filled in, no
// session. The test then shows how narrow that reading is, since a page counts as an offline
// channel only for a channel address and only with its tabs present.
TEST(Youtube, ChannelNotLiveAnswersItsLivePageWithItsOwnPage) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string page = fixture("youtube/channel_offline.html");
  // The player would answer with a live video, so a call made by mistake would change the result
  // as well as the log.
  serve_youtube(p, page, "youtube/player_live.json");
  // A bare name, a handle and a channel id without /live must all reach the channel's live page.
  for (const std::string address :
       {"https://www.youtube.com/@LofiGirl/live", "https://www.youtube.com/LofiGirl",
        "https://www.youtube.com/channel/UCSJ4gkVC6NrvII8umztf0Ow"}) {
    const std::size_t before = p.log().size();
    const auto r = run_program(p, {"youtube", address});
    ASSERT_EQ(r.status, 0) << address << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.doc["is_live"], false);
    EXPECT_EQ(r.doc["record_url"], "");
    EXPECT_EQ(r.doc["anchor_name"], "Lofi Girl 频道");
    EXPECT_EQ(r.doc["account_id"], "UCSJ4gkVC6NrvII8umztf0Ow");
    EXPECT_FALSE(r.doc.contains("live_session_id"));
    EXPECT_EQ(p.log().size(), before + 1) << "no player call without a video";
  }
  // The same page for a video is no answer, and neither is a page whose
  // initial data holds no channel tabs.
  std::string tabless = page;
  // Both names are 30 characters long, so the page keeps its length and differs only in this one
  // key.
  tabless.replace(tabless.find("twoColumnBrowseResultsRenderer"), 30,
                  "twoColumnWatchNextResultsXXXXX");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {page, kWatch}, {tabless, "https://www.youtube.com/@LofiGirl/live"}};
  // The first case serves the channel page for a watch address, the second a tabless page for a
  // channel address. Both must fail with status 1: taking either for offline would hide a reply
  // that was not understood.
  for (const auto& [body, address] : cases) {
    serve_youtube(p, body, "youtube/player_live.json");
    const auto r = run_program(p, {"youtube", address});
    EXPECT_EQ(r.status, 1) << address;
    EXPECT_EQ(r.doc["message"], "平台返回的数据无法识别") << address;
  }
}

// Goes through the requests in order, page, player, manifest, and breaks one part at a time while
// the rest stays good, so that each message can be tied to its cause.
TEST(Youtube, PlayerStatusesAndPagesWithoutTheirPartsGiveTheirAnswers) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  for (const auto& [page, player] : std::vector<std::pair<std::string, std::string>>{
           {"youtube/ended.html", "youtube/player_ended.json"},
           {"youtube/upcoming.html", "youtube/player_upcoming.json"}}) {
    // Ended and upcoming videos are both plain offline answers with status 0; the streamer's name
    // is still given, but no session id.
    serve_youtube(p, linkscout::testing::fixture(page), player);
    const auto off = linkscout::testing::run_program(p, {"youtube", kWatch});
    EXPECT_EQ(off.status, 0) << page << off.out;
    EXPECT_EQ(off.doc["is_live"], false);
    EXPECT_EQ(off.doc["record_url"], "");
    EXPECT_EQ(off.doc["anchor_name"], "Lofi Girl 频道");
    EXPECT_FALSE(off.doc.contains("live_session_id"));
    linkscout::testing::expect_program_keeps(off, "youtube");
  }
  const std::string live = linkscout::testing::fixture("youtube/live.html");
  std::string keyless = live, uncanonical = live;
  // Seventeen is the length of the name replaced. The key's value is still in the page, but no
  // longer under the name it is looked up by.
  keyless.replace(keyless.find("INNERTUBE_API_KEY"), 17, "INNERTUBE_API_XEY");
  // Fifteen is the length of the whole attribute. The link stays in the page but is no longer the
  // canonical one.
  uncanonical.replace(uncanonical.find("rel=\"canonical\""), 15, "rel=\"alternate\"");
  struct Case {
    std::string page, player, address, message;
  };
  // The first four cases keep a good page and vary the player's reply; the last three keep a good
  // player and vary the page. The page without a canonical link is tried on a channel address,
  // since a watch address already names its video.
  const std::vector<Case> cases = {
      {live, "youtube/player_unknown.json", kWatch, "直播间不存在"},
      {live, "youtube/player_login.json", kWatch, "平台需要登录"},
      {live, "youtube/player_unplayable.json", kWatch, "平台返回的数据无法识别"},
      {live, "youtube/player_reason.json", kWatch, "平台返回的数据无法识别"},
      {keyless, "youtube/player_live.json", kWatch, "平台返回的数据无法识别"},
      {uncanonical, "youtube/player_live.json", "https://www.youtube.com/@LofiGirl/live",
       "平台返回的数据无法识别"},
      {linkscout::testing::fixture("youtube/captcha.html"), "youtube/player_live.json", kWatch,
       "平台要求安全验证"}};
  for (const auto& c : cases) {
    serve_youtube(p, c.page, c.player);
    const auto r = linkscout::testing::run_program(p, {"youtube", c.address});
    EXPECT_EQ(r.status, 1) << c.player;
    EXPECT_EQ(r.doc["message"], c.message) << c.player << r.out;
  }
  // The player's own refusal and a manifest that is gone.
  serve_youtube(p, live, "youtube/player_live.json");
  // Has to follow serve_youtube, which sets the working player answer. The refusal is reported by
  // its HTTP status, not as unreadable data.
  p.answer("www.youtube.com/youtubei/v1/player",
           linkscout::testing::fixture("youtube/player_refused.json"), 400);
  EXPECT_EQ(run_program(p, {"youtube", kWatch}).doc["message"], "平台请求失败（HTTP 400）");
  // Brings the player back, so that only the manifest is broken in the next run.
  serve_youtube(p, live, "youtube/player_live.json");
  p.answer("manifest.googlevideo.com" + kManifestPath, "gone", 404, "text/plain");
  // Page and player both said the video is live, yet without its manifest there are no lines to
  // give, so the run ends in an error and not in a live record with empty addresses.
  EXPECT_EQ(run_program(p, {"youtube", kWatch}).doc["message"], "平台请求失败（HTTP 404）");

  // Restores the manifest, leaving the watch page as the only thing the shared failure replies
  // change.
  serve_youtube(p, live, "youtube/player_live.json");
  testing::expect_failures(p, "www.youtube.com/watch", {"youtube", kWatch},
                           testing::failure_replies(), "text/html");
  // A watch address without v, a short link without an id, a feed page, another host, and an id
  // that decodes to a/b, which is no video id.
  testing::expect_refused_addresses(
      p, "youtube",
      {"https://www.youtube.com/watch?list=abc", "https://youtu.be/",
       "https://www.youtube.com/feed/trending", "https://youtube.example/watch?v=Live1234567",
       "https://www.youtube.com/watch?v=a%2Fb"});
}

}  // namespace
}  // namespace linkscout
