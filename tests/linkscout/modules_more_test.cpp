// Twitch, Weibo, Zhihu, YY and Taobao on their fixtures, through the test build of the program.

#include <gtest/gtest.h>

#include "plumacast/resolve/text.hpp"
#include "program.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::fixture;
using testing::keys;
using testing::run_program;

const std::vector<std::string> kHosts = {
    "gql.twitch.tv",     "usher.ttvnw.net", "www.twitch.tv",         "weibo.com",
    "api.zhihu.com",     "www.yy.com",      "stream-manager.yy.com", "h5api.m.taobao.com",
    "passport.weibo.com"};

// Whether a request carries a Firefox User-Agent: the token call with a
// Chrome one (the program's shared browser string) gets a server error.
bool firefox_agent(const httplib::Request& req) {
  const std::string agent = req.get_header_value("User-Agent");
  return agent.find("Firefox/") != std::string::npos && agent.find("Chrome") == std::string::npos;
}

// Twitch as its services answer: the GQL calls need the web client's id and
// the login as a variable, the access token its persisted query and a
// Firefox User-Agent, the usher playlist the token's sig and token. A
// request missing any of them gets the refusal the service gives.
void serve_twitch(plumacast::test_support::TlsPlatforms& p, const std::string& user_fixture,
                  const std::string& playlist_fixture) {
  const std::string user = linkscout::testing::fixture(user_fixture),
                    token = linkscout::testing::fixture("twitch/access_token.json");
  p.route("gql.twitch.tv/gql", [user, token](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"errors": [{"message": "service error"}]})", "application/json");
    if (req.get_header_value("Client-ID") != "kimne78kx3ncx6brgo4mv6wki5h1ko") {
      res.status = 400;
      res.set_content(linkscout::testing::fixture("twitch/client_id_missing.json"),
                      "application/json");
      return;
    }
    auto body = plumacast::base::json::parse(req.body);
    if (!body || !body->is_object()) return;
    const Value& vars = (*body)["variables"];
    if (!vars.is_object() || vars.value("login", "") != "nightowl") return;
    if (body->value("operationName", "") == "PlaybackAccessToken") {
      if (!firefox_agent(req)) {
        res.set_content(R"({"errors": [{"message": "server error"}]})", "application/json");
        return;
      }
      const Value& hash = (*body)["extensions"]["persistedQuery"]["sha256Hash"];
      if (hash == "ed230aa1e33e07eebb8928504583da78a5173989fadfb1ac94be06a04f3cdbe9" &&
          vars.value("isLive", false) && vars.value("playerType", "") == "embed") {
        res.set_content(token, "application/json");
      }
      return;
    }
    const std::string query = body->value("query", "");
    if (query.find("$login") != std::string::npos && query.find("nightowl") == std::string::npos) {
      res.set_content(user, "application/json");
    }
  });
  const auto access = plumacast::base::json::parse(token);
  const std::string sig = (*access)["data"]["streamPlaybackAccessToken"]["signature"];
  const std::string value = (*access)["data"]["streamPlaybackAccessToken"]["value"];
  const std::string playlist = linkscout::testing::fixture(playlist_fixture);
  p.route("usher.ttvnw.net/api/v2/channel/hls/nightowl.m3u8", [=](const httplib::Request& req,
                                                                  httplib::Response& res) {
    if (req.get_param_value("sig") != sig || req.get_param_value("token") != value ||
        req.get_param_value("allow_source") != "true") {
      res.status = 403;
      res.set_content(R"([{"error": "No valid token", "type": "error"}])", "application/json");
      return;
    }
    res.set_content(playlist, "application/vnd.apple.mpegurl");
  });
}

TEST(Twitch, LiveChannelTakesItsVariantsFromTheSignedPlaylist) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string base = "https://video-weaver.fra05.hls.ttvnw.net/v1/playlist/";
  struct Case {
    std::string playlist, quality, label, file;
  };
  const std::vector<Case> cases = {
      {"twitch/master.m3u8", "OD", "1080p60 (source)", "source.m3u8"},
      {"twitch/master.m3u8", "UHD", "720p60", "720p60.m3u8"},
      {"twitch/master.m3u8", "SD", "480p", "480p30.m3u8"},
      // The v2 playlist: named by IVS-NAME, the source listed last, no audio.
      {"twitch/master_v2.m3u8", "OD", "1080p60", "source.m3u8"},
      {"twitch/master_v2.m3u8", "UHD", "720p60", "720p60.m3u8"},
      {"twitch/master_v2.m3u8", "LD", "480p", "480p30.m3u8"}};
  for (const auto& c : cases) {
    serve_twitch(p, "twitch/gql_live.json", c.playlist);
    for (const std::string address :
         {"https://www.twitch.tv/NightOwl", "https://player.twitch.tv/?channel=nightowl"}) {
      const auto r = linkscout::testing::run_program(p, {"twitch", address, c.quality, "1"});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.doc["quality"], c.label) << c.playlist << " " << c.quality;
      EXPECT_EQ(r.doc["flv_url"], "");
      EXPECT_EQ(r.doc["m3u8_url"], base + c.file) << c.playlist << " " << c.quality;
      EXPECT_EQ(r.doc["record_url"], base + c.file);
      EXPECT_EQ(r.doc["backup_urls"], Value::array());
      EXPECT_EQ(r.doc["anchor_name"], "NightOwl夜猫");
      EXPECT_EQ(r.doc["live_url"], "https://www.twitch.tv/nightowl");
      EXPECT_EQ(r.doc["live_session_id"], "twitch:41000000000123");
      linkscout::testing::expect_program_keeps(r, "twitch");
      EXPECT_EQ(r.doc["avatar"], "https://static-cdn.jtvnw.net/user/nightowl-300x300.png");
    }
  }
  const auto log = p.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].host, "usher.ttvnw.net");
  // The user query goes out as a plain call, the token and the playlist as
  // the embedded player asks for them.
  for (const auto& req : log) {
    const bool player =
        req.host == "usher.ttvnw.net" || req.body.find("PlaybackAccessToken") != std::string::npos;
    EXPECT_EQ(req.header("Referer"), player ? "https://player.twitch.tv" : "") << req.body;
    EXPECT_EQ(req.header("Origin"), player ? "https://player.twitch.tv" : "") << req.body;
  }
}

TEST(Twitch, TokenRefusalsAsTwitchWordsThem) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  // The live web player's answer without a client-integrity token, which
  // only Twitch's script in a browser makes, is a security check; other
  // token errors stay unreadable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"errors": [{"message": "failed integrity check"}]})", "平台要求安全验证"},
      {R"({"error": "Unauthorized", "status": 401, "message": "integrity token is invalid"})",
       "平台要求安全验证"},
      {R"({"errors": [{"message": "server error"}]})", "平台返回的数据无法识别"}};
  for (const auto& [reply, message] : cases) {
    serve_twitch(p, "twitch/gql_live.json", "twitch/master.m3u8");
    p.route("gql.twitch.tv/gql", [reply](const httplib::Request& req, httplib::Response& res) {
      const bool token = req.body.find("PlaybackAccessToken") != std::string::npos;
      res.set_content(token ? reply : fixture("twitch/gql_live.json"), "application/json");
    });
    const auto r = run_program(p, {"twitch", "https://www.twitch.tv/nightowl"});
    EXPECT_EQ(r.status, 1) << reply;
    EXPECT_EQ(r.doc["message"], message) << reply;
  }
}

TEST(Twitch, OfflineUnknownAndErrorReplies) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"twitch/gql_offline.json", 0, ""},
      {"twitch/gql_unknown.json", 1, "直播间不存在"},
      {"twitch/gql_errors.json", 1, "平台返回的数据无法识别"}};
  for (const auto& [name, exit, message] : cases) {
    serve_twitch(p, name, "twitch/master.m3u8");
    const auto r = linkscout::testing::run_program(p, {"twitch", "https://www.twitch.tv/nightowl"});
    EXPECT_EQ(r.status, exit) << name;
    if (message.empty()) {
      EXPECT_EQ(r.doc["is_live"], false);
      EXPECT_EQ(r.doc["m3u8_url"], "");
    } else {
      EXPECT_EQ(r.doc["message"], message);
      EXPECT_EQ(keys(r.doc), (std::vector<std::string>{"is_live", "message"}));
    }
  }
  // A live channel without a playback token, or whose playlist is refused,
  // fails as the platform's answer.
  serve_twitch(p, "twitch/gql_live.json", "twitch/master.m3u8");
  p.route("gql.twitch.tv/gql", [](const httplib::Request& req, httplib::Response& res) {
    const bool token = req.body.find("PlaybackAccessToken") != std::string::npos;
    res.set_content(linkscout::testing::fixture(token ? "twitch/access_token_none.json"
                                                      : "twitch/gql_live.json"),
                    "application/json");
  });
  auto r = linkscout::testing::run_program(p, {"twitch", "https://www.twitch.tv/nightowl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.doc["message"], "平台返回的数据无法识别");
  p.answer("usher.ttvnw.net/api/v2/channel/hls/nightowl.m3u8", "denied", 403, "text/plain");
  p.route("gql.twitch.tv/gql", [](const httplib::Request& req, httplib::Response& res) {
    const bool token = req.body.find("PlaybackAccessToken") != std::string::npos;
    res.set_content(
        linkscout::testing::fixture(token ? "twitch/access_token.json" : "twitch/gql_live.json"),
        "application/json");
  });
  r = linkscout::testing::run_program(p, {"twitch", "https://www.twitch.tv/nightowl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.doc["message"], "平台拒绝访问（HTTP 403）");
}

// Weibo as it treats visitors: the room call without the visitor cookies is
// sent to passport.weibo.com; the visitor id comes from genvisitor (posted
// with its callback and browser print), the cookies from the incarnate call
// of that id, both with the passport address as Referer.
const std::string kWeiboCookies[] = {"SUB=_2AkMfixtureVisitorSub",
                                     "SUBP=0033WrSXqPxfM72-Ws9jqgMF55529P9D9Wfixture"};

void serve_weibo(plumacast::test_support::TlsPlatforms& p, const std::string& room_reply) {
  p.route("weibo.com/l/!/2/wblive/room/show_pc_live.json",
          [room_reply](const httplib::Request& req, httplib::Response& res) {
            const std::string cookie = req.get_header_value("Cookie");
            if (cookie.find(kWeiboCookies[0]) == std::string::npos ||
                cookie.find(kWeiboCookies[1]) == std::string::npos) {
              res.set_redirect(
                  "https://passport.weibo.com/visitor/"
                  "visitor?entry=miniblog&a=enter&url=https%3A%2F%2Fweibo.com%2F&domain=weibo.com",
                  302);
              return;
            }
            res.set_content(room_reply, "application/json");
          });
  const auto from_passport = [](const httplib::Request& req) {
    return req.get_header_value("Referer").starts_with(
        "https://passport.weibo.com/visitor/visitor?");
  };
  p.route("passport.weibo.com/visitor/genvisitor",
          [from_passport](const httplib::Request& req, httplib::Response& res) {
            auto print = plumacast::base::json::parse(req.get_param_value("fp"));
            if (req.method != "POST" || req.get_param_value("cb") != "gen_callback" || !print ||
                !print->is_object() || !print->contains("browser") || !from_passport(req)) {
              res.set_content(R"(gen_callback({"retcode":50110001,"msg":"invalid"}))",
                              "application/javascript");
              return;
            }
            res.set_content(linkscout::testing::fixture("weibo/genvisitor.jsonp"),
                            "application/javascript");
          });
  p.route("passport.weibo.com/visitor/visitor", [from_passport](const httplib::Request& req,
                                                                httplib::Response& res) {
    if (req.get_param_value("a") == "enter") {
      res.set_content(linkscout::testing::fixture("weibo/visitor_enter.html"), "text/html");
      return;
    }
    if (req.get_param_value("a") != "incarnate" ||
        req.get_param_value("t") != "Fixture+Tid/0123456789abcdefghijklmnop=" ||
        req.get_param_value("w") != "3" || req.get_param_value("c") != "095" ||
        req.get_param_value("cb") != "cross_domain" || !from_passport(req)) {
      res.set_content(R"(cross_domain({"retcode":50111002,"msg":"invalid"}))",
                      "application/javascript");
      return;
    }
    res.set_header("Set-Cookie", kWeiboCookies[0] +
                                     "; expires=Thu, 01-Jan-2037 00:00:00 GMT; "
                                     "path=/; domain=.weibo.com; secure; httponly");
    res.set_header("Set-Cookie", kWeiboCookies[1] +
                                     "; expires=Thu, 01-Jan-2037 00:00:00 GMT; "
                                     "path=/; domain=.weibo.com");
    res.set_content(linkscout::testing::fixture("weibo/incarnate.jsonp"), "application/javascript");
  });
}

TEST(Weibo, LiveRoomKeepsOnlyStreamSchemesAndEndedRoomsAreOffline) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string address = "https://weibo.com/l/wblive/p/show/1022:5001";
  serve_weibo(p, linkscout::testing::fixture("weibo/live.json"));
  const auto r = linkscout::testing::run_program(p, {"weibo", address});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.doc["flv_url"], "http://live.video.weibocdn.com/5001_origin.flv?auth=x");
  EXPECT_EQ(r.doc["m3u8_url"], "");  // a javascript: address is no stream
  EXPECT_EQ(r.doc["anchor_name"], "茶会主理人");
  EXPECT_EQ(r.doc["account_id"], "6000000001");
  EXPECT_EQ(r.doc["avatar"], "https://tvax1.sinaimg.cn/crop.0.0.180.180/avatar.jpg");
  EXPECT_EQ(r.doc["live_session_id"], "weibo:1022:5001");
  linkscout::testing::expect_program_keeps(r, "weibo");
  // The room call, sent to the passport, the visitor steps, the call again.
  const auto log = p.log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].query, "live_id=1022:5001");
  EXPECT_EQ(log[1].host, "passport.weibo.com");
  EXPECT_EQ(log[2].path, "/visitor/genvisitor");
  EXPECT_EQ(log[3].path, "/visitor/visitor");
  EXPECT_EQ(log[4].query, "live_id=1022:5001");

  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"weibo/ended.json", 0, ""},
      {"weibo/unknown.json", 1, "直播间不存在"},
      {"weibo/odd_status.json", 1, "平台返回的数据无法识别"}};
  for (const auto& [name, exit, message] : cases) {
    serve_weibo(p, linkscout::testing::fixture(name));
    const auto o = linkscout::testing::run_program(p, {"weibo", address});
    EXPECT_EQ(o.status, exit) << name;
    if (message.empty()) {
      EXPECT_EQ(o.doc["is_live"], false);
    } else {
      EXPECT_EQ(o.doc["message"], message);
    }
  }
  // Only lines on local hosts: the room is answered not live, and why.
  std::string local = linkscout::testing::fixture("weibo/live.json");
  local.replace(local.find("http://live.video.weibocdn.com"), 30, "http://0x7f.1:8080");
  local.replace(local.find("javascript:alert(1)"), 19, "http://[::ffff:10.0.0.1]/a.m3u8");
  serve_weibo(p, local);
  const auto refused = linkscout::testing::run_program(p, {"weibo", address});
  EXPECT_EQ(refused.status, 0) << refused.out;
  EXPECT_EQ(refused.doc["is_live"], false);
  EXPECT_EQ(refused.doc["message"], "直播源地址指向本机或局域网，已拒绝使用");
  EXPECT_FALSE(refused.doc.contains("flv_url")) << refused.out;

  // A visitor step that gives no id or no cookies.
  serve_weibo(p, linkscout::testing::fixture("weibo/live.json"));
  p.answer("passport.weibo.com/visitor/genvisitor", R"(gen_callback({"retcode":50110001}))", 200,
           "application/javascript");
  EXPECT_EQ(run_program(p, {"weibo", address}).doc["message"], "平台返回的数据无法识别");
  serve_weibo(p, linkscout::testing::fixture("weibo/live.json"));
  p.answer("passport.weibo.com/visitor/visitor",
           linkscout::testing::fixture("weibo/incarnate.jsonp"), 200, "application/javascript");
  EXPECT_EQ(run_program(p, {"weibo", address}).doc["message"], "平台返回的数据无法识别");

  const auto bad = linkscout::testing::run_program(p, {"weibo", "https://weibo.com/u/123"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.doc["message"].get<std::string>().find("失败"), std::string::npos);
}

TEST(Zhihu, QualitiesOverThreeVariantsAndTheTheatersWord) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string api = "api.zhihu.com/theaters/1500000000000000001";
  const std::string address = "https://www.zhihu.com/theater/1500000000000000001";
  p.answer(api, linkscout::testing::fixture("zhihu/live.json"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"OD", "fhd"}, {"UHD", "hd"}, {"HD", "sd"}, {"SD", "sd"}, {"LD", "sd"}};
  for (const auto& [quality, level] : cases) {
    const auto r = linkscout::testing::run_program(p, {"zhihu", address, quality, "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.doc["flv_url"], "https://pull-flv.zhihu.com/live/" + level + ".flv") << quality;
    EXPECT_EQ(r.doc["m3u8_url"], "https://pull-hls.zhihu.com/live/" + level + ".m3u8");
    EXPECT_EQ(r.doc["backup_urls"], Value::array());
    EXPECT_EQ(r.doc["live_session_id"], "zhihu:1500000000000000777");
    linkscout::testing::expect_program_keeps(r, "zhihu");
    EXPECT_EQ(r.doc["anchor_name"], "书虫老李");
    EXPECT_EQ(r.doc["avatar"], "https://picx.zhimg.com/v2-avatar_l.jpg");
  }
  const std::vector<std::tuple<std::string, int, std::string>> others = {
      {"zhihu/ended.json", 0, ""},
      {"zhihu/unknown.json", 1, "直播间不存在"},
      {"zhihu/no_status.json", 1, "平台返回的数据无法识别"}};
  for (const auto& [name, exit, message] : others) {
    p.answer(api, linkscout::testing::fixture(name));
    const auto o = linkscout::testing::run_program(p, {"zhihu", address});
    EXPECT_EQ(o.status, exit) << name;
    if (message.empty()) {
      EXPECT_EQ(o.doc["is_live"], false);
      EXPECT_EQ(o.doc["record_url"], "");
    } else {
      EXPECT_EQ(o.doc["message"], message);
    }
  }
}

TEST(Yy, LiveChannelPostsForItsLinesInTheRepliesOrder) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  const std::string info = "www.yy.com/api/liveInfoDetail/54321/54321/0";
  p.answer(info, linkscout::testing::fixture("yy/info_live.json"));
  p.answer("stream-manager.yy.com/v3/channel/streams",
           linkscout::testing::fixture("yy/streams.json"));
  const auto r =
      linkscout::testing::run_program(p, {"yy", "https://www.yy.com/54321/54321", "HD", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.doc["flv_url"], "https://hw.flv.yy.com/live/deer_od.flv?sign=2");
  EXPECT_EQ(r.doc["backup_urls"], Value::array({"https://al.flv.yy.com/live/deer_od.flv?sign=1"}));
  EXPECT_EQ(r.doc["live_session_id"], "yy:9911223344556677889");
  linkscout::testing::expect_program_keeps(r, "yy");
  EXPECT_EQ(r.doc["account_id"], "2300000001");
  EXPECT_EQ(r.doc["avatar"], "https://image.yy.com/avatar/deer.jpg");
  bool posted = false;
  for (const auto& req : p.log()) {
    if (req.host != "stream-manager.yy.com") continue;
    posted = true;
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.query, "uid=0&cid=54321&sid=54321&appid=0");
    EXPECT_TRUE(plumacast::base::json::parse(req.body)) << req.body;
  }
  EXPECT_TRUE(posted);

  p.answer(info, linkscout::testing::fixture("yy/info_offline.json"));
  const auto off = linkscout::testing::run_program(p, {"yy", "https://www.yy.com/54321"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.doc["is_live"], false);
  p.answer(info, linkscout::testing::fixture("yy/info_unknown.json"));
  const auto unknown = linkscout::testing::run_program(p, {"yy", "https://www.yy.com/54321"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.doc["message"], "直播间不存在");
}

// The mtop H5 service as it answers the live page: a call without the page
// token (or with one it did not issue) is refused with a token error that
// sets a fresh _m_h5_tk and _m_h5_tk_enc; a call with the token must carry
// the app key, a time stamp and the md5 signature of token, time, key and
// data, else it is an illegal access. Only then is `detail` served.
constexpr std::string_view kTaobaoToken = "5f3c1d2e4a6b8c9d0e1f2a3b4c5d6e7f";
void serve_taobao(plumacast::test_support::TlsPlatforms& p, const std::string& detail) {
  const std::string body = linkscout::testing::fixture(detail);
  p.route(
      "h5api.m.taobao.com/h5/mtop.mediaplatform.live.livedetail/4.0/",
      [body](const httplib::Request& req, httplib::Response& res) {
        const std::string data = req.get_param_value("data"), t = req.get_param_value("t");
        if (req.get_param_value("appKey") != "12574478" || data != R"({"liveId":"480000000001"})" ||
            req.get_param_value("api") != "mtop.mediaplatform.live.livedetail" ||
            req.get_param_value("v") != "4.0" || t.empty() ||
            t.find_first_not_of("0123456789") != std::string::npos) {
          res.set_content(linkscout::testing::fixture("taobao/illegal_access.json"),
                          "application/json");
          return;
        }
        const std::string cookie = req.get_header_value("Cookie");
        const std::string issued = std::string(kTaobaoToken) + "_1766000000000";
        const bool has_token = cookie.find("_m_h5_tk=" + issued) != std::string::npos &&
                               cookie.find("_m_h5_tk_enc=9072bda9cfad6149") != std::string::npos;
        if (!has_token) {
          const bool stale = cookie.find("_m_h5_tk=") != std::string::npos;
          res.set_header("Set-Cookie",
                         "_m_h5_tk=" + issued + "; Path=/; Domain=.taobao.com; Max-Age=5400");
          res.set_header("Set-Cookie",
                         "_m_h5_tk_enc=9072bda9cfad6149; Path=/; Domain=.taobao.com; "
                         "Max-Age=5400; HttpOnly");
          res.set_content(linkscout::testing::fixture(stale ? "taobao/token_expired.json"
                                                            : "taobao/token_empty.json"),
                          "application/json");
          return;
        }
        const std::string sign = plumacast::resolve::text::md5_hex(std::string(kTaobaoToken) + "&" +
                                                                   t + "&12574478&" + data);
        res.set_content(req.get_param_value("sign") == sign
                            ? body
                            : linkscout::testing::fixture("taobao/illegal_access.json"),
                        "application/json");
      });
}

TEST(Taobao, SignedCallAfterThePageTokenAndRankedDefinitions) {
  plumacast::test_support::TlsPlatforms p(kHosts);
  ASSERT_TRUE(p.ok());
  serve_taobao(p, "taobao/live.json");
  const std::string address = "https://tbzb.taobao.com/live?liveId=480000000001&spm=a";
  const std::string token =
      "_m_h5_tk=" + std::string(kTaobaoToken) + "_1766000000000; _m_h5_tk_enc=9072bda9cfad6149";
  // The user's cookies: none, some without a page token, a stale token.
  struct Case {
    std::optional<std::string> cookies;
    std::string first, then;  // the Cookie headers of the first and later calls
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", token},
      {" cookie2=SECRETCOOKIE; _tb_token_=t1 ", "cookie2=SECRETCOOKIE; _tb_token_=t1",
       "cookie2=SECRETCOOKIE; _tb_token_=t1; " + token},
      {"_m_h5_tk=0ld_1; cookie2=SECRETCOOKIE", "_m_h5_tk=0ld_1; cookie2=SECRETCOOKIE",
       "_m_h5_tk=" + std::string(kTaobaoToken) +
           "_1766000000000; cookie2=SECRETCOOKIE; _m_h5_tk_enc=9072bda9cfad6149"}};
  for (const auto& c : cases) {
    const std::size_t before = p.log().size();
    std::vector<std::pair<std::string, std::string>> env;
    if (c.cookies) env.emplace_back("KOVRA_TAOBAO_COOKIES", *c.cookies);
    const auto r = linkscout::testing::run_program(p, {"taobao", address, "OD", "1"}, env);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.doc["flv_url"], "https://livecb.alicdn.com/mediaplatform/ud.flv?auth_key=1");
    EXPECT_EQ(r.doc["m3u8_url"], "https://livecb.alicdn.com/mediaplatform/ud.m3u8?auth_key=1");
    EXPECT_EQ(r.doc["anchor_name"], "好物小店");
    EXPECT_EQ(r.doc["avatar"], "https://img.alicdn.com/shop/head.png");
    EXPECT_EQ(r.doc["live_session_id"], "taobao:480000000001");
    linkscout::testing::expect_program_keeps(r, "taobao");
    EXPECT_EQ(r.out.find("SECRETCOOKIE"), std::string::npos);
    // The token call, the signed call, the profile pass's raw fetch with the
    // token kept.
    const auto log = p.log();
    ASSERT_EQ(log.size() - before, 3u) << r.out;
    EXPECT_EQ(log[before].header("Cookie"), c.first);
    EXPECT_EQ(log[before + 1].header("Cookie"), c.then);
    EXPECT_EQ(log[before + 2].header("Cookie"), c.then);
    // Every call goes out as the live page's own.
    for (std::size_t i = before; i < log.size(); ++i) {
      EXPECT_EQ(log[i].header("Origin"), "https://tbzb.taobao.com");
      EXPECT_EQ(log[i].header("Referer"), "https://tbzb.taobao.com/live?liveId=480000000001");
      EXPECT_EQ(log[i].header("Accept"), "application/json");
    }
  }
  // The entries ranked by definition (ud, hd, then md by newDefinition),
  // whatever their order in the reply.
  const std::vector<std::pair<std::string, std::string>> qualities = {
      {"UHD", "hd"}, {"HD", "md"}, {"LD", "md"}};
  for (const auto& [quality, file] : qualities) {
    const auto r = linkscout::testing::run_program(p, {"taobao", address, quality});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.doc["flv_url"],
              "https://livecb.alicdn.com/mediaplatform/" + file + ".flv?auth_key=1")
        << quality;
    EXPECT_EQ(r.doc["quality"], file) << quality;
  }

  const std::vector<std::tuple<std::string, int, std::string>> others = {
      {"taobao/validate.json", 1, "平台要求安全验证"},
      {"taobao/session.json", 1, "平台需要登录"},
      {"taobao/illegal_access.json", 1, "平台返回的数据无法识别"},
      {"taobao/offline.json", 0, ""}};
  for (const auto& [name, exit, message] : others) {
    serve_taobao(p, name);
    const auto w = linkscout::testing::run_program(p, {"taobao", address});
    EXPECT_EQ(w.status, exit) << name << w.out;
    if (message.empty()) {
      EXPECT_EQ(w.doc["is_live"], false) << w.out;
    } else {
      EXPECT_EQ(w.doc["message"], message) << name;
    }
  }
  // A service that keeps refusing the token: each of the three attempts
  // makes the token call and one signed call, never a third.
  p.route("h5api.m.taobao.com/h5/mtop.mediaplatform.live.livedetail/4.0/",
          [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "_m_h5_tk=abc_1; Path=/");
            res.set_header("Set-Cookie", "_m_h5_tk_enc=def; Path=/");
            res.set_content(linkscout::testing::fixture("taobao/token_expired.json"),
                            "application/json");
          });
  const std::size_t before = p.log().size();
  const auto refused = linkscout::testing::run_program(p, {"taobao", address});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.doc["message"], "平台需要登录");
  EXPECT_EQ(p.log().size() - before, 6u);
}

}  // namespace
}  // namespace linkscout
