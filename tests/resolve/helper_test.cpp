#include "plumacast/resolve/helper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "standin.hpp"

namespace plumacast::resolve {
namespace {

using namespace std::chrono_literals;
using test_support::LinkscoutStandIn;

// Parses a literal directly, so the mapping tests do not depend on parse_helper_output finding the
// document first.
HelperJson doc(std::string_view text) {
  return HelperJson::parse(text);
}

// What linkscout prints for a live room: four spaces per level, each list
// element on its own line, Chinese as it is.
constexpr const char* kPrettyLive = R"({
    "anchor_name": "主播小张",
    "is_live": true,
    "flv_url": "http://cdn.example/live/a.flv",
    "m3u8_url": "https://cdn.example/live/a.m3u8",
    "record_url": "https://cdn.example/live/a.flv?codec=h264",
    "backup_urls": [
        "https://cdn.example/live/a.m3u8",
        "http://cdn.example/live/a.flv"
    ],
    "message": "直播中"
}
)";

// 800 KB of unindented "{" lines between others, the output of a helper
// gone wrong: every "{" starts a run that no closing line ends.
std::string open_runs() {
  // One round adds four bytes, so 800 * 1024 = 819200 bytes take 204800 rounds, and as many "{"
  // lines that a search restarting at each one would have to scan from.
  std::string text;
  while (text.size() < 800 * 1024) text += "{\nx\n";
  return text;
}

// Each case is a whole output text and the anchor_name that tells which document was picked. With
// several documents the last one counts, as a helper may print progress objects before its answer;
// a cut-off document counts as none, not as a partial one.
TEST(HelperOutput, FindsTheDocument) {
  struct Case {
    std::string text;
    std::optional<std::string> anchor;  // the document's anchor_name, or no document
  };
  const std::vector<Case> cases = {
      {kPrettyLive, "主播小张"},
      // Log lines around a pretty-printed document.
      {std::string("INFO start\nDEBUG fetch\n") + kPrettyLive + "INFO done\n", "主播小张"},
      // Two documents: the later one.
      {"{\n    \"anchor_name\": \"a\"\n}\nlog\n{\n    \"anchor_name\": \"b\"\n}\n", "b"},
      // A compact line after log lines; CR LF endings.
      {"warming up\r\n{\"is_live\": false, \"message\": \"x\", \"anchor_name\": \"c\"}\r\n", "c"},
      // The compact line wins over an older compact line.
      {"{\"anchor_name\": \"old\"}\nnoise\n{\"anchor_name\": \"new\"}\nmore noise", "new"},
      // Scalars, arrays and broken text are never documents.
      {"42\n", std::nullopt},
      {"log\n\"https://cdn.example/a.flv\"\n", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"{\n    \"anchor_name\": \"cut\"\n", std::nullopt},
      {"", std::nullopt},
      // Read in one pass: the closing lines are not searched for anew from
      // each "{" (this took minutes), and a document after them is found.
      {open_runs(), std::nullopt},
      {open_runs() + "}\n{\"anchor_name\": \"tail\"}\n", "tail"},
  };
  for (const auto& c : cases) {
    auto found = parse_helper_output(c.text);
    // Failure messages show the first 200 bytes only, since two of the cases are over 800 KB long.
    const std::string shown = c.text.substr(0, 200);
    // This has to be an ASSERT: the comparison below dereferences found, which is valid only once
    // both sides agree that there is a document.
    ASSERT_EQ(found.has_value(), c.anchor.has_value()) << shown;
    if (c.anchor) {
      EXPECT_EQ((*found)["anchor_name"], *c.anchor) << shown;
    }
  }
}

TEST(HelperOutput, ExcerptJoinsWordsAndKeeps240Characters) {
  // Runs of blanks, line breaks and tabs become one space and the ends are trimmed. U+3000, the
  // ideographic space, counts as a blank too, so a check for ASCII blanks alone would fail here.
  EXPECT_EQ(output_excerpt("  Traceback\n\t  (most recent)\u3000call  "),
            "Traceback (most recent) call");
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "错 ";
  const std::string excerpt = output_excerpt(long_text);
  // The input is 300 pairs of an ideograph and a space, 600 characters. Cutting at 240 keeps 120
  // pairs, and with three UTF-8 bytes per ideograph that is 360 + 120 = 480 bytes. The last kept
  // character is a space, so the result is not trimmed again after the cut.
  EXPECT_EQ(excerpt.size(), 120 * std::string("错").size() + 120) << "240 characters, not bytes";
  EXPECT_EQ(output_excerpt(""), "");
}

// The cases follow the order of the checks. A failed exit or a set error member makes the document
// a failure whatever is_live says; after that a login or rate-limit text, a missing live flag and
// a live room without a stream are errors as well. The wording of the text picks the prefix of the
// error, which tells a login demand from a limit that is retried.
TEST(HelperMapping, FailureGateAndFinalChecks) {
  struct Case {
    const char* json;
    bool exited_ok;
    std::string error;  // empty: a result
  };
  // What counts as a set error is wider than text: 2.0 and even an empty array do, while blank
  // text, 0 and null do not. When neither error nor message holds text, as in {"error": 2.0,
  // "message": 5}, the stock phrase is used instead.
  const std::vector<Case> cases = {
      {R"({"is_live": false, "message": "需要登录后查看"})", false,
       "平台明确要求登录或安全验证：需要登录后查看"},
      {R"({"is_live": false, "message": "HTTP 429 Too Many Requests"})", false,
       "平台临时限制，软件将自动重试：HTTP 429 Too Many Requests"},
      {R"({"is_live": false, "message": "KeyError: 'data'"})", false,
       "直播解析失败：KeyError: 'data'"},
      {R"({"is_live": false})", false, "直播解析失败：直播源解析失败"},
      {R"({"error": "boom"})", true, "直播解析失败：boom"},
      {R"({"error": 2.0, "message": 5})", true, "直播解析失败：直播源解析失败"},
      {R"({"error": [], "is_live": true})", true, "直播解析失败：直播源解析失败"},
      // Unset error members leave the document alone.
      {R"({"error": "  ", "is_live": false, "message": "未开播"})", true, ""},
      {R"({"error": 0, "is_live": false, "message": "未开播"})", true, ""},
      {R"({"error": null, "is_live": false, "message": "未开播"})", true, ""},
      {R"({"is_live": false, "message": "未开播或未解析到直播流"})", true, ""},
      {R"({"live_status": 2})", true, "解析器未返回可靠的开播状态，正在等待重试"},
      {R"({"anchor_name": "x"})", true, "解析器未返回可靠的开播状态，正在等待重试"},
      {R"({"is_live": true})", true, "已识别主播开播，但没有获取到可录制的直播源，请重新检测"},
      {R"({"is_live": "Online"})", true, "已识别主播开播，但没有获取到可录制的直播源，请重新检测"},
      {R"({"is_live": true, "message": "Request timed out"})", true,
       "直播检测未成功：Request timed out"},
      {R"({"is_live": false, "status": "请完成验证"})", true,
       "平台明确要求登录或安全验证：请完成验证"},
      // A non-text message key is skipped for the next one.
      {R"({"is_live": false, "message": 1, "status": "访问过于频繁"})", true,
       "平台临时限制，软件将自动重试：访问过于频繁"},
  };
  for (const auto& c : cases) {
    // The last two arguments are the platform, which prefixes session keys, and the room name to
    // use when the document has none.
    auto r = resolve_result_from_helper_json(doc(c.json), c.exited_ok, "huya", "房间");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.json << " -> " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
}

TEST(HelperMapping, LiveResultFields) {
  // Each member here tries one rule of picking: the first key that holds text wins even when the
  // text is empty, so nickname is not consulted, while a number under account_id is passed over
  // for room_id.
  auto r = resolve_result_from_helper_json(doc(R"({
      "is_live": false,
      "flv_url": "https://cdn.example/a.flv",
      "anchor_name": "",
      "nickname": "不用",
      "account_id": 77, "room_id": "r-1",
      "live_url": "HTTPS://Live.Example/room/1",
      "live_session_id": 12345,
      "data": {"user": {"Avatar_URL": "ftp://x", "head": {"face": "https://img/face.jpg"}}},
      "cover": ["not a link", "https://img/cover.jpg"]
  })"),
                                           true, "douyu", "房间");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live) << "a found stream makes the room live";
  EXPECT_EQ(r->platform, "douyu");
  EXPECT_EQ(r->stream_url, "https://cdn.example/a.flv");
  EXPECT_EQ(r->room_name, "") << "an empty text counts";
  EXPECT_EQ(r->account_id, "r-1") << "numbers are not taken";
  // Scheme and host come back in lower case; the path is kept.
  EXPECT_EQ(r->live_page_url, "https://live.example/room/1");
  EXPECT_EQ(r->live_session_id, "douyu:12345");
  EXPECT_EQ(r->avatar_url, "https://img/face.jpg");
  EXPECT_EQ(r->cover_url, "https://img/cover.jpg");
  EXPECT_EQ(r->message, "未开播") << "the live flag, not the stream, picks the default";
  EXPECT_FALSE(r->needs_verification);
  EXPECT_TRUE(r->canonical_source.empty());

  // The number 0 is a valid "no". With no name in the document the room name passed in is used,
  // and a live_url that is not a web address gives an empty page address, not an error.
  auto offline = resolve_result_from_helper_json(doc(R"({"live": 0, "live_url": "ftp://x/y"})"),
                                                 true, "yy", "房间");
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->live);
  EXPECT_EQ(offline->room_name, "房间");
  EXPECT_EQ(offline->message, "未开播");
  EXPECT_EQ(offline->live_page_url, "");

  // Without live_session_id the session key comes from a place that depends on the platform:
  // extra.liveStream.id for Kuaishou, extra.room.id_str for Douyin.
  auto kuaishou = resolve_result_from_helper_json(
      doc(R"({"is_live": false, "extra": {"liveStream": {"id": "abc_1"}}})"), true, "kuaishou", "");
  ASSERT_TRUE(kuaishou);
  EXPECT_EQ(kuaishou->live_session_id, "kuaishou:abc_1");
  auto douyin = resolve_result_from_helper_json(
      doc(R"({"is_live": false, "extra": {"room": {"id_str": "7001"}},
              "live_url": "https://live.douyin.com/7001?x=1"})"),
      true, "douyin", "");
  ASSERT_TRUE(douyin);
  EXPECT_EQ(douyin->live_session_id, "douyin:7001");
  // The query is dropped from the page address.
  EXPECT_EQ(douyin->live_page_url, "https://live.douyin.com/7001");
}

TEST(HelperMapping, StreamsByScoreLaterFirstAmongEquals) {
  auto r = resolve_result_from_helper_json(doc(R"({
      "is_live": true,
      "m3u8_url": "https://c/a.m3u8",
      "flv_url": "http://c/a.flv",
      "record_url": "https://c/a.flv?codec=h264"
  })"),
                                           true, "huya", "");
  ASSERT_TRUE(r);
  // The best score becomes the stream and the rest become backups in falling order. The plain http
  // FLV comes before the https M3U8, so the container weighs more than the scheme.
  EXPECT_EQ(r->stream_url, "https://c/a.flv?codec=h264");
  EXPECT_EQ(r->backup_urls, (std::vector<std::string>{"http://c/a.flv", "https://c/a.m3u8"}));

  auto equal = resolve_result_from_helper_json(
      doc(R"({"is_live": true, "backup_urls": ["https://c/x.m3u8", "https://c/y.m3u8",
                                               "https://c/y.m3u8"]})"),
      true, "huya", "");
  ASSERT_TRUE(equal);
  // All three addresses score the same, so the later ones come first: y, y, x. Dropping the
  // neighbouring repeat leaves y as the stream and x as the only backup.
  EXPECT_EQ(equal->stream_url, "https://c/y.m3u8");
  EXPECT_EQ(equal->backup_urls, (std::vector<std::string>{"https://c/x.m3u8"}))
      << "neighbouring repeats become one";

  // Letter case does not change the score, and "h264" and "avc" are worth the same. The score can
  // fall below zero, so zero must not be taken as the floor.
  EXPECT_EQ(stream_url_score("HTTPS://C/A.FLV?H264"), 75);
  EXPECT_EQ(stream_url_score("https://c/a.flv?avc"), 75);
  EXPECT_EQ(stream_url_score("http://c/a.m3u8?hevc"), -30);

  std::vector<std::string> found;
  // RTMP addresses are taken and RTSP ones are not. An ftp address is refused despite its .flv
  // ending, and ".TS" counts although it stands in the query and in capitals. Text shorter than a
  // scheme and non-text elements are skipped.
  collect_stream_urls(doc(R"({"b": ["rtmp://s/l", "rtsp://s/l", "htt", 5,
                                    "ftp://x.flv", "http://s/play?f=.TS"],
                              "a": {"u": "https://s/v.mp4"}})"),
                      found);
  EXPECT_EQ(found,
            (std::vector<std::string>{"https://s/v.mp4", "rtmp://s/l", "http://s/play?f=.TS"}))
      << "members in key order, depth first";
}

TEST(HelperJsonReaders, UrlSearchSessionKeysAndTristates) {
  // Keys are given in lower case and compared without regard to case, so "avatar" finds "AVATAR".
  const std::vector<std::string_view> keys = {"avatar"};
  EXPECT_EQ(
      find_url_in_json(doc(R"({"a": {"avatar": "https://deep"}, "AVATAR": "https://own"})"), keys),
      "https://own")
      << "an object's own members before its nested ones";
  // The search walks arrays and goes down into the value of a matching key: element 0 has no such
  // key, then b is passed over and the first usable link in c is returned.
  EXPECT_EQ(find_url_in_json(
                doc(R"([{"x": 1}, {"avatar": {"b": "HTTP://no", "c": ["https://y"]}}])"), keys),
            "https://y");
  EXPECT_EQ(find_url_in_json(doc(R"({"avatar": "data:x"})"), keys), std::nullopt);

  struct Key {
    const char* json;
    std::string key;
  };
  // A key is the platform, a colon and the id. An id that already starts with the platform is kept
  // as it is, so the prefix is never doubled. Another platform's prefix, an empty part between
  // colons, zero, negative numbers, fractions and characters such as "." give no key, which is the
  // empty string.
  for (const Key& k :
       std::vector<Key>{{R"("0")", ""},
                        {"12345", "huya:12345"},
                        {R"("a.b")", ""},
                        {R"("ab_-9Z")", "huya:ab_-9Z"},
                        {"0", ""},
                        {"-4", ""},
                        {"1.5", ""},
                        {"true", ""},
                        {"null", ""},
                        {R"("")", ""},
                        // linkscout's own keyed form
                        {R"("huya:7312345678901234567")", "huya:7312345678901234567"},
                        {R"("huya:")", ""},
                        {R"("douyu:5")", ""},
                        {R"("huya:huya:5")", ""},
                        {R"("douyu:9999:1765790000")", ""},
                        // ids with parts of their own (Douyu, Weibo)
                        {R"("huya:9999:1765790000")", "huya:9999:1765790000"},
                        {R"("1022:5001")", "huya:1022:5001"},
                        {R"("huya:1022:")", ""},
                        {R"("huya::5")", ""},
                        {R"(":5")", ""},
                        {R"("1022::5001")", ""}}) {
    const HelperJson v = doc(k.json);
    EXPECT_EQ(live_session_key("huya", &v), k.key) << k.json;
  }
  // Built as a value instead of parsed text: 129 allowed characters are refused for their length
  // alone.
  const HelperJson long_id = std::string(129, 'a');
  EXPECT_EQ(live_session_key("huya", &long_id), "");
  EXPECT_EQ(live_session_key("huya", nullptr), "");

  struct Tri {
    const char* json;
    Tristate value;
    bool content;
  };
  // The two readers answer different questions and must not stand in for each other. The text "0"
  // means no yet has content; the number 2 has content but is neither yes nor no; false is a clear
  // no without content. Only the integers 0 and 1 count as flags, so 0.0 is unknown. A container
  // has content as soon as one value inside it has, however deep.
  for (const Tri& t : std::vector<Tri>{{"null", Tristate::unknown, false},
                                       {"true", Tristate::yes, true},
                                       {"false", Tristate::no, false},
                                       {"1", Tristate::yes, true},
                                       {"0", Tristate::no, false},
                                       {"2", Tristate::unknown, true},
                                       {"0.0", Tristate::unknown, true},
                                       {R"("TRUE")", Tristate::yes, true},
                                       {R"("0")", Tristate::no, true},
                                       {R"("yes")", Tristate::unknown, true},
                                       {R"(" \t")", Tristate::unknown, false},
                                       {R"([0, "", [null]])", Tristate::unknown, false},
                                       {R"({"a": [0, {"b": " x"}]})", Tristate::unknown, true}}) {
    const HelperJson v = doc(t.json);
    EXPECT_EQ(json_tristate_bool(&v), t.value) << t.json;
    EXPECT_EQ(json_has_content(&v), t.content) << t.json;
  }
  // A null pointer is accepted and reads like a JSON null: unknown and without content.
  EXPECT_EQ(json_tristate_bool(nullptr), Tristate::unknown);
  EXPECT_FALSE(json_has_content(nullptr));
}

TEST(EvidencePhrases, LoginAndRateLimit) {
  EXPECT_FALSE(mentions_login_or_verification(""));
  EXPECT_FALSE(mentions_rate_limit(""));
  EXPECT_TRUE(mentions_login_or_verification("Please solve the CAPTCHA"));
  EXPECT_TRUE(mentions_login_or_verification("这是私密直播"));
  EXPECT_TRUE(mentions_login_or_verification("SIGN IN TO continue"));
  // The word for login alone is no evidence; this text says that the login succeeded. The phrases
  // have to express a demand, or ordinary messages would be reported as login walls.
  EXPECT_FALSE(mentions_login_or_verification("登录成功"));
  EXPECT_TRUE(mentions_rate_limit("IP BANNED for now"));
  EXPECT_TRUE(mentions_rate_limit("快手检测暂未确认：稍后再试"));
  EXPECT_FALSE(mentions_rate_limit("HTTP 429")) << "no 429 phrase in the list";
  EXPECT_TRUE(mentions_rate_limit("HTTP 429 Too Many Requests"));
}

// ---- the call, with the stand-in ------------------------------------------------

model::Room room(std::string source = "https://www.huya.com/123") {
  model::Room r;
  r.source = std::move(source);
  r.name = "房间名";
  return r;
}

// The quality "HD" reaches the helper as its third argument, where the call test looks for it.
model::Settings settings(std::string proxy = "", std::string quality = "HD") {
  model::Settings s;
  s.proxy = std::move(proxy);
  s.quality = std::move(quality);
  return s;
}

TEST(StreamResolver, PassesArgumentsAndProxyAndReadsTheDocument) {
  LinkscoutStandIn helper;
  helper.out(std::string("INFO resolving\n") + kPrettyLive + "INFO done\n");
  // The proxy carries blanks on both ends, which have to be gone from the environment variables
  // checked below.
  auto r = run_stream_resolver(room(), settings(" http://127.0.0.1:3128 \t"), "huya");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->room_name, "主播小张");
  // The document lists five addresses, two of them twice. Sorting by score puts the repeats next
  // to each other, so three remain: the one marked h264, the http FLV and the M3U8.
  EXPECT_EQ(r->stream_url, "https://cdn.example/live/a.flv?codec=h264");
  EXPECT_EQ(r->backup_urls, (std::vector<std::string>{"http://cdn.example/live/a.flv",
                                                      "https://cdn.example/live/a.m3u8"}));
  auto calls = helper.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"huya", "https://www.huya.com/123", "HD", "1"}));
  for (const char* v :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    // Both spellings are checked because programs differ in which one they read. The index
    // operator gives an empty text for a variable that was not passed, so a missing one fails the
    // comparison with its name shown.
    EXPECT_EQ(calls[0].env[v], "http://127.0.0.1:3128") << v;
  }
  // at() throws when the variable is absent, so this demands that it is set and empty. An
  // inherited NO_PROXY could otherwise exempt some hosts from the proxy.
  EXPECT_EQ(calls[0].env.at("NO_PROXY"), "");
  EXPECT_EQ(calls[0].env.at("no_proxy"), "");
}

// A name in the helper's answer counts by what it resolves to: one that is
// this machine or the user's network is dropped like a written-out address.
TEST(StreamResolver, NamesThatResolveToThisMachineAreRefused) {
  LinkscoutStandIn helper;
  helper.map_host("vm", "127.0.0.1");
  helper.map_host("nas", "192.168.1.20");
  helper.map_host("dual.example.test", "203.0.113.9");
  // The second answer for the same name, a link-local one. A single local address among the
  // answers is enough to refuse the name.
  helper.map_host("dual.example.test", "fe80::9");
  helper.map_host("cdn.example.test", "203.0.113.10");
  const std::string refused(net::kLocalStreamRefused);
  struct Case {
    std::string document;
    bool live;
    std::string stream;
    std::vector<std::string> backups;
    std::string message;
  };
  // When every stream is refused the call still succeeds, but the room is reported as not live
  // with the refusal as its message. "VM." shows that capitals and a trailing dot do not hide a
  // name, and the RTMP backup that addresses other than web links are looked up as well.
  const std::vector<Case> cases = {
      {R"({"is_live": true, "flv_url": "http://vm:8080/a.flv"})", false, "", {}, refused},
      {R"({"is_live": true, "flv_url": "http://VM./a.flv", "m3u8_url": "https://nas/b.m3u8",
           "backup_urls": ["rtmp://dual.example.test/live/c"]})",
       false,
       "",
       {},
       refused},
      // The others keep their order.
      {R"({"is_live": true, "flv_url": "http://vm:8080/a.flv",
           "m3u8_url": "https://cdn.example.test/b.m3u8",
           "backup_urls": ["http://nas/c.m3u8", "https://cdn.example.test/d.flv"]})",
       true,
       "https://cdn.example.test/d.flv",
       {"https://cdn.example.test/b.m3u8"},
       "直播中"},
      // A name without an answer is no evidence of this machine.
      {R"({"is_live": true, "flv_url": "https://unknown.example.test/a.flv"})",
       true,
       "https://unknown.example.test/a.flv",
       {},
       "直播中"},
  };
  for (const auto& c : cases) {
    helper.out(c.document + "\n");
    auto r = run_stream_resolver(room(), settings(), "huya");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->live, c.live) << c.document;
    EXPECT_EQ(r->stream_url, c.stream) << c.document;
    EXPECT_EQ(r->backup_urls, c.backups) << c.document;
    EXPECT_EQ(r->message, c.message) << c.document;
  }
}

TEST(StreamResolver, ExitCodesStreamsAndMissingDocuments) {
  LinkscoutStandIn helper;
  // The status-1 line of a failure.
  helper.out("{\"is_live\": false, \"message\": \"请先登录\"}\n");
  // The status stays set for the next two runs. With a failed exit an is_live of false is not
  // believed, and the message is sorted into login, limit or plain failure.
  helper.exit_code(1);
  EXPECT_EQ(run_stream_resolver(room(), settings(), "huya").error().message,
            "平台明确要求登录或安全验证：请先登录");
  helper.out("{\"is_live\": false, \"message\": \"risk control\"}\n");
  EXPECT_EQ(run_stream_resolver(room(), settings(), "huya").error().message,
            "平台临时限制，软件将自动重试：risk control");
  helper.out("{\"is_live\": false, \"message\": \"unsupported platform: foo\"}\n");
  EXPECT_EQ(run_stream_resolver(room(), settings(), "huya").error().message,
            "直播解析失败：unsupported platform: foo");
  // The usage line of status 2.
  helper.out("{\"is_live\": false, \"message\": \"usage: linkscout platform url [quality]\"}\n");
  helper.exit_code(2);
  EXPECT_EQ(run_stream_resolver(room(), settings(), "huya").error().message,
            "直播解析失败：usage: linkscout platform url [quality]");

  // Nothing on standard output, the document on standard error.
  helper.clear();
  // clear() has also taken back exit status 2: under a failed exit this same document would be an
  // error instead of an offline room.
  helper.err("{\"is_live\": false, \"message\": \"未开播或未解析到直播流\"}\n");
  auto offline = run_stream_resolver(room(), settings(), "huya");
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_FALSE(offline->live);
  EXPECT_EQ(offline->message, "未开播或未解析到直播流");

  // No document: the excerpt of standard error, else of standard output.
  helper.clear();
  std::string trace = "Traceback (most recent call last):\n";
  // With blanks joined, each round adds 20 characters, 2000 in all, far past the limit of 240.
  for (int i = 0; i < 100; ++i) trace += "  File \"x.py\", line 1\n";
  helper.err(trace);
  helper.out("plain output\n");
  helper.exit_code(1);
  auto none = run_stream_resolver(room(), settings(), "huya");
  ASSERT_FALSE(none);
  const std::string prefix = "解析器未返回有效结果：";
  ASSERT_TRUE(none.error().message.starts_with(prefix + "Traceback (most recent call last): File"));
  // The excerpt is plain ASCII here, so its 240 characters are also 240 bytes; only the prefix has
  // characters of several bytes.
  EXPECT_EQ(none.error().message.size(), prefix.size() + 240);
  helper.clear();
  // A bare number parses as JSON but is no document, so it is quoted in the error instead of being
  // mapped.
  helper.out("42\n");
  EXPECT_EQ(run_stream_resolver(room(), settings(), "huya").error().message, prefix + "42");
}

TEST(StreamResolver, StartFailures) {
  {
    test_support::TempDir empty("plumacast-nohelper");
    os::set_lookup_base(empty.path());
    EXPECT_EQ(run_stream_resolver(room(), settings(), "huya").error().message,
              "缺少侧车程序：linkscout");
    os::set_lookup_base(std::nullopt);
  }
  LinkscoutStandIn helper;
  // Replaces the whole mode by read-only. The program is still found but cannot be executed, which
  // gives a different error from a missing one.
  std::filesystem::permissions(helper.program(), std::filesystem::perms::owner_read);
  EXPECT_EQ(run_stream_resolver(room(), settings(), "huya").error().message,
            "无法启动解析器 linkscout：Permission denied");
}

TEST(StreamResolver, AGrandchildHoldingTheOutputDoesNotStretchTheCall) {
  LinkscoutStandIn helper;
  helper.out("{\"is_live\": false, \"message\": \"未开播\"}\n");
  // The grandchild inherits the output pipe and keeps it open after the helper exits, so a reader
  // that waits for end of file would wait for the grandchild too.
  helper.grandchild();
  const auto start = std::chrono::steady_clock::now();
  auto r = run_stream_resolver(room(), settings(), "huya");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->message, "未开播");
  EXPECT_LT(took, 10s) << "the grandchild sleeps 300 s";
  ASSERT_TRUE(helper.grandchild_pid().has_value());
  // Returning early is not enough: the processes the helper left behind must be gone as well,
  // within a grace of five seconds.
  EXPECT_TRUE(helper.none_running_within(5s)) << "the grandchild outlived the call";
}

TEST(StreamResolver, AStopKillsTheHelperAtOnce) {
  LinkscoutStandIn helper;
  helper.sleep_seconds(60);
  helper.grandchild();
  std::stop_source stop;
  std::thread stopper([&] {
    for (int i = 0; i < 200 && helper.log().empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = run_stream_resolver(room(), settings(), "huya", stop.get_token());
  // The thread uses stop and helper by reference, so it has to end before either goes out of
  // scope.
  stopper.join();
  EXPECT_FALSE(r);
  // The stopper needs at most about 2.2 s before it asks for the stop, and the helper would sleep
  // for 60 s, so a time under 10 s can only come from the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(helper.none_running_within(5s));
}

}  // namespace
}  // namespace plumacast::resolve
