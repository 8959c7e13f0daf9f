// BIGO rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "plumacast/resolve/text.hpp"
#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

const std::vector<std::string> kHosts = {"ta.bigo.tv"};
const std::string kStudio = "ta.bigo.tv/official_website/studio/getInternalStudioInfo";
// The stream address expected from the live reply. It stands in both m3u8_url and record_url, as
// the record has no FLV line.
const std::string kHls = "https://hk-hls.bigo.tv/live/hk_52000001/index.m3u8?sign=1";

// The studio call as the service takes it: a POST whose form names the
// room; any other call gets no studio.
void serve_bigo(plumacast::test_support::TlsPlatforms& p, const std::string& name) {
  // The fixture is read once, when the route is set, and the handler keeps its own copy. It
  // therefore does not depend on the name reference after this function returns.
  p.route(kStudio, [body = linkscout::testing::fixture(name)](const httplib::Request& req,
                                                              httplib::Response& res) {
    // A parameter that was not sent reads as an empty string, so a call without siteId is refused
    // as well.
    if (req.method != "POST" || req.get_param_value("siteId") != "52000001") {
      // The refusal is in the JSON code, not in the HTTP status, which stays 200. A wrongly built
      // request thus shows up as a failed run in the tests that expect a room.
      res.set_content(R"({"code": 400, "msg": "param error", "data": null})", "application/json");
      return;
    }
    res.set_content(body, "application/json");
  });
}

// Runs two address forms with two qualities each. The form with a country part must give the same
// live_url as the short one, and OD and LD must give the same stream.
TEST(Bigo, LiveStudioGivesItsHlsLineForEveryQuality) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  serve_bigo(p, "bigo/live.json");
  for (const std::string address :
       {"https://www.bigo.tv/52000001", "https://www.bigo.tv/cn/52000001"}) {
    for (const std::string quality : {"OD", "LD"}) {
      const auto r = linkscout::testing::run_program(p, {"bigo", address, quality, "1"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(keys(r.doc), testing::record_keys());
      EXPECT_EQ(r.doc["platform"], "bigo");
      EXPECT_EQ(r.doc["is_live"], true);
      EXPECT_EQ(r.doc["anchor_name"], "Bigo月亮");
      EXPECT_EQ(r.doc["title"], "夜の歌枠 🎤");
      EXPECT_EQ(r.doc["flv_url"], "");
      EXPECT_EQ(r.doc["m3u8_url"], kHls);
      // With flv_url empty, the HLS line is the one to record.
      EXPECT_EQ(r.doc["record_url"], kHls);
      EXPECT_EQ(r.doc["live_url"], "https://www.bigo.tv/52000001");
      // The number after the platform name is not the room's 52000001, so the two must not be
      // mixed up.
      EXPECT_EQ(r.doc["live_session_id"], "bigo:7000000123");
      linkscout::testing::expect_program_keeps(r, "bigo");
      // An id past 2^53 stays exact.
      EXPECT_EQ(r.doc["account_id"], "9000000000000000001");
      EXPECT_EQ(r.doc["avatar"], "https://esx.bigo.sg/eu_live/avatar/moon.jpg");
    }
  }
  const auto log = p.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "POST");
  // The verify field is sent even though it is empty, and the comparison covers the whole body.
  EXPECT_EQ(log[0].body, "siteId=52000001&verify=");
  EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

// BIGO ids are not case-sensitive: the site answers an id in any case with
// the room's own spelling, which names the same room.
TEST(Bigo, TheReplysSpellingOfTheIdNamesTheSameRoom) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  std::string reply = linkscout::testing::fixture("bigo/live.json");
  // Both id fields of the live reply get the new spelling. For the first key the colon is at index
  // 14, so substr keeps the quoted name "clientBigoId" and the new value follows it. The fixture
  // must hold each key exactly as written here, with one space after the colon, or replace throws
  // std::out_of_range.
  for (const std::string key : {"\"clientBigoId\": \"52000001\"", "\"siteId\": \"52000001\""}) {
    reply.replace(reply.find(key), key.size(), key.substr(0, key.find(':')) + ": \"Tarlerm1304\"");
  }
  // The handler copies reply, so the edits further down do not reach it.
  p.route(kStudio, [reply](const httplib::Request& req, httplib::Response& res) {
    // The id is compared in lower case, so the program may send it in the address's case or in any
    // other.
    const bool ours = req.method == "POST" && plumacast::resolve::text::ascii_lower(
                                                  req.get_param_value("siteId")) == "tarlerm1304";
    res.set_content(ours ? reply : R"({"code": 400, "msg": "param error", "data": null})",
                    "application/json");
  });
  // One address is all lower case and the other all upper case, and neither matches the reply's
  // Tarlerm1304 letter for letter.
  for (const std::string address :
       {"https://www.bigo.tv/tarlerm1304", "https://www.bigo.tv/th/TARLERM1304"}) {
    const auto r = run_program(p, {"bigo", address});
    ASSERT_EQ(r.status, 0) << address << r.out;
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["record_url"], kHls);
    linkscout::testing::expect_program_keeps(r, "bigo");
  }
  // Another room is still another room.
  reply.replace(reply.find("Tarlerm1304"), 11, "Tarlerm1305");
  // The line above has already changed the first match, so the same search now finds the second
  // field. 11 is the length of the name, and both names have that length.
  reply.replace(reply.find("Tarlerm1304"), 11, "Tarlerm1305");
  // This handler gives its reply to any request. The failure below can then only come from the id
  // in the reply, not from a refused form.
  p.route(kStudio, [reply](const httplib::Request&, httplib::Response& res) {
    res.set_content(reply, "application/json");
  });
  const auto other = run_program(p, {"bigo", "https://www.bigo.tv/tarlerm1304"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.doc["message"], "平台返回的数据无法识别");
}

TEST(Bigo, OnlyThisRoomsAliveWordIsOffline) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string room = "https://www.bigo.tv/52000001";
  serve_bigo(p, "bigo/offline.json");
  const auto off = linkscout::testing::run_program(p, {"bigo", room});
  EXPECT_EQ(off.status, 0) << off.out;
  EXPECT_EQ(off.doc["is_live"], false);
  EXPECT_EQ(off.doc["record_url"], "");
  // The session id is left out of an offline record altogether, not given as an empty string.
  EXPECT_FALSE(off.doc.contains("live_session_id"));
  linkscout::testing::expect_program_keeps(off, "bigo");

  // Each case is a reply body, an HTTP status and the message expected. The cases added here all
  // arrive with status 200, so the program has to tell them apart by their content: an unknown
  // room, a reply about another room, a missing status and a security check.
  std::vector<testing::FailureReply> cases = testing::failure_replies();
  cases.push_back({linkscout::testing::fixture("bigo/unknown.json"), 200, "直播间不存在"});
  cases.push_back({linkscout::testing::fixture("bigo/unknown_empty.json"), 200, "直播间不存在"});
  cases.push_back(
      {linkscout::testing::fixture("bigo/other_room.json"), 200, "平台返回的数据无法识别"});
  cases.push_back(
      {linkscout::testing::fixture("bigo/no_status.json"), 200, "平台返回的数据无法识别"});
  cases.push_back({linkscout::testing::fixture("bigo/captcha.json"), 200, "平台要求安全验证"});
  testing::expect_failures(p, kStudio, {"bigo", room}, cases);
  // The addresses have, in turn, no id, one path part too many, and a foreign host.
  testing::expect_refused_addresses(p, "bigo",
                                    {"https://www.bigo.tv/", "https://www.bigo.tv/a/b/52000001",
                                     "https://bigo.example/52000001"});
}

}  // namespace
}  // namespace linkscout
