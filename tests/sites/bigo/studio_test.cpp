#include "plumacast/sites/bigo/studio.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace plumacast::sites::bigo {
namespace {

using json = nlohmann::json;

json live_reply() {
  return {{"code", 0},
          {"data",
           {{"siteId", "Room_1"},
            {"alive", "1"},
            {"nick_name", "主播小红"},
            {"hls_src", " https://hls.bigocdn.com/live/a.m3u8?t=1 "},
            {"cdn_src", "https://flv.bigocdn.com/live/a.flv"},
            {"sid", "998877"},
            {"avatar", "https://img.bigocdn.com/a.png"}}}};
}

std::variant<model::ResolveResult, BigoProbeOutcome> parse(const json& reply) {
  return parse_studio_info(reply.dump(), "Room_1");
}

BigoProbeOutcome outcome(const json& reply) {
  auto r = parse(reply);
  EXPECT_TRUE(std::holds_alternative<BigoProbeOutcome>(r)) << reply.dump();
  return std::holds_alternative<BigoProbeOutcome>(r) ? std::get<BigoProbeOutcome>(r)
                                                     : BigoProbeOutcome::invalid_link;
}

TEST(BigoStudio, LiveAndNotLiveReplies) {
  auto r = parse(live_reply());
  ASSERT_TRUE(std::holds_alternative<model::ResolveResult>(r));
  const auto& live = std::get<model::ResolveResult>(r);
  EXPECT_TRUE(live.live);
  EXPECT_EQ(live.platform, "bigo");
  EXPECT_EQ(live.stream_url, "https://hls.bigocdn.com/live/a.m3u8?t=1");
  EXPECT_EQ(live.backup_urls, std::vector<std::string>{"https://flv.bigocdn.com/live/a.flv"});
  EXPECT_EQ(live.live_session_id, "bigo:998877");
  EXPECT_EQ(live.live_page_url, "https://www.bigo.tv/Room_1");
  EXPECT_EQ(live.canonical_source, "https://www.bigo.tv/Room_1");
  EXPECT_EQ(live.account_id, "Room_1");
  EXPECT_EQ(live.room_name, "主播小红");
  EXPECT_EQ(live.avatar_url, "https://img.bigocdn.com/a.png");
  EXPECT_EQ(live.message, "BIGO已获取直播源");

  json off = live_reply();
  off["data"]["alive"] = 0;
  auto o = std::get<model::ResolveResult>(parse(off));
  EXPECT_FALSE(o.live);
  EXPECT_TRUE(o.stream_url.empty());
  EXPECT_TRUE(o.backup_urls.empty());
  EXPECT_TRUE(o.live_session_id.empty());
  EXPECT_EQ(o.message, "BIGO已确认主播未开播");

  // The link's letters in another case than the reply's name the same room.
  for (const char* typed : {"room_1", "ROOM_1"}) {
    auto same = parse_studio_info(live_reply().dump(), typed);
    ASSERT_TRUE(std::holds_alternative<model::ResolveResult>(same)) << typed;
    EXPECT_TRUE(std::get<model::ResolveResult>(same).live) << typed;
  }
  EXPECT_EQ(std::get<BigoProbeOutcome>(parse_studio_info(live_reply().dump(), "room_2")),
            BigoProbeOutcome::unconfirmed);

  json other = live_reply();
  other["data"]["siteId"] = "Other";
  other["data"]["clientBigoId"] = "Room_1";
  EXPECT_TRUE(std::holds_alternative<model::ResolveResult>(parse(other)));
  json numeric = live_reply();
  EXPECT_TRUE(std::holds_alternative<model::ResolveResult>(parse_studio_info(
      [&] {
        numeric["data"]["siteId"] = 42;
        return numeric.dump();
      }(),
      "42")));
  json plus = live_reply();
  plus["data"]["alive"] = "+1";
  EXPECT_TRUE(std::get<model::ResolveResult>(parse(plus)).live);
  json same = live_reply();
  same["data"]["cdn_src"] = same["data"]["hls_src"];
  EXPECT_TRUE(std::get<model::ResolveResult>(parse(same)).backup_urls.empty());
  json long_name = live_reply();
  long_name["data"]["nick_name"] = std::string(300 * 3, 'a');
  EXPECT_EQ(std::get<model::ResolveResult>(parse(long_name)).room_name.size(), 256u);
  json pass = live_reply();
  pass["data"]["passRoom"] = true;
  EXPECT_TRUE(std::get<model::ResolveResult>(parse(pass)).live);
}

TEST(BigoStudio, FailureCodes) {
  using O = BigoProbeOutcome;
  const auto with = [](const char* key, json value) {
    json r = live_reply();
    r["data"][key] = std::move(value);
    return r;
  };
  json login = with("needLogin", "1");
  login["data"]["siteId"] = "Other";
  EXPECT_EQ(outcome(login), O::login_required);
  EXPECT_EQ(outcome(with("alive", true)), O::unconfirmed);
  EXPECT_EQ(outcome(with("alive", 1.0)), O::unconfirmed);
  EXPECT_EQ(outcome(with("alive", 2)), O::unconfirmed);
  EXPECT_EQ(outcome(with("alive", "+")), O::unconfirmed);
  EXPECT_EQ(outcome(with("nick_name", "   ")), O::unconfirmed);
  // Another room, whatever the case of its letters.
  EXPECT_EQ(outcome(with("siteId", "room_2")), O::unconfirmed);
  json restricted = with("passRoom", 1);
  restricted["data"].erase("hls_src");
  restricted["data"].erase("cdn_src");
  EXPECT_EQ(outcome(restricted), O::restricted);
  json paid = with("isPaidShow", "true");
  paid["data"]["hls_src"] = "https://hls.bigocdn.com/a.mp4";
  paid["data"].erase("cdn_src");
  EXPECT_EQ(outcome(paid), O::restricted);
  paid["data"].erase("isPaidShow");
  EXPECT_EQ(outcome(paid), O::unconfirmed);  // live without a usable address
  json float_code = live_reply();
  float_code["code"] = 0.0;
  EXPECT_EQ(outcome(float_code), O::unconfirmed);
  EXPECT_EQ(outcome(json{{"code", 0}, {"data", "x"}}), O::unconfirmed);
  EXPECT_EQ(std::get<O>(parse_studio_info("", "Room_1")), O::unconfirmed);
  EXPECT_EQ(std::get<O>(parse_studio_info("{", "Room_1")), O::unconfirmed);
  EXPECT_EQ(std::get<O>(parse_studio_info(std::string(kMaxReplyBytes + 1, ' '), "Room_1")),
            O::unconfirmed);
}

TEST(BigoStudio, StreamAddresses) {
  for (const char* ok : {"https://a.bigocdn.com/x/A.M3U8", "http://a.bigocdn.com:80/x.flv?q=.mp4",
                         "https://100.128.0.1/x.flv"}) {
    EXPECT_TRUE(accept_stream_url(json(ok))) << ok;
  }
  for (const char* bad :
       {"https://a.bigocdn.com/x.mp4", "https://a.bigocdn.com:8080/x.flv",
        "https://u:p@a.bigocdn.com/x.flv", "https://cdn/x.flv", "https://localhost/x.flv",
        "https://cam.local/x.flv", "http://127.0.0.1/x.flv", "http://0x7f.1/a.flv",
        "http://[::1]/a.flv", "http://[::ffff:10.0.0.1]/a.flv", "http://192.168.1.10/a.flv",
        "rtmp://a.bigocdn.com/x.flv", ""}) {
    EXPECT_FALSE(accept_stream_url(json(bad))) << bad;
  }
  EXPECT_FALSE(accept_stream_url(json(5)));
  EXPECT_EQ(room_state_message(outcome_message(BigoProbeOutcome::rate_limited)), "暂时无法确认");
  EXPECT_EQ(room_state_message(outcome_message(BigoProbeOutcome::login_required)), "需要登录");
  EXPECT_EQ(room_state_message(outcome_message(BigoProbeOutcome::verification_required)),
            "需要验证");
  EXPECT_EQ(room_state_message(outcome_message(BigoProbeOutcome::restricted)), "观看受限");
  EXPECT_EQ(room_state_message(kInvalidLinkText), "请更换直播间链接");
  EXPECT_EQ(room_state_message("其他"), "暂时无法确认");
}

TEST(BigoAddress, RoomIdsFromLinks) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://www.bigo.tv/Room_1", "Room_1"},
      {"m.bigo.tv/Room_1", "Room_1"},
      {"https://bigo.tv/zh-TW/Room_1?x=1", "Room_1"},
      {"https://www.bigo.tv/sid/123?h=Room_1&amp;lang=en", "Room_1"},
      {"https://www.bigo.tv/sid/123?h=a&h=b", std::nullopt},
      {"https://www.bigo.tv/sid/123?H=a", std::nullopt},
      {"https://www.bigo.tv/EN/Room_1", std::nullopt},
      {"https://www.bigo.tv/show", std::nullopt},
      {"https://www.bigo.tv/PrivacyPolicy.html", std::nullopt},
      {"https://www.bigo.tv/a/b/c", std::nullopt},
      {"https://live.bigo.tv/Room_1", std::nullopt},
      {"https://u@www.bigo.tv/Room_1", std::nullopt},
      {"ftp://www.bigo.tv/Room_1", std::nullopt},
  };
  for (const auto& [link, id] : cases) EXPECT_EQ(resolve::bigo::room_id_from_url(link), id) << link;
}

TEST(BigoAddress, NavigationAndStudioRequests) {
  for (const char* ok :
       {"about:blank", "https://www.bigo.tv/Room_1", "https://bigo.tv/", "https://m.bigo.tv/x?y"}) {
    EXPECT_TRUE(sites::bigo::is_allowed_navigation(ok)) << ok;
  }
  for (const char* bad : {"http://www.bigo.tv/", "https://ta.bigo.tv/", "https://www.bigo.tv:444/",
                          "https://u:p@www.bigo.tv/", "https://evil.com/?www.bigo.tv",
                          "about:blank#x", "javascript:alert(1)"}) {
    EXPECT_FALSE(sites::bigo::is_allowed_navigation(bad)) << bad;
  }
  const std::string address = sites::bigo::studio_info_address();
  EXPECT_EQ(address.size(), 64u);
  using sites::bigo::is_studio_info_request;
  EXPECT_TRUE(is_studio_info_request(address, "POST", "siteId=Room_1&verify=", "Room_1"));
  EXPECT_TRUE(is_studio_info_request(address + "?a=1", "POST", "x=1&siteId=Room%5F1", "Room_1"));
  EXPECT_FALSE(is_studio_info_request(address, "GET", "siteId=Room_1", "Room_1"));
  EXPECT_FALSE(is_studio_info_request(address, "POST", "siteId=Room_1&siteId=b", "Room_1"));
  EXPECT_FALSE(is_studio_info_request(address, "POST", "site=Room_1", "Room_1"));
  EXPECT_FALSE(is_studio_info_request(address, "POST", "", "Room_1"));
  EXPECT_FALSE(is_studio_info_request(address, "POST", "siteId=Room_1&" + std::string(65536, 'x'),
                                      "Room_1"));
  EXPECT_FALSE(is_studio_info_request(address + "x", "POST", "siteId=Room_1", "Room_1"));
  EXPECT_FALSE(
      is_studio_info_request("http" + address.substr(5), "POST", "siteId=Room_1", "Room_1"));
}

TEST(BigoRecording, OptionsMapOnlyTheRealVideoStream) {
  model::Settings s;
  s.record_format = "mp4";
  s.proxy = "http://127.0.0.1:3128";
  auto args = ffmpeg_args("https://a.bigocdn.com/x.flv", "/tmp/out.mp4", s);
  ASSERT_TRUE(args);
  const auto at = [&](std::string_view opt) {
    auto it = std::find(args->begin(), args->end(), opt);
    return it == args->end() || it + 1 == args->end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(at("-referer"), "https://www.bigo.tv/");
  EXPECT_EQ(at("-rw_timeout"), "7500000");
  EXPECT_EQ(std::count(args->begin(), args->end(), "0:V:0"), 1);
  EXPECT_EQ(std::count(args->begin(), args->end(), "0:v?"), 0);
  EXPECT_EQ(std::count(args->begin(), args->end(), "-http_proxy"), 0);
  EXPECT_EQ(std::count(args->begin(), args->end(), "0:a?"), 1);
  EXPECT_EQ(recording_settings(s)->proxy, "http://127.0.0.1:3128");

  s.record_format = "mp3";
  auto mp3 = ffmpeg_args("https://a.bigocdn.com/x.flv", "/tmp/out.mp3", s);
  ASSERT_TRUE(mp3);
  EXPECT_EQ(std::count(mp3->begin(), mp3->end(), "0:V:0"), 0);
  EXPECT_EQ(std::count(mp3->begin(), mp3->end(), "0:a:0"), 1);

  s.proxy = "http://user:secret@127.0.0.1:3128";
  auto refused = ffmpeg_args("https://a.bigocdn.com/x.flv", "/tmp/out.mp4", s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "BIGO 请使用不含账号密码的 HTTP 代理地址");
}

}  // namespace
}  // namespace plumacast::sites::bigo
