#include "plumacast/resolve/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plumacast/base/not_available.hpp"
#include "standin.hpp"

namespace plumacast::resolve {
namespace {

// The fixed path keeps data saved by whoever runs the tests out of the results.
class Host : public ResolveHost {
 public:
  std::filesystem::path app_data_dir() const override { return "/nonexistent/plumacast-data"; }
};

model::Room room(std::string source, std::string platform = "", std::string name = "房间") {
  model::Room r;
  r.source = std::move(source);
  r.platform = std::move(platform);
  r.name = std::move(name);
  return r;
}

// The stored platform counts only when it is exactly "wechat"; other case or a trailing space
// falls back to "direct". The two web pages are not errors: they succeed with live false,
// needs_verification set and a message telling the user what to do instead.
TEST(ResolveDispatch, AnswersAtOnce) {
  const Host host;
  struct Case {
    model::Room room;
    bool live;
    std::string platform;
    std::string stream_url;
    std::string message;
  };
  const std::string m3u8 = "https://cdn.example/live/a.m3u8?t=1";
  const std::vector<Case> cases = {
      {room(m3u8, "wechat"), true, "wechat", m3u8, "视频号直播流"},
      {room(m3u8, "direct"), true, "direct", m3u8, "直接直播流"},
      {room(m3u8, "Wechat"), true, "direct", m3u8, "直接直播流"},
      {room(m3u8, "wechat "), true, "direct", m3u8, "直接直播流"},
      // Byte for byte, but ffmpeg needs its protocol names in lower case.
      {room("RTMP://127.0.0.1/live/x?K=V"), true, "direct", "rtmp://127.0.0.1/live/x?K=V",
       "直接直播流"},
      {room("Rtsp://Cam.Local/Stream1", "wechat"), true, "wechat", "rtsp://Cam.Local/Stream1",
       "视频号直播流"},
      {room("https://channels.weixin.qq.com/live/abc"), false, "wechat", "",
       "视频号请使用“捕获与工具”中的视频号捕获"},
      {room("https://mobile.pinduoduo.com/live?id=1"), false, "pinduoduo", "",
       "拼多多直播需要登录态，当前版本请先粘贴解析后的 FLV/M3U8 地址"},
  };
  for (const auto& c : cases) {
    auto r = resolve_live(host, c.room, model::Settings{});
    ASSERT_TRUE(r) << c.room.source << ": " << r.error().message;
    EXPECT_EQ(r->live, c.live) << c.room.source;
    EXPECT_EQ(r->needs_verification, !c.live) << c.room.source;
    EXPECT_EQ(r->platform, c.platform) << c.room.source;
    EXPECT_EQ(r->stream_url, c.stream_url) << c.room.source;
    EXPECT_EQ(r->message, c.message) << c.room.source;
    // The stored name is copied only into live answers, so an answer asking for verification
    // leaves it empty.
    EXPECT_EQ(r->room_name, c.live ? "房间" : "") << c.room.source;
    EXPECT_TRUE(r->canonical_source.empty() && r->backup_urls.empty() && r->account_id.empty());
  }
  EXPECT_EQ(resolve_live(host, room("not a link at all"), {}).error().message,
            "无法识别该地址，请检查直播间链接；也可添加 FLV、M3U8、RTMP 或 RTSP 地址");
}

// A stream the user pasted is the user's choice, whatever its name resolves
// to; only addresses from a platform's answer are held to this machine's rule.
TEST(ResolveDispatch, APastedStreamOnALocalNameStays) {
  const Host host;
  test_support::LinkscoutStandIn helper;  // its hosts file answers the lookups
  // Makes "vm" resolve to loopback, the kind of address that would be refused if it came from a
  // platform's answer.
  helper.map_host("vm", "127.0.0.1");
  for (const std::string& source :
       {std::string("http://vm:8080/a.flv"), std::string("rtmp://vm/live/x")}) {
    auto r = resolve_live(host, room(source), model::Settings{});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->live) << source;
    EXPECT_EQ(r->stream_url, source);
  }
  // A pasted stream is answered without running the helper, which serves here only for its hosts
  // file.
  EXPECT_TRUE(helper.calls().empty());
}

// Each address must select its own helper word although the room names no platform.
TEST(ResolveDispatch, HelperWordsReachLinkscoutAndOtherChecksAreNotAvailable) {
  const Host host;
  test_support::LinkscoutStandIn helper;
  helper.out("{\"is_live\": false, \"message\": \"未开播\"}\n");
  model::Settings settings;
  // The blanks and the newline are there on purpose: the helper must receive the trimmed address
  // in all six proxy variables, upper and lower case.
  settings.proxy = "  socks5://127.0.0.1:1080\n";
  settings.quality = "LD";
  const std::vector<std::pair<std::string, std::string>> words = {
      {"douyu", "https://www.douyu.com/9"},
      {"huya", "https://www.huya.com/9"},
      {"twitch", "https://www.twitch.tv/x"},
      {"acfun", "https://live.acfun.cn/live/9"},
      {"yy", "https://www.yy.com/9"},
      {"weibo", "https://weibo.com/l/wblive/p/show/9"},
      {"zhihu", "https://www.zhihu.com/theater/9"},
      {"youtube", "https://www.youtube.com/@x/live"},
  };
  for (const auto& [word, source] : words) {
    // Records of earlier runs are deleted first, so that the count of one below refers to this
    // word alone.
    for (const auto& e : std::filesystem::directory_iterator(helper.dir())) {
      if (e.path().filename().string().starts_with("call-")) std::filesystem::remove(e.path());
    }
    auto r = resolve_live(host, room(source), settings);
    ASSERT_TRUE(r) << word << ": " << r.error().message;
    EXPECT_EQ(r->platform, word);
    auto calls = helper.calls();
    ASSERT_EQ(calls.size(), 1u) << word;
    // The order of arguments is part of the contract with the helper: word, page address, quality,
    // then "1".
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{word, source, "LD", "1"}));
    for (const char* v :
         {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
      EXPECT_EQ(calls[0].env[v], "socks5://127.0.0.1:1080") << word << " " << v;
    }
    EXPECT_EQ(calls[0].env["NO_PROXY"], "");
    EXPECT_EQ(calls[0].env["no_proxy"], "");
    EXPECT_EQ(calls[0].env.count("NO_PROXY"), 1u);
  }
  // The log is measured before the refused sources; an unchanged size afterwards proves that none
  // of them started the helper.
  const std::size_t runs = helper.log().size();
  for (const char* source : {"https://live.douyin.com/1", "https://live.kuaishou.com/u/x",
                             "https://live.bilibili.com/1", "https://www.tiktok.com/@x/live",
                             "https://www.bigo.tv/1", "https://tbzb.taobao.com/live?id=1"}) {
    auto r = resolve_live(host, room(source), settings);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().message, base::kNotAvailableText) << source;
  }
  EXPECT_EQ(helper.log().size(), runs) << "those checks never ran the helper";
}

TEST(StreamGate, DropsSchemesFfmpegMustNotReadOnItsOwn) {
  const Host host;
  // Also with the program's connecting check of pasted streams installed:
  // the refusal comes first and nothing is contacted.
  int contacted = 0;
  // The first pass runs without an installed check and the second with one, and both must give the
  // same refusal.
  for (bool with_check : {false, true}) {
    if (with_check)
      install_site_check("direct", [&contacted](const ResolveHost&, const model::Room&,
                                                const model::Settings&, std::stop_token) {
        ++contacted;
        return base::Result<model::ResolveResult>(model::ResolveResult{});
      });
    for (const char* source : {"file:///x.mp4", "concat:/a.flv|/b.flv"}) {
      auto r = resolve_live(host, room(source), {});
      ASSERT_FALSE(r) << source;
      EXPECT_EQ(r.error().message, kUnsupportedStreamSchemeText) << source;
    }
  }
  // An empty function takes the check out again. It captured contacted by reference, so leaving it
  // installed past this test would leave a dangling reference and change how later tests treat
  // pasted streams.
  install_site_check("direct", {});
  EXPECT_EQ(contacted, 0);
  model::ResolveResult live;
  live.live = true;
  live.stream_url = "file:///etc/x.flv";
  // The main address is refused, so the first acceptable backup takes its place: concat is
  // dropped, HTTPS moves up with its spelling kept, rtmps and rtsp stay as backups in their order,
  // and "cdn/c.flv" goes because it has no scheme.
  live.backup_urls = {"concat:/a.flv", "HTTPS://cdn/a.flv", "rtmps://cdn/b", "cdn/c.flv",
                      "rtsp://cam/1"};
  auto gated = gate_stream_urls(live);
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->stream_url, "HTTPS://cdn/a.flv") << "checks compare the scheme only";
  EXPECT_EQ(gated->backup_urls, (std::vector<std::string>{"rtmps://cdn/b", "rtsp://cam/1"}));

  // Backups are filtered even when the answer is not live.
  model::ResolveResult offline;
  offline.backup_urls = {"file:///x.flv"};
  EXPECT_TRUE(gate_stream_urls(offline)->backup_urls.empty());
  // An empty main address is not a refused one: the backup is not moved up and the answer comes
  // back unchanged.
  model::ResolveResult untouched;
  untouched.live = true;
  untouched.backup_urls = {"https://a/x.flv"};
  EXPECT_EQ(gate_stream_urls(untouched).value(), untouched);

  // A helper answer goes through the gate as well.
  test_support::LinkscoutStandIn helper;
  // The good main address stays while the file backup disappears, so one bad backup does not fail
  // the whole answer.
  helper.out(
      R"({"is_live": true, "flv_url": "https://c/a.flv", "backup_urls": ["file:///a.flv"]})");
  auto r = resolve_live(host, room("https://www.huya.com/1"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stream_url, "https://c/a.flv");
  EXPECT_TRUE(r->backup_urls.empty());
}

}  // namespace
}  // namespace plumacast::resolve
