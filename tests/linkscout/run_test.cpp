// The program frame on the stand-in library: arguments, the fetch of each
// platform with its attempts and waits, the documents and the 40 s budget.

#include "linkscout/linkscout.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "scripted_library.hpp"

namespace linkscout {
namespace {

using plumacast::base::json::Value;
using testing::Call;
using testing::Failure;
using testing::Hang;
using testing::Script;
using testing::ScriptedLibrary;
using testing::StepClock;

// Runs linkscout's run function in this process on a library whose steps are scripted, and checks
// its exit status, printed JSON, calls and elapsed time. A test first queues results by step name,
// which are used up in the order they were added, then calls run_with, and afterwards reads from
// the script which steps ran, when and with what. Time comes from a step clock, so waits, hangs
// and the budget can be compared as exact numbers. JSON given to obj must be valid, since the
// parse result is used without a test.
Value obj(std::string_view text) {
  return *plumacast::base::json::parse(text);
}

// A live room with a single flv line and no hls. Its name differs from the names other sources
// give, so a test can tell which source won.
Value live_data() {
  return obj(R"({"is_live": true, "anchor_name": "流里的名字", "title": "标题",
                 "live_url": "https://www.example.com/1", "live_session_id": "x:1",
                 "variants": [{"quality": "原画", "flv": ["https://cdn/od.flv"], "hls": []}]})");
}

// A status of -1 means that run has not returned one, and doc keeps its default when the output is
// not JSON.
struct Outcome {
  int status = -1;
  std::string out;
  Value doc;
  double seconds = 0;
};

// The clock and the library are new for each call, so no time carries over between runs. The
// script belongs to the caller, because the recorded calls and resolvers are read after this
// returns.
Outcome run_with(Script& script, std::vector<std::string> args, Environment env = {}) {
  StepClock clock;
  ScriptedLibrary library(script, clock);
  std::ostringstream out;
  Outcome r;
  r.status = run(args, env, library, clock, out);
  r.out = out.str();
  r.seconds = clock.seconds();
  if (auto doc = plumacast::base::json::parse(r.out, plumacast::base::json::Repeats::last_wins))
    r.doc = *doc;
  return r;
}

// Returns the keys in document order, so comparing the result also checks the order of printing.
// It does not test for an object, so a test unsure of its output has to do that first.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// Too few arguments end with status 2, an unknown platform with status 1. Both are found before
// any step runs, as the empty call lists show.
TEST(Run, UsageAndUnsupportedPlatforms) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"huya"}}) {
    Script script;
    const Outcome r = run_with(script, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "{\"is_live\": false, \"message\": \"usage: linkscout platform url [quality]\"}\n");
    EXPECT_TRUE(script.calls.empty());
  }
  // The word is trimmed and lower-cased before it is looked up and shown, so " FOO " is reported
  // as foo.
  for (const auto& [word, shown] : std::vector<std::pair<std::string, std::string>>{
           {"foo", "foo"}, {"bilibili", "bilibili"}, {" FOO ", "foo"}}) {
    Script script;
    const Outcome r = run_with(script, {word, "https://a.b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "{\"is_live\": false, \"message\": \"unsupported platform: " + shown + "\"}\n");
    EXPECT_TRUE(script.calls.empty());
  }
}

// Blank or absent quality becomes OD, and a given one is trimmed but keeps its case, so " hd "
// becomes hd. Orientation 2 needs the platform douyin and exactly "2" after trimming: "02" gives
// 1, and so does "2" for huya. A fifth argument has no effect.
TEST(Run, ArgumentsAreTrimmedAndDefaulted) {
  struct Case {
    std::vector<std::string> args;
    std::string platform, address, quality;
    int orientation;
  };
  const std::vector<Case> cases = {
      {{"tiktok", "https://www.tiktok.com/@a/live"},
       "tiktok",
       "https://www.tiktok.com/@a/live",
       "OD",
       1},
      {{" TikTok ", "  https://www.tiktok.com/@a/live \t"},
       "tiktok",
       "https://www.tiktok.com/@a/live",
       "OD",
       1},
      {{"huya", "https://www.huya.com/1", "   "}, "huya", "https://www.huya.com/1", "OD", 1},
      {{"huya", "https://www.huya.com/1", " hd ", "2"}, "huya", "https://www.huya.com/1", "hd", 1},
      {{"douyin", "https://live.douyin.com/1", "SD", " 2 "},
       "douyin",
       "https://live.douyin.com/1",
       "SD",
       2},
      {{"douyin", "https://live.douyin.com/1", "SD", "02"},
       "douyin",
       "https://live.douyin.com/1",
       "SD",
       1},
      {{"douyin", "https://live.douyin.com/1", "SD", "1", "ignored"},
       "douyin",
       "https://live.douyin.com/1",
       "SD",
       1},
  };
  for (const auto& c : cases) {
    Script script;
    script.add("web_fetch", live_data());
    const Outcome r = run_with(script, c.args);
    ASSERT_EQ(r.status, 0) << c.args[0];
    ASSERT_EQ(script.resolvers.size(), 1u);
    EXPECT_EQ(script.resolvers[0].first, c.platform);
    EXPECT_EQ(script.resolvers[0].second.orientation, c.orientation);
    EXPECT_FALSE(script.resolvers[0].second.cookies.has_value());
    // No result was queued for stream_step, so the library works it out from the fetched data and
    // still records the call.
    ASSERT_EQ(script.ops(), (std::vector<std::string>{"web_fetch", "stream_step"}));
    EXPECT_EQ(script.calls[0].argument, c.address);
    // The full time limit of one web fetch, which the budget test below relies on for its sums.
    EXPECT_EQ(script.calls[0].timeout_ms, 12000);
    EXPECT_EQ(script.calls[1].argument, c.quality);
    EXPECT_EQ(r.doc["platform"], c.platform);
  }
}

// Short links and user pages need the app fetch; other douyin addresses go to the web fetch.
TEST(Run, DouyinFetchChoiceByAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://v.douyin.com/AbC/", "app_fetch"},
      {"https://www.douyin.com/user/MS4w", "app_fetch"},
      {"https://www.douyin.com/follow/live/1", "web_fetch"},
      {"https://live.douyin.com/123", "web_fetch"},
      {"https://V.DOUYIN.COM/AbC/", "web_fetch"},  // the host test is case-sensitive
  };
  for (const auto& [address, op] : cases) {
    Script script;
    script.add(op, live_data());
    const Outcome r = run_with(script, {"douyin", address});
    EXPECT_EQ(r.status, 0) << address;
    // Looks at the first call alone, because the stream step follows the fetch.
    EXPECT_EQ(script.calls.front().op, op) << address;
  }
}

TEST(Run, KuaishouRetriesWithWaitsOfTwoAndFourSeconds) {
  {
    Script script;
    // The three texts differ so that the output shows which attempt is reported: the last one.
    for (const char* m : {"第一次", "第二次", "平台拒绝访问（HTTP 403）"})
      script.add("web_fetch", Failure{m});
    const Outcome r = run_with(script, {"kuaishou", "https://live.kuaishou.com/u/abc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"平台拒绝访问（HTTP 403）\"}\n");
    ASSERT_EQ(script.calls.size(), 3u);
    // A scripted failure takes no time on the clock, so the start times are the waits added up: 0,
    // then 2, then 2 + 4 = 6.
    EXPECT_DOUBLE_EQ(script.calls[1].at, 2.0);
    EXPECT_DOUBLE_EQ(script.calls[2].at, 6.0);
    ASSERT_EQ(script.resolvers.size(), 1u);
    // Kuaishou gets an empty cookie string, not an absent one; the other platforms tested without
    // cookies get no value.
    EXPECT_EQ(script.resolvers[0].second.cookies, std::optional<std::string>(""));
  }
  {
    Script script;
    // One failure costs one wait, and the success that follows ends the attempts at 2 s.
    script.add("web_fetch", Failure{"网络请求超时"});
    script.add("web_fetch", live_data());
    const Outcome r = run_with(script, {"kuaishou", "https://live.kuaishou.com/u/abc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_DOUBLE_EQ(r.seconds, 2.0);
    EXPECT_EQ(r.doc["is_live"], true);
  }
}

// The profile pass is tried again both after a failure and after a reply that holds no profile, so
// the third reply here is the one used. Its name and picture then replace what the stream gave.
TEST(Run, TaobaoProfilePassFeedsTheOverrideAndIsWrittenLast) {
  Script script;
  script.add("web_fetch", live_data());
  script.add("web_fetch_raw", Failure{"网络请求超时"});
  script.add("web_fetch_raw", obj(R"({"data": "not a mapping"})"));
  script.add(
      "web_fetch_raw",
      obj(R"({"data": {"broadCaster": {"accountName": " 淘宝主播 ", "headImg": "//img/a.jpg"}}})"));
  const Outcome r = run_with(script, {"taobao", "https://tbzb.taobao.com/live?liveId=1"},
                             {{"KOVRA_TAOBAO_COOKIES", "  t=1; x=2  "}});
  ASSERT_EQ(r.status, 0) << r.out;
  // The cookie text from the environment is trimmed before it reaches the resolver.
  EXPECT_EQ(script.resolvers[0].second.cookies, std::optional<std::string>("t=1; x=2"));
  EXPECT_EQ(r.doc["anchor_name"], "淘宝主播");  // over the stream's own name
  EXPECT_EQ(r.doc["avatar"], "https://img/a.jpg");
  EXPECT_EQ(r.doc["avatar_url"], "https://img/a.jpg");
  EXPECT_DOUBLE_EQ(r.seconds, 3.0);
  // The cookies must not show up in the output, which other programs read.
  EXPECT_EQ(r.out.find("t=1"), std::string::npos);
}

TEST(Run, TaobaoProfilePassFindingNothingStillPrintsTheStream) {
  Script script;
  script.add("web_fetch", live_data());
  // Three readable replies without a profile use up all attempts. The time is 3 s, the same as
  // when the third attempt succeeds, so no wait follows the last one.
  for (int i = 0; i < 3; ++i) script.add("web_fetch_raw", obj(R"({"data": {"x": 1}})"));
  const Outcome r = run_with(script, {"taobao", "https://tbzb.taobao.com/live?liveId=1"},
                             {{"KOVRA_TAOBAO_COOKIES", "   "}});
  ASSERT_EQ(r.status, 0);
  // A cookie variable of blanks counts as not set, so the resolver gets no value at all.
  EXPECT_FALSE(script.resolvers[0].second.cookies.has_value());
  EXPECT_DOUBLE_EQ(r.seconds, 3.0);
  EXPECT_EQ(r.doc["anchor_name"], "流里的名字");
  EXPECT_EQ(r.doc["flv_url"], "https://cdn/od.flv");
}

// Once the fetch has succeeded, a failing stream step still ends with status 0 and a document that
// says the room is not live. An empty message or an empty result is given the default text, so the
// message is never blank.
TEST(Run, StreamStepFailuresGiveTheFailureForm) {
  struct Case {
    testing::Step step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Failure{"直播源解析失败：没有线路"}, "直播源解析失败：没有线路"},
      {Failure{""}, "未开播或未解析到直播流"},
      {Value(nullptr), "未开播或未解析到直播流"},  // an empty JSON text
  };
  for (const auto& c : cases) {
    Script script;
    // The streamer's name and face come from the fetched data, so the failure form can carry them
    // although the stream step gave no record.
    script.add("web_fetch",
               obj(R"({"is_live": true, "user": {"name": "名字", "face": "https://f"}})"));
    script.add("stream_step", c.step);
    const Outcome r = run_with(script, {"weibo", "https://weibo.com/l/1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(keys(r.doc), (std::vector<std::string>{"is_live", "message", "anchor_name", "avatar",
                                                     "avatar_url"}));
    EXPECT_EQ(r.doc["is_live"], false);
    EXPECT_EQ(r.doc["message"], c.message);
    EXPECT_EQ(r.doc["anchor_name"], "名字");
  }
}

// The fetched data's name is written over the record's in place, so the key order stays as it was.
// An empty name must not wipe out one that the record already has.
TEST(Run, ExtractedNameReplacesTheRecordsNameOnlyWhenNonEmpty) {
  {
    Script script;
    script.add("web_fetch", obj(R"({"is_live": false, "anchor_name": "数据里的名字"})"));
    script.add("stream_step",
               obj(R"({"platform": "yy", "anchor_name": "记录里的", "is_live": false})"));
    const Outcome r = run_with(script, {"yy", "https://www.yy.com/1"});
    EXPECT_EQ(r.doc["anchor_name"], "数据里的名字");
    EXPECT_EQ(keys(r.doc), (std::vector<std::string>{"platform", "anchor_name", "is_live"}));
  }
  {
    Script script;
    script.add("web_fetch", obj(R"({"is_live": false, "anchor_name": ""})"));
    script.add("stream_step",
               obj(R"({"platform": "yy", "anchor_name": "记录里的", "is_live": false})"));
    const Outcome r = run_with(script, {"yy", "https://www.yy.com/1"});
    EXPECT_EQ(r.doc["anchor_name"], "记录里的");
  }
}

// The owner must be a mapping; a string there ends the run with status 1 and a bare failure form,
// unlike a failed stream step, which keeps status 0.
TEST(Run, UnreadableStreamerRecordEndsWithStatusOne) {
  Script script;
  script.add("web_fetch", obj(R"({"is_live": true, "owner": "not a mapping"})"));
  const Outcome r = run_with(script, {"douyin", "https://live.douyin.com/1"});
  EXPECT_EQ(r.status, 1);
  // Checked first because keys walks the document without testing its type.
  ASSERT_TRUE(r.doc.is_object()) << r.out;
  EXPECT_EQ(keys(r.doc), (std::vector<std::string>{"is_live", "message"}));
  EXPECT_NE(r.doc["message"].get<std::string>().find("失败"), std::string::npos);
}

TEST(Run, StreamRecordKeysInOrderAndOfflineHasNoAddresses) {
  Script script;
  // The first variant mixes usable and unusable lines: the ftp address is dropped, and the one
  // starting with // is kept with https: added.
  script.add("web_fetch", obj(R"({"is_live": true, "anchor_name": "主播", "title": "t",
      "live_url": "https://www.huya.com/1", "live_session_id": "huya:9", "account_id": "7",
      "variants": [{"quality": "原画", "flv": ["https://a/1.flv", "ftp://bad/x.flv", "//b/2.flv"],
                    "hls": ["https://a/1.m3u8"]},
                   {"quality": "高清", "flv": ["https://a/hd.flv"], "hls": []}]})"));
  const Outcome r = run_with(script, {"huya", "https://www.huya.com/1"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(keys(r.doc),
            (std::vector<std::string>{"platform", "anchor_name", "is_live", "title", "quality",
                                      "flv_url", "m3u8_url", "record_url", "backup_urls",
                                      "live_url", "live_session_id", "account_id"}));
  EXPECT_EQ(r.doc["record_url"], "https://a/1.flv");
  // The backups hold neither the chosen flv line, nor the hls line, which has its own field, nor
  // the lower quality's line.
  EXPECT_EQ(r.doc["backup_urls"], obj(R"(["https://b/2.flv"])"));

  Script offline;
  // The data lists a line although the room is offline; it must not be printed, yet the address
  // keys stay, holding empty values.
  offline.add(
      "web_fetch",
      obj(R"({"is_live": false, "variants": [{"quality": "原画", "flv": ["https://a/1.flv"]}]})"));
  const Outcome o = run_with(offline, {"huya", "https://www.huya.com/1"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.doc["is_live"], false);
  EXPECT_EQ(o.doc["flv_url"], "");
  EXPECT_EQ(o.doc["record_url"], "");
  EXPECT_EQ(o.doc["backup_urls"], Value::array());
}

TEST(Run, RednoteEnrichmentStepsRunIndependentlyAndTheRawDataWins) {
  // Has neither name nor stream lines, so whatever the record shows of them must come from the
  // steps under test.
  const Value data =
      obj(R"({"is_live": true, "live_url": "https://www.xiaohongshu.com/livestream/5",
                             "variants": []})");
  // The name is the part of the title before the site's suffix, and the avatar sits in the state
  // object inside the script.
  const std::string page =
      "<html><title>页面名字 - "
      "小红书</title><script>window.__INITIAL_STATE__={\"user\":{\"userPageData\":"
      "{\"basicInfo\":{\"images\":\"https://img/page.jpg\"}}}}</script></html>";
  {
    // a fails: b still runs and gives the page's name and avatar.
    Script script;
    script.add("app_fetch", data);
    script.add("app_fetch_raw", Failure{"网络请求超时"});
    script.add("page_request", Value(page));
    const Outcome r = run_with(script, {"rednote", "https://www.xiaohongshu.com/livestream/5"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.doc["anchor_name"], "页面名字");
    EXPECT_EQ(r.doc["avatar"], "https://img/page.jpg");
  }
  {
    // a succeeds: its name wins over the page's, the page's avatar fills in.
    Script script;
    script.add("app_fetch", data);
    // The nickname and the flv address are percent-encoded inside the deeplink. The empty hostInfo
    // gives no picture, which leaves the avatar to the page.
    script.add("app_fetch_raw", obj(R"({"liveStream": {"roomData": {"roomInfo": {"deeplink":
                   "xhsdiscover://live_audience?host_nickname=%E7%9B%B4%E6%92%AD%E5%90%8D&flvUrl=http%3A%2F%2Flive.xhscdn.com%2Flive%2F5.flv%3Fa%3D1"},
                   "hostInfo": {}}}})"));
    script.add("page_request", Value(page));
    const Outcome r = run_with(script, {"rednote", "https://www.xiaohongshu.com/livestream/5"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.doc["anchor_name"], "直播名");
    EXPECT_EQ(r.doc["avatar"], "https://img/page.jpg");
    // The deeplink's plain http address on the live host comes out as https on the live-play host.
    EXPECT_EQ(r.doc["flv_url"], "https://live-play.xhscdn.com/live/5.flv?a=1");
    // No hls address was given; it is made from the flv one by changing the extension and keeping
    // the query.
    EXPECT_EQ(r.doc["m3u8_url"], "https://live-play.xhscdn.com/live/5.m3u8?a=1");
  }
}

// The fetched live_url is used for the desktop page only if it is https on exactly the site's
// host. The three values break this by host, by scheme and by a longer host that begins the same
// way, and the address from the command line is used instead.
TEST(Run, RednoteDesktopPageOnlyForRednoteSiteAddresses) {
  for (const std::string live_url : {"https://evil.example/page", "http://www.xiaohongshu.com/x",
                                     "https://www.xiaohongshu.com.evil.example/x"}) {
    Script script;
    script.add("app_fetch", obj(R"({"is_live": false, "live_url": ")" + live_url + R"("})"));
    script.add("app_fetch_raw", Failure{"x"});
    // Three pages are queued because a page that names no streamer can lead to further attempts.
    for (int i = 0; i < 3; ++i) script.add("page_request", Value("<html></html>"));
    const Outcome r = run_with(script, {"rednote", "https://www.xiaohongshu.com/livestream/5?a=1"});
    EXPECT_EQ(r.status, 0);
    for (const Call& c : script.calls) {
      if (c.op == "page_request") {
        // Compares the start only, so the page address may carry more query text after the given
        // one.
        EXPECT_TRUE(c.argument.starts_with("https://www.xiaohongshu.com/livestream/5?a=1"))
            << c.argument;
      }
    }
  }
}

// A hang uses up the time limit of its step on the clock. Optional steps that hang are given up
// and the stream is still printed with status 0, while a required fetch that hangs ends the run
// with status 1 and the timeout message.
TEST(Run, BudgetSkipsHangingOptionalStepsAndTimesOutRequiredFetches) {
  {
    // Taobao: the profile pass hangs on every attempt.
    Script script;
    script.add("web_fetch", live_data());
    for (int i = 0; i < 3; ++i) script.add("web_fetch_raw", Hang{});
    const Outcome r = run_with(script, {"taobao", "https://tbzb.taobao.com/live?liveId=1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.doc["flv_url"], "https://cdn/od.flv");
    EXPECT_LE(r.seconds, 40.0);
  }
  {
    // Rednote: the raw fetch and every desktop page hang.
    Script script;
    script.add("app_fetch", live_data());
    script.add("app_fetch_raw", Hang{});
    for (int i = 0; i < 3; ++i) script.add("page_request", Hang{});
    const Outcome r = run_with(script, {"rednote", "https://www.xiaohongshu.com/livestream/5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.doc["is_live"], true);
    EXPECT_LE(r.seconds, 40.0);
    for (const Call& c : script.calls) {
      if (c.op != "stream_step") {
        // No fetch may start once the 40 s are gone. The stream step is left out of this bound.
        EXPECT_LT(c.at, 40.0) << c.op;
      }
    }
  }
  {
    // Kuaishou: each attempt hangs; the third is cut to what is left.
    Script script;
    for (int i = 0; i < 3; ++i) script.add("web_fetch", Hang{});
    const Outcome r = run_with(script, {"kuaishou", "https://live.kuaishou.com/u/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"is_live\": false, \"message\": \"网络请求超时\"}\n");
    EXPECT_LE(r.seconds, 40.0);
    ASSERT_EQ(script.calls.size(), 3u);
    // Two attempts of 12 s and the waits of 2 s and 4 s make 12 + 2 + 12 + 4 = 30 s, so 10 s of
    // the 40 are left for the third attempt instead of the full 12.
    EXPECT_EQ(script.calls[2].timeout_ms, 10000);
  }
  {
    Script script;
    // A platform with a single scripted hang gives the same timeout message as one that has used
    // up its retries.
    script.add("web_fetch", Hang{});
    const Outcome r = run_with(script, {"huya", "https://www.huya.com/1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.doc["message"], "网络请求超时");
  }
}

}  // namespace
}  // namespace linkscout
