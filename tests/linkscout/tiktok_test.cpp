// TikTok rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

// The hosts the test server answers for: the page comes from the first, the room information from
// the second.
const std::vector<std::string> kHosts = {"www.tiktok.com", "webcast.tiktok.com"};
// Routes are registered by host and path without a scheme; kRoom puts the scheme in front to make
// the address handed to the program.
const std::string kPage = "www.tiktok.com/@moon.cat/live";
const std::string kRoom = "https://" + kPage;
const std::string kInfo = "webcast.tiktok.com/webcast/room/info/";
const std::string kCdn = "https://pull-flv-f1.tiktokcdn.com/stage/stream-9_";

// The page, and the room-info call as the service answers it: without the
// app id or for another room than the page's it has no room to give.
void serve_tiktok(plumacast::test_support::TlsPlatforms& p, const std::string& page,
                  const std::string& room) {
  // Calling this again replaces both answers, so one server can go through several page and room
  // pairs in a test.
  p.answer(kPage, linkscout::testing::fixture(page), 200, "text/html");
  p.route(kInfo, [body = linkscout::testing::fixture(room)](const httplib::Request& req,
                                                            httplib::Response& res) {
    // Both parameters have to match, so a call with the wrong room id cannot pass by getting the
    // live fixture anyway.
    if (req.get_param_value("aid") != "1988" ||
        req.get_param_value("room_id") != "7400000000000000042") {
      // No HTTP status is set, so the refusal arrives as an ordinary reply with the error only in
      // its body. The program has to notice that the room is absent.
      res.set_content(R"({"data": {"message": "Invalid parameter"}, "status_code": 10011})",
                      "application/json");
      return;
    }
    res.set_content(body, "application/json");
  });
}

// The room fixture decides where the lines come from, and the quality word picks among them. With
// the quality table, HD and LD both end on the sd line, and that line is an rtmp address; with the
// pull lines alone, OD has only HLS while UHD and LD have only FLV.
TEST(TikTok, RoomOfThePageAnswersWithEachQualitysLines) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string room, quality, label, flv, hls;
  };
  const std::string flat = "https://pull-flv-f1.tiktokcdn.com/stage/stream-9_";
  const std::string pull_hls = "https://pull-hls-f1.tiktokcdn.com/stage/stream-9/index.m3u8";
  const std::vector<Case> cases = {
      {"tiktok/room_live.json", "OD", "origin", kCdn + "or4.flv?expire=1",
       "https://pull-hls-f1.tiktokcdn.com/stage/stream-9_or4/index.m3u8?expire=1"},
      {"tiktok/room_live.json", "UHD", "uhd", kCdn + "uhd.flv?expire=1", ""},
      {"tiktok/room_live.json", "HD", "sd", "rtmp://pull-rtmp-f1.tiktokcdn.com/stage/stream-9_sd",
       ""},
      {"tiktok/room_live.json", "LD", "sd", "rtmp://pull-rtmp-f1.tiktokcdn.com/stage/stream-9_sd",
       ""},
      // No quality table: the pull lines.
      {"tiktok/room_pull_only.json", "OD", "origin", "", pull_hls},
      {"tiktok/room_pull_only.json", "UHD", "FULL_HD1", flat + "uhd_flat.flv", ""},
      {"tiktok/room_pull_only.json", "LD", "SD1", flat + "ld_flat.flv", ""},
  };
  for (const auto& c : cases) {
    serve_tiktok(p, "tiktok/live.html", c.room);
    // The state's script under its other name: the same room.
    if (c.room == "tiktok/room_pull_only.json") {
      std::string page = linkscout::testing::fixture("tiktok/live.html");
      // Ten is the length of SIGI_STATE, and only its first occurrence is renamed. The page answer
      // has to be set after serve_tiktok, which would put the plain fixture back.
      page.replace(page.find("SIGI_STATE"), 10, "sigi-persisted-data");
      p.answer(kPage, page, 200, "text/html");
    }
    const auto r = linkscout::testing::run_program(p, {"tiktok", kRoom, c.quality, "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(keys(r.doc), testing::record_keys());
    EXPECT_EQ(r.doc["platform"], "tiktok");
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["anchor_name"], "Moon 🌙 Cat");
    // A closing script tag inside the title must come through whole and not cut the text short.
    EXPECT_EQ(r.doc["title"], "late night </script> chat");
    EXPECT_EQ(r.doc["quality"], c.label) << c.room << " " << c.quality;
    EXPECT_EQ(r.doc["flv_url"], c.flv) << c.room << " " << c.quality;
    EXPECT_EQ(r.doc["m3u8_url"], c.hls);
    // The FLV line is the one to record when there is one; HLS is used only where FLV is empty, as
    // in the OD case without a quality table.
    EXPECT_EQ(r.doc["record_url"], c.flv.empty() ? c.hls : c.flv);
    EXPECT_EQ(r.doc["backup_urls"], Value::array());
    EXPECT_EQ(r.doc["live_url"], kRoom);
    // Made of the platform word and the room id, the same id the room-info call must carry.
    EXPECT_EQ(r.doc["live_session_id"], "tiktok:7400000000000000042");
    linkscout::testing::expect_program_keeps(r, "tiktok");
    EXPECT_EQ(r.doc["account_id"], "6800000000000000001");
    EXPECT_EQ(r.doc["avatar"], "https://p16-sign.tiktokcdn.com/avatar/moon~c5_1080x1080.jpeg");
  }
  const auto log = p.log();
  // Guards the two indexed reads below. They look at the first case only, where the page request
  // comes first and the room-info request second.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/@moon.cat/live");
  EXPECT_EQ(log[0].header("Referer"), "https://www.tiktok.com/");
  EXPECT_EQ(log[1].host, "webcast.tiktok.com");
  // Compared as one string, so the order of the parameters counts too.
  EXPECT_EQ(log[1].query, "aid=1988&room_id=7400000000000000042");
}

// The room id is in the path of the link, so one room-info call is enough. Name, account and
// live_url have to come out of that reply, as the page with the user's name is not fetched.
TEST(TikTok, ShareLinkAsksForItsRoomStraightAway) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string share = "https://m.tiktok.com/share/live/7400000000000000042/?language=en";
  // The room's owner is the streamer; an ended shared room stays offline.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"tiktok/room_live.json", true, kCdn + "or4.flv?expire=1"},
      {"tiktok/room_ended.json", false, ""}};
  for (const auto& [room, live, flv] : cases) {
    serve_tiktok(p, "tiktok/live.html", room);
    // The log grows over the whole test; its size before the run marks where this run's requests
    // begin.
    const std::size_t before = p.log().size();
    const auto r = run_program(p, {"tiktok", share, "OD", "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.doc["is_live"], live) << room;
    EXPECT_EQ(r.doc["anchor_name"], "Moon 🌙 Cat");
    EXPECT_EQ(r.doc["account_id"], "6800000000000000001");
    // The record carries the streamer's own room address, not the share link that was given.
    EXPECT_EQ(r.doc["live_url"], kRoom);
    EXPECT_EQ(r.doc["flv_url"], flv) << room;
    // An ended room has no session, so the key is absent and not empty.
    EXPECT_EQ(r.doc.contains("live_session_id"), live);
    linkscout::testing::expect_program_keeps(r, "tiktok");
    const auto log = p.log();
    ASSERT_EQ(log.size(), before + 1) << "the share page is never read";
    EXPECT_EQ(log[before].host, "webcast.tiktok.com");
    EXPECT_EQ(log[before].query, "aid=1988&room_id=7400000000000000042");
  }
  // Another room than the one shared has nothing to give.
  const auto other =
      run_program(p, {"tiktok", "https://m.tiktok.com/share/live/7400000000000000043"});
  // This id ends in 43 while the handler knows the one ending in 42, so the reply holds the
  // parameter error and no room. That counts as unreadable data and exit status 1, not as an
  // offline room.
  EXPECT_EQ(other.status, 1) << other.out;
  EXPECT_EQ(other.doc["message"], "平台返回的数据无法识别");
}

// Being off air is an answer, with exit status 0 and an empty record_url; a missing room, a
// captcha page or a broken reply is a failure with status 1 and a message.
TEST(TikTok, EndedRoomsAreOfflineAndWallsFail) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  // A user off air has no room id: no room-info call.
  serve_tiktok(p, "tiktok/offline.html", "tiktok/room_live.json");
  // The room-info route would answer with a live room, so a needless call would also show up as
  // is_live being true.
  const auto off = linkscout::testing::run_program(p, {"tiktok", kRoom});
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(off.doc["is_live"], false);
  EXPECT_EQ(off.doc["record_url"], "");
  EXPECT_EQ(off.doc["anchor_name"], "Moon 🌙 Cat");
  // This is the first run of the test, so the whole log belongs to it.
  for (const auto& req : p.log()) EXPECT_NE(req.host, "webcast.tiktok.com");
  // The room the page names has ended.
  serve_tiktok(p, "tiktok/live.html", "tiktok/room_ended.json");
  const auto ended = linkscout::testing::run_program(p, {"tiktok", kRoom});
  EXPECT_EQ(ended.status, 0) << ended.out;
  EXPECT_EQ(ended.doc["is_live"], false);
  EXPECT_EQ(ended.doc["record_url"], "");
  // Here the page did name a room id, yet an ended room still gets no session id.
  EXPECT_FALSE(ended.doc.contains("live_session_id"));
  linkscout::testing::expect_program_keeps(ended, "tiktok");

  // The replies common to the platform tests, extended by two pages that arrive with status 200
  // and can be told apart only by their content.
  std::vector<testing::FailureReply> pages = testing::failure_replies();
  pages.push_back({linkscout::testing::fixture("tiktok/unknown.html"), 200, "直播间不存在"});
  pages.push_back({linkscout::testing::fixture("tiktok/captcha.html"), 200, "平台要求安全验证"});
  testing::expect_failures(p, kPage, {"tiktok", kRoom}, pages, "text/html");

  // The page has to be good again, or the runs below would fail on it and never reach the
  // room-info call they are about.
  p.answer(kPage, linkscout::testing::fixture("tiktok/live.html"), 200, "text/html");
  std::vector<testing::FailureReply> rooms = testing::failure_replies();
  // Both replies are accepted by HTTP but lack a part the module needs, so they must fail and not
  // pass as offline.
  rooms.push_back(
      {linkscout::testing::fixture("tiktok/room_no_status.json"), 200, "平台返回的数据无法识别"});
  rooms.push_back(
      {linkscout::testing::fixture("tiktok/room_bad_streams.json"), 200, "平台返回的数据无法识别"});
  testing::expect_failures(p, kInfo, {"tiktok", kRoom}, rooms);
  // A video of the same user, the live path without a user, and the right path on another host:
  // none of them names a room.
  testing::expect_refused_addresses(
      p, "tiktok",
      {"https://www.tiktok.com/@moon.cat/video/7300000000000000000", "https://www.tiktok.com/live",
       "https://tiktok.example/@moon.cat/live"});
}

}  // namespace
}  // namespace linkscout
