// The Bilibili check against a loopback TLS server answering for the live
// API, the live site and the short-link host.

#include "plumacast/sites/bilibili_resolver.hpp"

#include <gtest/gtest.h>

#include "../../support/connect_proxy.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/sites/site_checks.hpp"

namespace plumacast::sites {
namespace {

using test_support::TlsPlatforms;

const std::string kApi = "api.live.bilibili.com";

model::Room room(std::string source) {
  model::Room r;
  r.id = "b1";
  r.source = std::move(source);
  return r;
}

class Bilibili : public ::testing::Test {
 protected:
  Bilibili() : hosts_({kApi, "live.bilibili.com", "b23.tv"}) {
    resolve::net::test_hooks::set_transport({hosts_.connect_to(), hosts_.ca_file()});
  }
  ~Bilibili() override { resolve::net::test_hooks::set_transport({}); }

  void SetUp() override { ASSERT_TRUE(hosts_.ok()); }

  void init(std::string data) {
    hosts_.answer(kApi + "/room/v1/Room/room_init", R"({"code":0,"data":)" + data + "}");
  }
  void info(std::string body) { hosts_.answer(kApi + "/room/v1/Room/get_info", std::move(body)); }
  void anchor(std::string body, int status = 200) {
    hosts_.answer(kApi + "/live_user/v1/UserInfo/get_anchor_in_room", std::move(body), status);
  }
  void play(std::string body) {
    hosts_.answer(kApi + "/xlive/web-room/v2/index/getRoomPlayInfo", std::move(body));
  }
  void live_room() {
    init(R"({"room_id":5050,"live_status":1})");
    info(R"({"data":{"title":"晚间直播","user_cover":"https://i0.hdslb.com/c.jpg"}})");
    anchor(R"({"data":{"info":{"face":"https://i0.hdslb.com/f.jpg"}}})");
    play(R"({"data":{"playurl_info":{"playurl":{"stream":[
      {"protocol_name":"http_hls","format":[{"format_name":"ts","codec":[
        {"codec_name":"avc","base_url":"/ts/avc.m3u8","url_info":[{"host":"https://c1.example","extra":"?a=1"}]}]}]},
      {"protocol_name":"http_stream","format":[{"format_name":"flv","codec":[
        {"codec_name":"hevc","base_url":"/flv/hevc.flv","url_info":[{"host":"https://c1.example","extra":"?b=1"}]},
        {"codec_name":"avc","base_url":"/flv/avc.flv","url_info":[
          {"host":"https://c1.example","extra":"?c=1"},
          {"host":"https://c1.example","extra":"?c=1"},
          {"host":"","extra":"?skip"},
          {"host":"https://c2.example"}]}]}]}]}}}})");
  }
  std::vector<test_support::LoggedRequest> log() { return hosts_.log(); }

  TlsPlatforms hosts_;
};

TEST_F(Bilibili, LiveRoomRanksCandidatesAndAsksFourPathsInOrder) {
  live_room();
  auto r = resolve_bilibili(room("https://live.bilibili.com/h5/777?from=search&seid=123"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->platform, "bilibili");
  // 170 (two equal neighbours give one), 170 without extra, 120, then 50.
  EXPECT_EQ(r->stream_url, "https://c1.example/flv/avc.flv?c=1");
  EXPECT_EQ(r->backup_urls, (std::vector<std::string>{"https://c2.example/flv/avc.flv",
                                                      "https://c1.example/flv/hevc.flv?b=1",
                                                      "https://c1.example/ts/avc.m3u8?a=1"}));
  EXPECT_EQ(r->live_page_url, "https://live.bilibili.com/5050");
  EXPECT_EQ(r->account_id, "5050");
  EXPECT_EQ(r->room_name, "晚间直播");
  EXPECT_EQ(r->avatar_url, "https://i0.hdslb.com/f.jpg");
  EXPECT_EQ(r->cover_url, "https://i0.hdslb.com/c.jpg");
  EXPECT_EQ(r->message, "直播中");
  EXPECT_FALSE(r->needs_verification);

  const auto requests = log();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/room/v1/Room/room_init");
  EXPECT_EQ(requests[0].query, "id=777");
  EXPECT_EQ(requests[1].path, "/room/v1/Room/get_info");
  EXPECT_EQ(requests[1].query, "room_id=5050");
  EXPECT_EQ(requests[2].path, "/live_user/v1/UserInfo/get_anchor_in_room");
  EXPECT_EQ(requests[2].query, "roomid=5050");
  EXPECT_EQ(requests[3].path, "/xlive/web-room/v2/index/getRoomPlayInfo");
  EXPECT_EQ(
      requests[3].query,
      "room_id=5050&protocol=0%2C1&format=0%2C1%2C2&codec=0%2C1&qn=10000&platform=web&ptype=8");
  for (const auto& q : requests) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.header("Cookie"), "");
  }
}

TEST_F(Bilibili, AnchorFailureStillGivesFullResult) {
  live_room();
  anchor("oops", 500);
  auto r = resolve_bilibili(room("live.bilibili.com/5050"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->avatar_url, "");
  EXPECT_EQ(r->room_name, "晚间直播");
}

TEST_F(Bilibili, RoomStateAndInfoRules) {
  struct Case {
    std::string init_data;
    std::string info_body;
    bool ok;
    std::string message_or_error;
    std::string name;
    std::string cover;
  };
  const Case cases[] = {
      {R"({"room_id":5050,"live_status":2})", R"({"data":{"title":""}})", true, "未开播", "", ""},
      {R"({"room_id":"5050","live_status":0})", R"({"data":{}})", true, "未开播", "B站直播", ""},
      {R"({"live_status":0})",
       R"({"data":{"title":7,"user_cover":null,"keyframe":"https://k.example/k.jpg"}})", true,
       "未开播", "B站直播", ""},
      {R"({"live_status":0})", R"({"data":{"keyframe":"https://k.example/k.jpg"}})", true, "未开播",
       "B站直播", "https://k.example/k.jpg"},
      {R"({"live_status":0})", "not json", true, "未开播", "B站直播", ""},
      {R"({"room_id":1,"live_status":"1"})", "{}", false, "B 站未返回可靠的开播状态，请重新检测",
       "", ""},
      {R"({"room_id":1,"live_status":1.5})", "{}", false, "B 站未返回可靠的开播状态，请重新检测",
       "", ""},
  };
  for (const auto& c : cases) {
    init(c.init_data);
    info(c.info_body);
    anchor("{}");
    auto r = resolve_bilibili(room("https://live.bilibili.com/5050"), {});
    ASSERT_EQ(r.has_value(), c.ok) << c.init_data;
    if (!c.ok) {
      EXPECT_EQ(r.error().message, c.message_or_error);
      continue;
    }
    EXPECT_FALSE(r->live);
    EXPECT_EQ(r->message, c.message_or_error);
    EXPECT_EQ(r->room_name, c.name) << c.init_data << c.info_body;
    EXPECT_EQ(r->cover_url, c.cover) << c.info_body;
    EXPECT_EQ(r->stream_url, "");
    EXPECT_EQ(r->account_id, "");
    EXPECT_EQ(r->live_page_url, "");
  }
}

TEST_F(Bilibili, FailuresOfTheCalls) {
  hosts_.answer(kApi + "/room/v1/Room/room_init", R"({"code":0})");
  auto no_data = resolve_bilibili(room("https://live.bilibili.com/5050"), {});
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message, "B 站房间接口缺少 data");

  hosts_.answer(kApi + "/room/v1/Room/room_init", "busy", 429, "text/plain");
  auto limited = resolve_bilibili(room("https://live.bilibili.com/5050"), {});
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message.find("HTTP 429 Too Many Requests"), std::string::npos)
      << limited.error().message;

  // Over the reply cap counts as unreadable.
  hosts_.answer(kApi + "/room/v1/Room/room_init",
                R"({"data":{"live_status":1},"pad":")" + std::string(2 * 1024 * 1024, 'x') + "\"}");
  EXPECT_FALSE(resolve_bilibili(room("https://live.bilibili.com/5050"), {}));

  live_room();
  play(R"({"data":{"playurl_info":{"playurl":{"stream":[{"protocol_name":"http_stream",
        "format":[{"format_name":"flv","codec":[{"codec_name":"avc","base_url":"",
        "url_info":[{"host":"https://c1.example"}]}]}]}]}}}})");
  auto no_stream = resolve_bilibili(room("https://live.bilibili.com/5050"), {});
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().message, "B 站已开播，但未找到可录制的播放地址");
}

TEST_F(Bilibili, OnlyTheRoomPathNamesTheRoom) {
  live_room();
  for (const char* source :
       {"https://live.bilibili.com/?room=5050", "https://live.bilibili.com/p/5050",
        "https://www.bilibili.com/5050", "https://live.bilibili.com/123456789012345678901",
        "https://live.bilibili.com/99999999999999999999", "5050"}) {
    auto r = resolve_bilibili(room(source), {});
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().message, kBilibiliNoRoomText) << source;
  }
  EXPECT_TRUE(log().empty());
  auto blanc = resolve_bilibili(room("https://live.bilibili.com/blanc/42?spm=9"), {});
  ASSERT_TRUE(blanc);
  EXPECT_EQ(log().front().query, "id=42");
}

TEST_F(Bilibili, ShortLinkReachesTheRoomOfItsFinalAddress) {
  live_room();
  hosts_.route("b23.tv/AbCd", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://live.bilibili.com/31337?share_source=9&share_id=88");
  });
  hosts_.answer("live.bilibili.com/31337", "<html></html>", 200, "text/html");
  auto r = resolve_bilibili(room("https://b23.tv/AbCd"), {});
  ASSERT_TRUE(r) << r.error().message;
  const auto requests = log();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/room/v1/Room/room_init");
  EXPECT_EQ(requests[2].query, "id=31337");

  // A short link that ends elsewhere checks nothing.
  hosts_.route("b23.tv/Elsewhere", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://live.bilibili.com/?id=31337");
  });
  hosts_.answer("live.bilibili.com/", "<html></html>", 200, "text/html");
  const auto before = log().size();
  auto other = resolve_bilibili(room("b23.tv/Elsewhere"), {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kBilibiliNoRoomText);
  EXPECT_EQ(log().size(), before + 2);
}

TEST_F(Bilibili, ProxySettingCarriesEveryRequestAndStaysSecret) {
  live_room();
  test_support::ConnectProxy proxy({kApi}, hosts_.port());
  resolve::net::test_hooks::set_transport({{}, hosts_.ca_file()});
  model::Settings settings;
  settings.proxy = "\u3000http://u:s3cret@127.0.0.1:" + std::to_string(proxy.port()) + " ";
  auto r = resolve_bilibili(room("https://live.bilibili.com/5050"), settings);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  const auto tunnelled = proxy.log();
  EXPECT_EQ(std::count_if(tunnelled.begin(), tunnelled.end(),
                          [](const std::string& l) {
                            return l.find("CONNECT api.live.bilibili.com:443") != std::string::npos;
                          }),
            4)
      << ::testing::PrintToString(tunnelled);

  // A failure through the proxy does not quote it either.
  hosts_.answer(kApi + "/room/v1/Room/room_init", "", 503, "text/plain");
  auto failed = resolve_bilibili(room("https://live.bilibili.com/5050"), settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("s3cret"), std::string::npos);
  settings.proxy = "http://u:s3cret@[bad";
  auto bad = resolve_bilibili(room("https://live.bilibili.com/5050"), settings);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("s3cret"), std::string::npos) << bad.error().message;
}

class NoApp : public resolve::ResolveHost {
 public:
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

TEST_F(Bilibili, DispatcherRunsTheInstalledCheck) {
  live_room();
  NoApp app;
  sites::install_site_checks();
  auto r = resolve::resolve_live(app, room("https://live.bilibili.com/5050"), {});
  resolve::install_site_check("bilibili", nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->stream_url, "https://c1.example/flv/avc.flv?c=1");
  auto gone = resolve::resolve_live(app, room("https://live.bilibili.com/5050"), {});
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace plumacast::sites
