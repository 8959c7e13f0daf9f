#include "plumacast/sites/douyin/probe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plumacast::sites::douyin {
namespace {

using namespace std::chrono_literals;

base::json::Value record(const std::string& changes = "{}") {
  auto base = base::json::parse(R"({"ready":true,"host":"www.douyin.com",
    "href":"https://www.douyin.com/user/SEC_1","secUid":"SEC_1","account":"abc","nickname":"小明",
    "avatar":"https://p3.douyinpic.com/a.jpg","livePages":[],"invalid":false,"verification":false,
    "accessLimited":false,"evidence":true,"liveSessionId":"","liveState":"offline",
    "verificationReason":"","restrictionReason":"","bodyText":""})");
  EXPECT_TRUE(base);
  auto patch = base::json::parse(changes);
  EXPECT_TRUE(patch);
  for (auto it = patch->begin(); it != patch->end(); ++it) {
    if (it->is_null()) {
      base->erase(it.key());
    } else {
      (*base)[it.key()] = *it;
    }
  }
  return *base;
}

TEST(DouyinProbeReader, MessagesInRuleOrder) {
  const std::string live_one = R"("liveState":"live","livePages":["https://live.douyin.com/777"])";
  struct Case {
    std::string changes;
    std::string error;
  };
  const Case cases[] = {
      // The host rule comes before a state the page carries.
      {R"({"host":"evil.example","liveState":"live","livePages":["https://live.douyin.com/1"]})",
       "抖音主页跳转到了非抖音域名"},
      {R"({"host":null})", "抖音主页跳转到了非抖音域名"},
      {R"({"invalid":true})", "抖音主播不存在或主页已经失效"},
      {R"({"secUid":")" + std::string(513, 'a') + R"("})", "没有从抖音主页取得稳定主播标识"},
      {R"({"secUid":"a/b"})", "没有从抖音主页取得稳定主播标识"},
      {R"({"secUid":""})", "没有从抖音主页取得稳定主播标识"},
      {R"({"evidence":false,"ready":false})", "抖音主页仍在加载"},
      {R"({"evidence":false,"verification":true,"verificationReason":"验证码"})",
       "抖音主页网页检测遇到登录或安全验证（验证码），本次网页通道无法确认开播状态"},
      // An empty reason stays empty; a missing one gets the stand-in word.
      {R"({"evidence":false,"verification":true})",
       "抖音主页网页检测遇到登录或安全验证（），本次网页通道无法确认开播状态"},
      {R"({"evidence":false,"verification":true,"verificationReason":null})",
       "抖音主页网页检测遇到登录或安全验证（页面验证提示），本次网页通道无法确认开播状态"},
      {R"({"liveState":"unknown","accessLimited":true,"restrictionReason":"访问过于频繁"})",
       "抖音页面临时受限（访问过于频繁），当前状态暂时无法确认，将继续值守"},
      {R"({"liveState":"unknown","accessLimited":true,"restrictionReason":5})",
       "抖音页面临时受限（页面访问限制），当前状态暂时无法确认，将继续值守"},
      {R"({"evidence":false})", "抖音主页尚未返回完整主播信息，稍后将自动重试"},
      {R"({"liveState":"unknown"})",
       "抖音主页未返回该主播的明确开播状态，当前状态暂时无法确认，将继续值守"},
      {R"({"liveState":"live","livePages":["https://live.douyin.com/1","https://live.douyin.com/2"]})",
       "抖音主页已返回开播状态，但直播入口尚未定位，当前状态暂时无法确认，将继续值守"},
      {R"({"liveState":"live","livePages":[5,"https://www.douyin.com/video/1"]})",
       "抖音主页已返回开播状态，但直播入口尚未定位，当前状态暂时无法确认，将继续值守"},
      // A definite state with evidence stands even while a prompt shows.
      {"{" + live_one + R"(,"ready":false,"verification":true})", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_douyin_profile_probe(record(c.changes), "房间名");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.changes << " " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.changes;
      EXPECT_EQ(r.error().message, c.error) << c.changes;
    }
  }
}

TEST(DouyinProbeReader, Results) {
  auto live = parse_douyin_profile_probe(
      record(R"({"liveState":"live","liveSessionId":"7312345678901234567",
        "livePages":["https://live.douyin.com/777","https://live.douyin.com/777?x=1"]})"),
      "房间名");
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_TRUE(live->live);
  EXPECT_TRUE(live->profile_state_confirmed);
  EXPECT_FALSE(live->needs_verification);
  EXPECT_EQ(live->platform, "douyin");
  EXPECT_EQ(live->live_page_url, "https://live.douyin.com/777");
  EXPECT_EQ(live->live_session_id, "douyin:7312345678901234567");
  EXPECT_EQ(live->canonical_source, "https://www.douyin.com/user/SEC_1");
  EXPECT_EQ(live->account_id, "SEC_1");
  EXPECT_EQ(live->room_name, "小明");
  EXPECT_EQ(live->avatar_url, "https://p3.douyinpic.com/a.jpg");
  EXPECT_EQ(live->message, "检测到主播开播");
  EXPECT_TRUE(live->stream_url.empty());

  auto offline = parse_douyin_profile_probe(
      record(R"({"liveSessionId":"42","nickname":"   ","avatar":"not a url",
        "livePages":["https://live.douyin.com/9"]})"),
      " 房间名 ");
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->live);
  EXPECT_EQ(offline->live_session_id, "");
  EXPECT_EQ(offline->live_page_url, "");
  EXPECT_EQ(offline->room_name, "房间名");
  EXPECT_EQ(offline->avatar_url, "");
  EXPECT_EQ(offline->message, "主播当前未开播");
}

model::ResolveResult answer(bool live) {
  model::ResolveResult r;
  r.live = live;
  r.platform = "douyin";
  r.message = live ? "检测到主播开播" : "主播当前未开播";
  return r;
}

const std::string kRoom = "https://www.douyin.com/user/SEC_1";
const std::string kCool = "；主页辅助检测冷却中，当前状态暂时无法确认，将继续值守";

std::string cached_text(const HomepageCheckState& s, os::SteadyTime at,
                        const std::string& room = kRoom) {
  auto c = homepage_assist_cached(s, room, at);
  if (!c) return "none";
  if (!*c) return c->error().message;
  return (*c)->live ? "live" : "offline";
}

TEST(HomepageCheckState, ReuseBackOffRecoveringAndGate) {
  const os::SteadyTime t0 = os::SteadyTime{} + 1000h;
  HomepageCheckState s;
  homepage_assist_bind_proxy(s, "  ");
  EXPECT_EQ(s.bound_proxy, "");
  EXPECT_EQ(cached_text(s, t0), "none");

  homepage_assist_store(s, kRoom, t0, answer(true));
  EXPECT_EQ(cached_text(s, t0 + 19900ms), "live");
  EXPECT_EQ(cached_text(s, t0 + 20s), "none");
  homepage_assist_store(s, kRoom, t0, answer(false));
  EXPECT_EQ(cached_text(s, t0 + 7999ms), "offline");
  EXPECT_EQ(cached_text(s, t0 + 8s), "none");

  // Back-off after failures in a row: 30, 60, then 120 s for good.
  os::SteadyTime at = t0 + 1min;
  for (auto wait : {30s, 60s, 120s, 120s}) {
    homepage_assist_store(s, kRoom, at, Outcome(base::fail("页面没有回应")));
    EXPECT_EQ(cached_text(s, at + wait - 1ms), "页面没有回应" + kCool);
    EXPECT_EQ(cached_text(s, at + wait), "none");
    at += wait;
  }
  // The first offline answer after failures: reused for 8 s, then held back
  // as recovering until 30 s have passed; a second agreeing answer clears it.
  homepage_assist_store(s, kRoom, at, answer(false));
  EXPECT_EQ(cached_text(s, at + 7s), "offline");
  EXPECT_EQ(cached_text(s, at + 9s), "抖音主页辅助检测正在恢复，当前状态暂时无法确认" + kCool);
  EXPECT_EQ(cached_text(s, at + 30s), "none");
  EXPECT_EQ(s.entries.at(kRoom).failures, 4u);
  homepage_assist_store(s, kRoom, at + 30s, answer(false));
  EXPECT_EQ(s.entries.at(kRoom).failures, 0u);
  EXPECT_EQ(cached_text(s, at + 39s), "none");
  // A live answer right after a failure ends the back-off at once.
  homepage_assist_store(s, kRoom, at + 40s, Outcome(base::fail("页面没有回应")));
  homepage_assist_store(s, kRoom, at + 41s, answer(true));
  EXPECT_EQ(s.entries.at(kRoom).failures, 0u);
  EXPECT_EQ(cached_text(s, at + 62s), "none");

  // Throttling pauses every room for 30 s; a new route lifts it.
  const std::string other = "https://www.douyin.com/user/OTHER";
  const std::string throttled =
      "抖音页面临时受限（访问过于频繁），当前状态暂时无法确认，将继续值守";
  const os::SteadyTime g = at + 10min;
  homepage_assist_store(s, kRoom, g, Outcome(base::fail(throttled)));
  EXPECT_EQ(cached_text(s, g + 29s, other), throttled + kCool);
  EXPECT_EQ(cached_text(s, g + 30s, other), "none");
  homepage_assist_store(s, kRoom, g + 31s, Outcome(base::fail(throttled)));
  homepage_assist_bind_proxy(s, " http://127.0.0.1:8080 ");
  EXPECT_EQ(s.bound_proxy, "http://127.0.0.1:8080");
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(cached_text(s, g + 32s, other), "none");
  EXPECT_EQ(cached_text(s, g + 32s), "none");
  homepage_assist_bind_proxy(s, "http://127.0.0.1:8080");
  homepage_assist_store(s, kRoom, g + 33s, answer(true));
  homepage_assist_bind_proxy(s, "http://127.0.0.1:8080 ");
  EXPECT_EQ(s.entries.size(), 1u) << "the same route keeps what it knows";
}

TEST(HomepageCheckState, CapAndPurge) {
  const os::SteadyTime t0 = os::SteadyTime{} + 1000h;
  HomepageCheckState s;
  for (int i = 0; i < 256; ++i) {
    homepage_assist_store(s, "room-" + std::to_string(i), t0 + std::chrono::seconds(i == 3 ? 0 : 1),
                          answer(false));
  }
  // room-3 is the oldest; room-0 is not.
  homepage_assist_store(s, "room-new", t0 + 2s, answer(false));
  EXPECT_EQ(s.entries.size(), 256u);
  EXPECT_FALSE(s.entries.contains("room-3"));
  EXPECT_TRUE(s.entries.contains("room-0"));
  // A known room does not evict another.
  homepage_assist_store(s, "room-0", t0 + 3s, answer(false));
  EXPECT_EQ(s.entries.size(), 256u);
  // 300 s untouched: forgotten at the next store of any room; 299 s kept.
  homepage_assist_store(s, "room-0", t0 + 301s, answer(false));
  EXPECT_EQ(s.entries.size(), 2u);  // room-0 (298 s) and room-new (299 s)
  EXPECT_TRUE(s.entries.contains("room-new"));
}

}  // namespace
}  // namespace plumacast::sites::douyin
