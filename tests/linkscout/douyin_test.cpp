// Douyin rooms on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "../support/loopback.hpp"
#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

// The hosts serve, in turn, the live page, the short share links, the page a share link leads to,
// and the app interface.
const std::vector<std::string> kHosts = {"live.douyin.com", "v.douyin.com", "www.iesdouyin.com",
                                         "webcast.amemv.com"};
// The same page as kRoom without the scheme, which is the form the routes take.
const std::string kPage = "live.douyin.com/80017709309";
const std::string kReflow = "webcast.amemv.com/webcast/room/reflow/info/";
const std::string kRoom = "https://live.douyin.com/80017709309";
// The shared starts of the FLV and HLS addresses. The cases add the rest, so kFlv with
// "hd.flv?k=hd" is the line for UHD.
const std::string kFlv = "https://pull-flv-l1.douyincdn.com/stage/stream-1_";
const std::string kHls = "https://pull-hls-l1.douyincdn.com/stage/stream-1_";

// The live page as the site serves it: without a nonce cookie of 21
// hexadecimal digits only its script challenge, which holds no room state
// (that body is our own).
void serve_page(plumacast::test_support::TlsPlatforms& p, const std::string& page_fixture) {
  const std::string page = linkscout::testing::fixture(page_fixture);
  p.route(kPage, [page](const httplib::Request& req, httplib::Response& res) {
    const std::string cookie = req.get_header_value("Cookie");
    // 11 is the length of "__ac_nonce=", so the whole header must be 32 characters long. A second
    // cookie, a shorter nonce or an upper-case digit gets the challenge instead.
    const bool nonce = cookie.starts_with("__ac_nonce=") && cookie.size() == 11 + 21 &&
                       cookie.find_first_not_of("0123456789abcdef", 11) == std::string::npos;
    // Both pages go out with status 200. A run with a bad nonce is not refused by the server; it
    // just finds no room state to read.
    res.set_content(nonce ? page
                          : "<html><head><script>var n=\"__ac_nonce\";/* challenge */"
                            "</script></head></html>",
                    "text/html");
  });
}

TEST(Douyin, LiveRoomGivesEachQualityItsOwnLines) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  serve_page(p, "douyin/web_live.html");
  // Orientation is text because it goes to the program as an argument, spaces and leading zeros
  // included.
  struct Case {
    std::string quality, orientation, label, flv, hls;
  };
  // Quality is read without regard to case, as "uhd" shows. Orientation " 2 " loses its spaces and
  // picks the v.flv line, while "02" is not taken as 2 and gives the same lines as "1". HD and LD
  // share one stream, and the label follows the stream.
  const std::vector<Case> cases = {
      {"OD", "1", "蓝光", kFlv + "or4.flv?k=fhd", kHls + "or4/index.m3u8?k=fhd"},
      {"uhd", "1", "超清", kFlv + "hd.flv?k=hd", kHls + "hd/index.m3u8?k=hd"},
      // The third table has no HLS line a player could take.
      {"HD", "1", "高清", "http://pull-flv-l1.douyincdn.com/stage/stream-1_sd.flv?k=sd", ""},
      {"LD", "1", "高清", "http://pull-flv-l1.douyincdn.com/stage/stream-1_sd.flv?k=sd", ""},
      {"OD", " 2 ", "蓝光", kFlv + "v.flv?k=p", ""},
      {"OD", "02", "蓝光", kFlv + "or4.flv?k=fhd", kHls + "or4/index.m3u8?k=fhd"},
  };
  for (const auto& c : cases) {
    const auto r = linkscout::testing::run_program(p, {"douyin", kRoom, c.quality, c.orientation});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(keys(r.doc), testing::record_keys());
    EXPECT_EQ(r.doc["platform"], "douyin");
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_EQ(r.doc["anchor_name"], "抖音小鹿");
    EXPECT_EQ(r.doc["title"], "深夜聊天室🌙");
    EXPECT_EQ(r.doc["quality"], c.label) << c.quality << c.orientation;
    EXPECT_EQ(r.doc["flv_url"], c.flv) << c.quality << c.orientation;
    EXPECT_EQ(r.doc["m3u8_url"], c.hls);
    // The FLV line is the one to record even where an HLS line exists, and it is the only one
    // where m3u8_url is empty.
    EXPECT_EQ(r.doc["record_url"], c.flv);
    EXPECT_EQ(r.doc["backup_urls"], Value::array());
    EXPECT_EQ(r.doc["live_url"], kRoom);
    EXPECT_EQ(r.doc["live_session_id"], "douyin:7450000000000000123");
    linkscout::testing::expect_program_keeps(r, "douyin");
    EXPECT_EQ(r.doc["account_id"], "98765432101");
    EXPECT_EQ(r.doc["avatar"], "https://p3.douyinpic.com/aweme/100x100/deer.jpeg");
  }
  // Each run chooses its own nonce.
  const auto log = p.log();
  // Guards the two entries read below.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/80017709309");
  EXPECT_NE(log[0].header("Cookie"), log[1].header("Cookie"));
}

TEST(Douyin, RoomWordsRepliesAndRefusals) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  // Offline is a successful answer: status 0 with the streamer's name, but no stream and no
  // session id.
  const auto offline = [&] {
    serve_page(p, "douyin/web_offline.html");
    const auto r = linkscout::testing::run_program(p, {"douyin", kRoom});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.doc["is_live"], false);
    EXPECT_EQ(r.doc["record_url"], "");
    EXPECT_EQ(r.doc["anchor_name"], "抖音小鹿");
    EXPECT_FALSE(r.doc.contains("live_session_id"));
  };
  offline();
  std::vector<testing::FailureReply> cases = testing::failure_replies();
  cases.push_back({linkscout::testing::fixture("douyin/web_unknown.html"), 200, "直播间不存在"});
  cases.push_back(
      {linkscout::testing::fixture("douyin/web_no_status.html"), 200, "平台返回的数据无法识别"});
  // A page with status 200 that asks for a captcha must be told apart from one that is merely
  // unreadable, which has its own message in the case above.
  cases.push_back({"<html><body>captcha</body></html>", 200, "平台要求安全验证"});
  // The replies stand in for the live page, so they are sent as text/html.
  testing::expect_failures(p, kPage, {"douyin", kRoom}, cases, "text/html");
  // An owner that is not a record cannot be searched for the streamer.
  serve_page(p, "douyin/web_owner_text.html");
  const auto owner = linkscout::testing::run_program(p, {"douyin", kRoom});
  EXPECT_EQ(owner.status, 1);
  // Only a part of the message is checked, so its remaining words may change without breaking the
  // test.
  EXPECT_NE(owner.doc["message"].get<std::string>().find("失败"), std::string::npos) << owner.out;
  // Addresses the web fetch cannot read send nothing.
  testing::expect_refused_addresses(
      p, "douyin",
      {"https://live.douyin.com/", "https://evil.example/80017709309", "ftp://live.douyin.com/1"});
}

TEST(Douyin, ShareLinkAndAccountPageTakeTheAppInterface) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  // The redirect carries both values the app interface needs: the room id as the last path part
  // and sec_user_id in the query. The from parameter must not be passed on, as the query check
  // below shows.
  p.route("v.douyin.com/AbC9x/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location",
                   "https://www.iesdouyin.com/share/live/7450000000000000999"
                   "?sec_user_id=MS4wLjABAAAA_deer&from=share");
  });
  // The target of the redirect has to answer too. Its body holds no room data, so the ids can only
  // come from its address.
  p.answer("www.iesdouyin.com/share/live/7450000000000000999", "<html>分享</html>", 200,
           "text/html");
  // Both the share link and the account page below end at this interface, so one reply serves them
  // both.
  p.answer(kReflow, linkscout::testing::fixture("douyin/app_live.json"));
  const auto r =
      linkscout::testing::run_program(p, {"douyin", "https://v.douyin.com/AbC9x/", "UHD", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(keys(r.doc), testing::record_keys());
  EXPECT_EQ(r.doc["flv_url"], kFlv + "hd.flv?k=hd");
  EXPECT_EQ(r.doc["live_session_id"], "douyin:7450000000000000999");
  linkscout::testing::expect_program_keeps(r, "douyin");
  // The owner's web room is the live page.
  EXPECT_EQ(r.doc["live_url"], kRoom);
  // The interface call is the last request of the run, after the share link and its target.
  auto log = p.log();
  ASSERT_EQ(log.back().path, "/webcast/room/reflow/info/");
  EXPECT_EQ(log.back().query,
            "type_id=0&live_id=1&app_id=1128&room_id=7450000000000000999"
            "&sec_user_id=MS4wLjABAAAA_deer");

  // An account address names no room. room_id is then sent empty, and sec_user_id, taken from the
  // end of the address, identifies the streamer by itself.
  const auto account = linkscout::testing::run_program(
      p, {"douyin", "https://www.douyin.com/user/MS4wLjABAAAA_deer"});
  EXPECT_EQ(account.status, 0) << account.out;
  EXPECT_EQ(p.log().back().query,
            "type_id=0&live_id=1&app_id=1128&room_id=&sec_user_id=MS4wLjABAAAA_deer");

  const std::string account_page = "https://www.douyin.com/user/MS4wLjABAAAA_deer";
  testing::expect_failures(p, kReflow, {"douyin", account_page}, testing::failure_replies());
  // A free port has no server behind it, so the connection itself fails. This is a different
  // failure from the replies above, where a server did answer.
  const int closed = plumacast::test_support::free_loopback_port();
  // The entry has curl's form of host, port, new host and new port: calls to webcast.amemv.com on
  // 443 go to the closed loopback port.
  const auto unreachable = linkscout::testing::run_program(
      p, {"douyin", account_page},
      {{"LINKSCOUT_TEST_CONNECT_TO", "webcast.amemv.com:443:127.0.0.1:" + std::to_string(closed)}});
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_EQ(unreachable.err, "");
  // Only the start is fixed, because the text after the colon gives the details of the failure.
  EXPECT_TRUE(unreachable.doc["message"].get<std::string>().starts_with("网络连接失败："))
      << unreachable.out;

  // The earlier cases changed this reply, so it is set again before the run for an unknown
  // account.
  p.answer(kReflow, linkscout::testing::fixture("douyin/app_unknown.json"));
  const auto unknown = linkscout::testing::run_program(
      p, {"douyin", "https://www.douyin.com/user/MS4wLjABAAAA_deer"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.doc["message"], "直播间不存在");

  // A share link that leaves Douyin is not followed: its redirect is the
  // answer, which is no room.
  p.route("v.douyin.com/Away/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://evil.example/share/live/1");
  });
  // Exactly one more request may follow, the share link itself. A second one would mean that the
  // redirect was followed or the app interface was asked.
  const std::size_t sent = p.log().size();
  const auto away = linkscout::testing::run_program(p, {"douyin", "https://v.douyin.com/Away/"});
  EXPECT_EQ(away.status, 1);
  EXPECT_EQ(away.doc["message"], "平台返回的数据无法识别") << away.out;
  EXPECT_EQ(p.log().size(), sent + 1);
}

}  // namespace
}  // namespace linkscout
