// Taobao live-room addresses and the live-detail reply, as tables of the
// forms the site and pasted links take; the refused stream hosts against
// Python's ipaddress module as an outside judge.

#include "plumacast/resolve/taobao_web.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {
namespace {

const std::string kLive = "https://tbzb.taobao.com/live";

TEST(TaobaoLiveId, AddressForms) {
  struct Case {
    std::string address;
    std::optional<std::string> id;
  };
  const std::string digits30(30, '7');
  const Case cases[] = {
      {kLive + "/?id=12&liveId=12", "12"},
      {kLive + "?liveId=12&id=13", std::nullopt},
      {kLive + "?liveId=000", std::nullopt},
      {kLive + "?liveId=" + digits30, digits30},
      {kLive + "?liveId=" + digits30 + "7", std::nullopt},
      {"http://tbzb.taobao.com/live?liveId=12", std::nullopt},
      {"https://tbzb.taobao.com:8443/live?liveId=12", std::nullopt},
      {"  " + kLive + "///?liveId=0012&spm=a  ", "0012"},
      {kLive + "?liveId=12a", std::nullopt},
      {kLive + "?spm=1", std::nullopt},
      {"https://user@tbzb.taobao.com/live?liveId=12", std::nullopt},
      {"https://tbzb.taobao.com/live/x?liveId=12", std::nullopt},
      {"https://m.tbzb.taobao.com/live?liveId=12", std::nullopt},
      {kLive + "?liveId=%31%32", "12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve::taobao_web::parse_live_id(c.address), c.id) << c.address;
    const auto canonical = resolve::taobao_web::canonical_live_url(c.address);
    EXPECT_EQ(canonical.has_value(), c.id.has_value()) << c.address;
    if (c.id) {
      EXPECT_EQ(*canonical, "https://tbzb.taobao.com/live?liveId=" + *c.id);
      EXPECT_EQ(resolve::taobao_web::canonical_live_url(*canonical), canonical)
          << "canonical is a fixed point";
    }
  }
}

TEST(TaobaoJsonText, Forms) {
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json("12")), "12");
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json(12)), "12");
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json(0)), "0");
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json(-1)), std::nullopt);
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json(1.5)), std::nullopt);
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json(true)), std::nullopt);
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json(nullptr)), std::nullopt);
  EXPECT_EQ(resolve::taobao_web::json_text(resolve::taobao_web::Json::array({1})), std::nullopt);
  EXPECT_TRUE(resolve::taobao_web::json_text_differs("12", resolve::taobao_web::Json(nullptr)));
  EXPECT_TRUE(resolve::taobao_web::json_text_differs("12", resolve::taobao_web::Json(13)));
  EXPECT_FALSE(resolve::taobao_web::json_text_differs("12", resolve::taobao_web::Json(12)));
  EXPECT_EQ(resolve::taobao_web::json_live_id(resolve::taobao_web::Json::object()), std::nullopt);
  EXPECT_EQ(resolve::taobao_web::json_live_id(resolve::taobao_web::Json{{"liveId", 99}}), "99");
  EXPECT_EQ(resolve::taobao_web::account_name(resolve::taobao_web::Json{
                {"broadCaster", {{"accountName", "甲"}}}, {"accountNick", "乙"}}),
            "甲");
  EXPECT_EQ(resolve::taobao_web::account_name(resolve::taobao_web::Json{
                {"broadCaster", {{"accountName", 1}}}, {"accountNick", "乙"}}),
            "乙");
  EXPECT_EQ(resolve::taobao_web::account_name(resolve::taobao_web::Json{{"broadCaster", nullptr}}),
            std::nullopt);
  EXPECT_EQ(resolve::taobao_web::reduce_url_entry(resolve::taobao_web::Json(3)),
            resolve::taobao_web::Json::object());
  EXPECT_EQ(
      resolve::taobao_web::reduce_url_entry(resolve::taobao_web::Json{
          {"flvUrl", "a"}, {"hlsUrl", 1}, {"definition", std::string(16001, 'x')}, {"other", "b"}}),
      (resolve::taobao_web::Json{{"flvUrl", "a"}}));
}

std::string reply(const std::string& data, const std::string& ret = R"(["SUCCESS::调用成功"])") {
  return R"({"api":"mtop.roomstudio.live.detail.get","ret":)" + ret + R"(,"data":)" + data + "}";
}
const std::string kLiveData =
    R"({"liveId":"12","streamStatus":"1","broadCaster":{"accountName":"主播甲"},)"
    R"("liveUrlList":[{"flvUrl":"https://cdn.example/a.flv","hlsUrl":"https://cdn.example/a.m3u8","definition":"hd"}]})";

TEST(TaobaoDetailReply, BodyForms) {
  struct Case {
    std::string body;
    resolve::taobao_web::Decided<std::string> stream_status;
  };
  const std::string ok = reply(kLiveData);
  const auto parse = std::unexpected(FailureCategory::parse);
  const Case cases[] = {
      {ok, "1"},
      {"  \n" + ok + "\n", "1"},
      {"/**//**/cb.$_1(" + ok + ");", "1"},
      {"(" + ok + ")", "1"},
      {"/**/cb-x(" + ok + ");", parse},
      {"cb(" + ok, parse},
      {")cb(" + ok, parse},
      {"", parse},
      {"   ", parse},
      {"{", parse},
      {std::string("{\"ret\":[\"SUCCESS::\xff\"]}"), parse},
      {reply(kLiveData, R"("SUCCESS::x")"), parse},
      {R"({"data":{}})", parse},
      {reply("[]"), parse},
      {reply(R"({"liveId":"13","streamStatus":"0"})"), parse},
      {reply(R"({"liveId":12,"streamStatus":"0"})"), "0"},
      {reply(R"({"liveId":null,"streamStatus":"0"})"), parse},
      {reply(R"({"streamStatus":"0"})"), "0"},
      {reply(R"({"roomStatus":2,"streamStatus":"1"})"), "0"},
      {reply(R"({"roomStatus":"1","streamStatus":"1","trialBroadcast":true})"),
       std::unexpected(FailureCategory::no_stream)},
      {reply(R"({"streamStatus":"0","trialBroadcast":"true"})"),
       std::unexpected(FailureCategory::no_stream)},
      {reply(R"({"streamStatus":"0","trialBroadcast":"false"})"), "0"},
      {reply(R"({"roomStatus":"0","streamStatus":"1"})"), parse},
      {reply(R"({"roomStatus":"4"})"), parse},
      {reply(R"({"streamStatus":"2"})"), parse},
      {reply(R"({"streamStatus":"11"})"), parse},
      {reply(R"({})"), parse},
      {reply(R"({"roomStatus":1,"liveUrlList":[{"flvUrl":"https://cdn.example/a.flv"}]})"), "1"},
      // Live, but every address points into the user's own network.
      {reply(R"({"streamStatus":"1","liveUrlList":[{"flvUrl":"https://192.168.1.10/a.flv"},)"
             R"({"hlsUrl":"http://localhost/a.m3u8"}]})"),
       std::unexpected(FailureCategory::no_stream)},
      {reply(R"({"streamStatus":"1","liveUrlList":"x"})"),
       std::unexpected(FailureCategory::no_stream)},
      {std::string(resolve::taobao_web::kMaxReplyBytes + 1, ' '), parse},
  };
  for (const Case& c : cases) {
    const auto got = resolve::taobao_web::parse_detail_reply(c.body, "12");
    const std::string shown = c.body.substr(0, 120);
    ASSERT_EQ(got.has_value(), c.stream_status.has_value()) << shown;
    if (got) {
      EXPECT_EQ((*got)["streamStatus"], *c.stream_status) << shown;
      EXPECT_EQ((*got)["liveId"], "12") << shown;
    } else {
      EXPECT_EQ(got.error(), c.stream_status.error()) << shown;
    }
  }
}

TEST(TaobaoDetailReply, RetFormsTakeTheClassifiersCategory) {
  struct Case {
    std::string ret;
  };
  const Case cases[] = {{R"(["FAIL_SYS_USER_VALIDATE::哎哟喂,被挤爆啦,请稍后重试"])"},
                        {R"(["FAIL_SYS_TOKEN_EXOIRED::令牌过期"])"},
                        {R"(["FAIL_SYS_SESSION_EXPIRED::Session过期", 3, "请登录"])"},
                        {R"([])"},
                        {R"(["SUCCESS::a", "SUCCESS::b"])"},
                        {R"(["SUCCESS:"])"}};
  for (const Case& c : cases) {
    const auto parsed = resolve::taobao_web::Json::parse(c.ret);
    std::string joined;
    for (const resolve::taobao_web::Json& e : parsed) {
      if (!e.is_string()) continue;
      if (!joined.empty()) joined += ' ';
      joined += e.get<std::string>();
    }
    const auto got = resolve::taobao_web::parse_detail_reply(reply(kLiveData, c.ret), "12");
    ASSERT_FALSE(got) << c.ret;
    EXPECT_EQ(got.error(), resolve::classify_failure_text(joined)) << c.ret;
  }
  EXPECT_EQ(
      resolve::taobao_web::parse_detail_reply(R"({"ret":"SUCCESS::x","data":{}})", "12").error(),
      FailureCategory::parse);
}

TEST(TaobaoDetailReply, ObservationShape) {
  std::string many = R"({"streamStatus":"0","accountNick":"昵称","roomStatus":"2","liveUrlList":[)";
  for (int i = 0; i < 120; ++i) many += std::string(i ? "," : "") + (i == 0 ? "7" : "{}");
  many += "]}";
  const auto got = resolve::taobao_web::parse_detail_reply(reply(many), "12");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["replay"], true);
  EXPECT_EQ((*got)["broadCaster"], (resolve::taobao_web::Json{{"accountName", "昵称"}}));
  ASSERT_EQ((*got)["liveUrlList"].size(), 100u);
  EXPECT_EQ((*got)["liveUrlList"][0], resolve::taobao_web::Json::object());

  const auto live = resolve::taobao_web::parse_detail_reply(reply(kLiveData), "12");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["replay"], false);
  EXPECT_EQ((*live)["liveUrlList"][0]["definition"], "hd");
  const auto nameless =
      resolve::taobao_web::parse_detail_reply(reply(R"({"streamStatus":"0"})"), "12");
  EXPECT_TRUE((*nameless)["broadCaster"].is_null());
}

resolve::taobao_web::Json observation(const std::string& status, resolve::taobao_web::Json list,
                                      bool replay = false,
                                      resolve::taobao_web::Json caster = nullptr) {
  return resolve::taobao_web::Json{{"liveId", "12"},
                                   {"streamStatus", status},
                                   {"replay", replay},
                                   {"broadCaster", std::move(caster)},
                                   {"liveUrlList", std::move(list)}};
}

resolve::taobao_web::Json entry(const std::string& definition, const std::string& flv,
                                const std::string& hls = "") {
  resolve::taobao_web::Json e{{"definition", definition}, {"flvUrl", flv}};
  if (!hls.empty()) e["hlsUrl"] = hls;
  return e;
}

TEST(TaobaoDecideLive, QualityPicksByRank) {
  const resolve::taobao_web::Json list = resolve::taobao_web::Json::array(
      {entry("hd", "https://c/hd.flv", "https://c/hd.m3u8"), entry("ud", "https://c/ud.flv"),
       entry("ld", "https://c/ld.flv")});
  struct Case {
    std::string quality;
    std::string stream;
    std::vector<std::string> backups;
  };
  const Case cases[] = {
      {"OD", "https://c/ud.flv", {"https://c/hd.flv", "https://c/hd.m3u8", "https://c/ld.flv"}},
      {"LD", "https://c/ld.flv", {"https://c/ud.flv", "https://c/hd.flv", "https://c/hd.m3u8"}},
      {"UHD", "https://c/hd.flv", {"https://c/hd.m3u8", "https://c/ud.flv", "https://c/ld.flv"}},
      {"od", "https://c/ud.flv", {"https://c/hd.flv", "https://c/hd.m3u8", "https://c/ld.flv"}},
  };
  for (const Case& c : cases) {
    const auto got = resolve::taobao_web::decide_live(
        observation("1", list, false, resolve::taobao_web::Json{{"accountName", " 甲 "}}),
        "https://page", c.quality, "默认");
    ASSERT_TRUE(got) << c.quality;
    EXPECT_TRUE(got->live);
    EXPECT_EQ(got->platform, "taobao");
    EXPECT_EQ(got->live_page_url, "https://page");
    EXPECT_EQ(got->stream_url, c.stream) << c.quality;
    EXPECT_EQ(got->backup_urls, c.backups) << c.quality;
    EXPECT_EQ(got->room_name, " 甲 ") << "kept untrimmed";
    EXPECT_EQ(got->message, "淘宝网页会话已获取直播源");
    EXPECT_FALSE(got->needs_verification);
  }
  // Equal ranks keep the list order; repetitions other than the chosen
  // address stay.
  const auto same = resolve::taobao_web::decide_live(
      observation("1", resolve::taobao_web::Json::array(
                           {entry("x", "https://c/1.flv"), entry("y", "https://c/2.flv"),
                            entry("z", "https://c/1.flv", "https://c/2.flv")})),
      "p", "OD", "默认");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->stream_url, "https://c/1.flv");
  EXPECT_EQ(same->backup_urls, (std::vector<std::string>{"https://c/2.flv", "https://c/2.flv"}));
  EXPECT_EQ(same->room_name, "默认");
}

TEST(TaobaoDecideLive, NotLiveAndMalformed) {
  auto replay = resolve::taobao_web::decide_live(
      observation("0", resolve::taobao_web::Json::array(), true), "p", "OD", "默认");
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->live);
  EXPECT_EQ(replay->message, "淘宝当前展示回放，等待下一次开播");
  auto offline = resolve::taobao_web::decide_live(
      observation("0", resolve::taobao_web::Json::array({entry("hd", "https://c/a.flv")})), "p",
      "OD", "默认");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->message, "淘宝网页已确认当前未开播");
  EXPECT_TRUE(offline->stream_url.empty());
  EXPECT_TRUE(offline->backup_urls.empty());
  EXPECT_EQ(resolve::taobao_web::decide_live(observation("2", resolve::taobao_web::Json::array()),
                                             "p", "OD", "")
                .error(),
            FailureCategory::parse);
  EXPECT_EQ(resolve::taobao_web::decide_live(observation("10", resolve::taobao_web::Json::array()),
                                             "p", "OD", "")
                .error(),
            FailureCategory::parse);
  EXPECT_EQ(resolve::taobao_web::decide_live(resolve::taobao_web::Json{{"streamStatus", 1}}, "p",
                                             "OD", "")
                .error(),
            FailureCategory::no_stream);
  EXPECT_EQ(
      resolve::taobao_web::decide_live(resolve::taobao_web::Json::array(), "p", "OD", "").error(),
      FailureCategory::parse);
}

TEST(TaobaoStreamCandidate, EntryForms) {
  struct Case {
    resolve::taobao_web::Json entry;
    std::int32_t rank;
    std::vector<std::string> urls;  // empty: no candidate
  };
  const Case cases[] = {
      {resolve::taobao_web::Json{
           {"flvUrl", "https://c/a"}, {"hlsUrl", "https://c/a"}, {"definition", "md"}},
       2,
       {"https://c/a"}},
      {resolve::taobao_web::Json{{"hlsUrl", "//c.example/a.m3u8"},
                                 {"flvUrl", "http://c/a.flv"},
                                 {"newDefinition", "lld"}},
       0,
       {"http://c/a.flv", "https://c.example/a.m3u8"}},
      {resolve::taobao_web::Json{
           {"flvUrl", "https://c/a"}, {"definition", "HD"}, {"newDefinition", "hd"}},
       -1,
       {"https://c/a"}},
      {resolve::taobao_web::Json{
           {"flvUrl", "https://c/a"}, {"definition", 3}, {"newDefinition", "ud"}},
       4,
       {"https://c/a"}},
      {resolve::taobao_web::Json{{"flvUrl", "https://c/a b"}}, -1, {"https://c/a b"}},
      {resolve::taobao_web::Json{{"flvUrl", "https://c/a\tb"}}, -1, {}},
      {resolve::taobao_web::Json{{"flvUrl", "https://c/a\xc2\x85"}}, -1, {}},
      {resolve::taobao_web::Json{{"flvUrl", "https://c/a\x7f"}}, -1, {}},
      {resolve::taobao_web::Json{{"flvUrl", "rtmp://c/a"}}, -1, {}},
      {resolve::taobao_web::Json{{"flvUrl", "https://u:p@c/a"}}, -1, {}},
      {resolve::taobao_web::Json{{"flvUrl", "c/a.flv"}}, -1, {}},
      {resolve::taobao_web::Json{{"flvUrl", "https://c/" + std::string(16000, 'a')}}, -1, {}},
      {resolve::taobao_web::Json{{"flvUrl", "https://localhost/a"},
                                 {"hlsUrl", "https://cam.local/a"}},
       -1,
       {}},
      {resolve::taobao_web::Json{{"flvUrl", "https://x.localhost/a"},
                                 {"hlsUrl", "https://100.128.0.1/a"}},
       -1,
       {"https://100.128.0.1/a"}},
      {resolve::taobao_web::Json{{"flvUrl", "https://[::ffff:192.168.1.10]/a"},
                                 {"hlsUrl", "https://0xc0.0xa8.1.10/a"}},
       -1,
       {}},
      {resolve::taobao_web::Json(7), -1, {}},
  };
  for (const Case& c : cases) {
    const auto got = resolve::taobao_web::pick_stream_url(c.entry);
    const std::string shown = c.entry.dump().substr(0, 120);
    if (c.urls.empty()) {
      EXPECT_FALSE(got) << shown;
      continue;
    }
    ASSERT_TRUE(got) << shown;
    EXPECT_EQ(got->rank, c.rank) << shown;
    EXPECT_EQ(got->urls, c.urls) << shown;
  }
}

// The refused ranges as Python's ipaddress module judges them, for hosts
// as the URL parser writes them.
TEST(TaobaoStreamCandidate, RefusedHostsAgreeWithIpaddress) {
  const std::vector<std::string> written = {"0.0.0.0",
                                            "0.0.0.1",
                                            "9.255.255.255",
                                            "10.0.0.0",
                                            "10.255.255.255",
                                            "11.0.0.1",
                                            "100.63.255.255",
                                            "100.64.0.1",
                                            "100.127.255.255",
                                            "100.128.0.1",
                                            "198.17.255.255",
                                            "198.18.0.1",
                                            "198.19.255.255",
                                            "198.20.0.1",
                                            "223.255.255.255",
                                            "224.0.0.1",
                                            "255.255.255.255",
                                            "[ff02::1]",
                                            "[64:ff9b:1::1]",
                                            "[2002:7f00:1::]",
                                            "[2002:808:808::]",
                                            "126.255.255.255",
                                            "127.0.0.1",
                                            "127.255.255.254",
                                            "128.0.0.1",
                                            "169.253.255.255",
                                            "169.254.0.1",
                                            "169.255.0.1",
                                            "172.15.255.255",
                                            "172.16.0.0",
                                            "172.31.255.255",
                                            "172.32.0.0",
                                            "192.167.255.255",
                                            "192.168.0.0",
                                            "192.168.255.255",
                                            "192.169.0.0",
                                            "0x7f.1",
                                            "0xc0.0xa8.1.10",
                                            "3232235786",
                                            "8.8.8.8",
                                            "[::]",
                                            "[::1]",
                                            "[::2]",
                                            "[fc00::1]",
                                            "[fdff:ffff::1]",
                                            "[fe00::1]",
                                            "[fe80::1]",
                                            "[febf::1]",
                                            "[fec0::1]",
                                            "[2001:db8::1]",
                                            "[::ffff:192.168.1.10]",
                                            "[::ffff:8.8.8.8]",
                                            "[::ffff:127.0.0.1]",
                                            "[::ffff:7f00:1]",
                                            "[64:ff9b::c0a8:10a]",
                                            "[64:ff9b::808:808]",
                                            "[::127.0.0.1]",
                                            "[::8.8.8.8]"};
  std::ostringstream script;
  script << "import ipaddress,sys\n"
            "nets=[ipaddress.ip_network(n) for n in ('0.0.0.0/8','10.0.0.0/8','100.64.0.0/10',"
            "'127.0.0.0/8','169.254.0.0/16','172.16.0.0/12','192.168.0.0/16','198.18.0.0/15',"
            "'224.0.0.0/3','::/128','::1/128','fc00::/7','fe80::/10','fec0::/10','ff00::/8',"
            "'64:ff9b:1::/48')]\n"
            "for h in sys.stdin.read().split():\n"
            "  a=ipaddress.ip_address(h.strip('[]'))\n"
            "  if a.version==6 and a.ipv4_mapped: a=a.ipv4_mapped\n"
            "  elif a.version==6 and a.sixtofour: a=a.sixtofour\n"
            // The IPv4-compatible and NAT64 forms carry an IPv4 address too.
            "  elif a.version==6 and (a in ipaddress.ip_network('64:ff9b::/96') or\n"
            "      (a in ipaddress.ip_network('::/96') and int(a)>1)):\n"
            "    a=ipaddress.IPv4Address(int(a)&0xffffffff)\n"
            "  print(1 if any(a.version==n.version and a in n for n in nets) else 0)\n";
  std::vector<std::string> hosts;
  for (const std::string& w : written) {
    const auto u = url::Url::parse("https://" + w + "/a.flv");
    ASSERT_TRUE(u && u->host()) << w;
    hosts.push_back(*u->host());
  }
  const std::string input_path = ::testing::TempDir() + "/taobao-hosts.txt";
  const std::string script_path = ::testing::TempDir() + "/taobao-oracle.py";
  {
    FILE* f = std::fopen(input_path.c_str(), "w");
    for (const auto& h : hosts) std::fprintf(f, "%s\n", h.c_str());
    std::fclose(f);
    f = std::fopen(script_path.c_str(), "w");
    std::fputs(script.str().c_str(), f);
    std::fclose(f);
  }
  FILE* pipe = ::popen(("python3 " + script_path + " < " + input_path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string answers;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) answers += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << answers;
  std::istringstream lines(answers);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    int refused = -1;
    lines >> refused;
    const bool accepted =
        resolve::taobao_web::pick_stream_url(
            resolve::taobao_web::Json{{"flvUrl", "https://" + written[i] + "/a.flv"}})
            .has_value();
    EXPECT_EQ(accepted, refused == 0) << written[i] << " written " << hosts[i];
  }
}

}  // namespace
}  // namespace plumacast::resolve
