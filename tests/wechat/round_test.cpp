/*
 * Runs single watch rounds under a fake clock and with scripted helpers, checking the answer, the
 * task's state and the helper calls behind them. A live round takes three calls: the watch helper
 * polls, the capture helper delivers the address, and the watch helper restores. The two helpers
 * have separate scripts, each used up in order, so the replies queued must match the rounds that
 * follow. Rounds depend on the time since the last check, so tests advance the clock between them.
 * live_result is tested apart, on literal replies and a fixed time.
 */
#include "plumacast/sites/wechat/watch_round.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "plumacast/core/resolve_slot.hpp"
#include "plumacast/sites/wechat/watch_loop.hpp"
#include "plumacast/store/rooms.hpp"
#include "wechat_fixture.hpp"

namespace plumacast::wechat_test {
namespace {

using namespace sites::wechat;

// Expiry times in the test addresses are built from this value, so the results do not depend on
// the real date.
constexpr std::int64_t kNow = 1767225600;  // the fake clock's wall time, 2026-01-01

// Works out the expected digest in the test itself, as 64 lower-case hex digits for 32 bytes.
std::string hex_sha256(std::string_view s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // Two digits and the closing zero. The format keeps a leading zero, so the byte 10 becomes 0a
    // and the length stays fixed.
    char buf[3];
    snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// Writes lower-case hex without a prefix, the form used for the expiry in these addresses: kNow
// becomes 6955b900 and kNow + 60 becomes 6955b93c.
std::string hex(std::int64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%llx", static_cast<long long>(v));
  return buf;
}

class RoundTest : public WechatTest {
 protected:
  void SetUp() override {
    WechatTest::SetUp();
    id_ = bind_new("主播甲", 1);
    ASSERT_TRUE(sites::wechat::set_enabled(core(), id_, true, true));
    // Binding has already called the helper, so the log is cleared to let tests count only the
    // calls of their own rounds.
    clear_calls();
  }
  // Reads the room afresh for each round. The store lock ends with this function, so poll starts
  // without it being held.
  model::Room room() {
    auto db = core().store.lock();
    return **store::get_room(*db, id_);
  }
  base::Result<model::ResolveResult> round(bool force = false) {
    return sites::wechat::poll(core(), room(), force);
  }
  // Takes the watch mutex, since the entries are shared with the code that runs rounds. at()
  // throws if the room has no entry, so a lost task fails the test instead of adding an empty one.
  std::string state() {
    std::lock_guard lock(core().wechat_watch.mutex);
    return core().wechat_watch.entries.at(id_).state;
  }
  static njson offline() { return says({{"ok", true}, {"state", "offline"}}); }
  // The default pid is the same as in capture_reply, so the two agree unless a test changes one of
  // them.
  static njson live(std::int64_t pid = 77) {
    return says(
        {{"ok", true},
         {"state", "live"},
         {"ticket",
          {{"live_hwnd", 5}, {"live_pid", pid}, {"live_started", 6}, {"created_window", true}}}});
  }
  static njson restored() { return says({{"ok", true}}); }
  // Returns the bare reply, not a finished step as the helpers above do. Tests can then alter it,
  // wrap it with says, or put it in a step with a delay.
  static njson capture_reply(const std::string& url, std::int64_t pid = 77,
                             std::string identity = "场次1") {
    return {{"ok", true},
            {"displayName", "主播甲"},
            {"streamUrl", url},
            {"identity", identity},
            {"pid", pid}};
  }
  // Moves the wall and monotonic clocks past the task's next check.
  void next_round() { clock_.advance(181s); }

  std::string id_;
};

TEST_F(RoundTest, OfflineBeforeAnyLiveCalibratesThenLiveThenWaiting) {
  const std::string url =
      "https://pull.liveplay.myqcloud.com/live/a.flv?txTime=" + hex(kNow + 3600);
  // Three rounds use these four replies: offline for the first, live and restored for the second,
  // offline for the third.
  watch_steps(njson::array({offline(), live(), restored(), offline()}));
  capture_steps(njson::array({says(capture_reply(url))}));
  auto first = round();
  ASSERT_TRUE(first) << first.error().message;
  // As long as no live round has succeeded, offline does not count as a confirmed result and asks
  // for verification. The third round gets the same reply after a live one and simply waits.
  EXPECT_TRUE(first->needs_verification);
  EXPECT_EQ(first->message, sites::wechat::kCalibratingText);
  EXPECT_EQ(state(), "calibrating");

  next_round();
  auto second = round();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->live);
  EXPECT_EQ(second->stream_url, url);
  EXPECT_EQ(second->live_session_id, "wechat:" + hex_sha256("场次1"));
  EXPECT_EQ(second->account_id, "wechat-watch:" + id_);
  EXPECT_EQ(state(), "live");
  const auto log = calls();
  // One call from the first round and three from the second, so indexes 1 to 3 are poll, capture
  // and restore.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2]["program"], "wechat-capture");
  // The pid is taken from the ticket of the poll just before, which ties the capture to the window
  // that was found live.
  EXPECT_EQ(log[2]["argv"], njson::array({"--pid", "77", "--timeout-ms", "10000"}));
  EXPECT_EQ(log[3]["program"], "wechat-watch");
  EXPECT_NE(log[3]["request"].get<std::string>().find("\"action\":\"restore\""), std::string::npos);
  EXPECT_NE(log[3]["request"].get<std::string>().find("\"ticket\":{\"created_window\":true"),
            std::string::npos);

  next_round();
  auto third = round();
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_FALSE(third->live);
  EXPECT_FALSE(third->needs_verification);
  EXPECT_EQ(third->message, "指定主页本轮未显示已验证的开播入口");
  EXPECT_EQ(state(), "waiting");
}

TEST_F(RoundTest, CaptureChecksEachFollowedByTheRestore) {
  struct Case {
    std::string name;
    njson capture;
    std::string want;
  };
  const std::string good = "https://pull.liveplay.myqcloud.com/live/a.flv";
  // The pid must be a number equal to the ticket's, so the text "77" is refused like 78. The host
  // is compared from its end, which stops a name that merely begins with an accepted domain.
  // WSTIME and M3U8 in capitals show that letter case is ignored for both. An expiry 30 s ahead is
  // too close, while an address without one is accepted.
  const Case cases[] = {
      {"other pid", capture_reply(good, 78), "捕获结果的直播进程与目标窗口不一致，未继续录制"},
      {"pid as text",
       [&] {
         auto r = capture_reply(good);
         r["pid"] = "77";
         return r;
       }(),
       "捕获结果的直播进程与目标窗口不一致，未继续录制"},
      {"host containing a domain",
       capture_reply("https://liveplay.myqcloud.com.evil.example/a.flv"),
       "直播源不是已支持的视频号媒体域名，未继续自动录制"},
      {"WSTIME 30 s ahead", capture_reply(good + "?WSTIME=" + hex(kNow + 30)),
       "本场直播源已过期或即将过期，请重新获取"},
      {"txTime not hex", capture_reply(good + "?txTime=12g4"), "直播源有效期无法确认"},
      {"identity of 1025 bytes", capture_reply(good, 77, std::string(1025, 'i')),
       "直播场次身份不完整，未复用历史直播源"},
      {"identity with a line feed", capture_reply(good, 77, "a\nb"),
       "直播场次身份不完整，未复用历史直播源"},
      {"subdomain with M3U8", capture_reply("https://x.video.qq.com/live/A.M3U8"), ""},
      {"no expiry", capture_reply(good), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh binding, as a failure needs one.
    watch_steps(njson::array({bound("主播甲", 1)}));
    ASSERT_TRUE(bind("主播甲", id_));
    ASSERT_TRUE(sites::wechat::set_enabled(core(), id_, true, true));
    // Replaces the script only after the bind above has used its own reply.
    watch_steps(njson::array({live(), restored()}));
    capture_steps(njson::array({says(c.capture)}));
    clear_calls();
    auto r = round();
    ASSERT_TRUE(r) << r.error().message;
    const auto log = calls();
    // Poll, capture and restore, also for a refused capture: the restore does not depend on
    // whether the address was accepted.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[2]["request"].get<std::string>().find("\"action\":\"restore\""),
              std::string::npos);
    if (c.want.empty()) {
      EXPECT_TRUE(r->live) << r->message;
      EXPECT_EQ(state(), "live");
    } else {
      // A refused capture is no error of the call. It comes back as a result that asks for
      // attention and carries the reason after a common prefix.
      EXPECT_TRUE(r->needs_verification);
      EXPECT_EQ(r->message, std::string(sites::wechat::kAttentionPrefix) + c.want);
      EXPECT_EQ(state(), "needs_attention");
    }
  }
}

TEST_F(RoundTest, ForcedRoundKeepsNinetySecondsBetweenHomeChecks) {
  watch_steps(njson::array({offline()}));
  ASSERT_TRUE(round());
  clear_calls();
  // Only 60 of the 90 seconds have passed, so even a forced round must not call the helper. The 30
  // s added further down bring it to exactly 90, which is enough.
  clock_.advance(60s);
  auto early = round(true);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->message, "直播源等待安全复核，不会复用旧地址；最短主页检查间隔为90秒");
  EXPECT_TRUE(calls().empty());
  // Before the next check time a plain round answers from the last one.
  auto copy = round(false);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->message, sites::wechat::kCalibratingText);
  EXPECT_TRUE(calls().empty());
  // A reconnect of the recording goes the same forced way.
  sites::wechat::install_watch_poll(core());
  // The clock still stands at 60 s, so getting the same message as the forced round shows that a
  // reconnect cannot get round the limit.
  auto reconnect = core::resolve_live_in_slot(core(), *core().app, room(), model::Settings{});
  ASSERT_TRUE(reconnect);
  EXPECT_EQ(reconnect->message, early->message);
  EXPECT_TRUE(calls().empty());
  clock_.advance(30s);
  auto checked = round(true);
  ASSERT_TRUE(checked);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(RoundTest, TaskDisabledDuringTheCaptureRecordsNothing) {
  watch_steps(njson::array({live(), restored()}));
  // The delay keeps the capture running long enough for the test to switch the task off in the
  // meantime.
  capture_steps(njson::array({njson{
      {"stdout", capture_reply("https://a.video.qq.com/x.flv").dump()}, {"sleep_ms", 1500}}}));
  auto running = std::async(std::launch::async, [&] { return round(); });
  // Wait until the capture runs, then switch the task off.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  // The second logged call is the capture, after the poll. Switching off earlier would test a
  // cancelled poll instead.
  while (calls().size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sites::wechat::set_enabled(core(), id_, false, false));
  auto r = running.get();
  // A cancelled round is an error, unlike a refused capture. The state set by switching off stays
  // paused, and no state event is written, so the late result leaves no trace.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "视频号值守操作已取消，旧结果不会启动录制");
  EXPECT_EQ(calls().size(), 3u);  // the restore still ran
  EXPECT_EQ(state(), "paused");
  EXPECT_EQ(event_count("wechat_watch_state"), 0);
}

TEST_F(RoundTest, FailureWritesOneWarningAndStopsTheHelpersUntilANewBind) {
  watch_steps(njson::array({says({{"ok", false}, {"code", "GONE"}, {"message", "主页已关闭"}})}));
  auto r = round();
  ASSERT_TRUE(r);
  // The text is put together from the common prefix, the helper's message and its code in
  // full-width brackets.
  EXPECT_EQ(r->message, "视频号辅助值守需要处理：主页已关闭（GONE）");
  EXPECT_EQ(sql("SELECT level,details FROM event_logs WHERE event='wechat_watch_state';"),
            "warning|视频号辅助值守需要处理：主页已关闭（GONE）\n");
  clear_calls();
  // The next check is due by now, so it is the failure and not the interval that keeps the helper
  // from being called. The old message is repeated without a second event.
  next_round();
  auto later = round();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->message, "视频号辅助值守需要处理：主页已关闭（GONE）");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(event_count("wechat_watch_state"), 1);
  // The first reply serves the new bind and the second the round after it, whose single call shows
  // that checking has resumed.
  watch_steps(njson::array({bound("主播甲", 1), offline()}));
  ASSERT_TRUE(bind("主播甲", id_));
  ASSERT_TRUE(sites::wechat::set_enabled(core(), id_, true, true));
  clear_calls();
  ASSERT_TRUE(round());
  EXPECT_EQ(calls().size(), 1u);
}

TEST(LiveResult, FormsAndChecks) {
  model::Room room;
  room.id = "r";
  room.name = "房间";
  // Complete except for the address, so it serves as the missing-address case itself and as the
  // base for the others.
  const njson base = {{"ok", true}, {"displayName", "甲"}, {"identity", "i"}};
  auto with_url = [&](njson url) {
    njson r = base;
    r["streamUrl"] = std::move(url);
    return r;
  };
  struct Case {
    njson reply;
    std::string want;  // empty: live
  };
  // The expiry must be at least 60 s ahead: kNow + 60 passes and kNow + 59 does not.
  // 7fffffffffffffff is the largest signed 64-bit number and is accepted even with an encoded plus
  // sign, while 8000000000000000 is one too many and counts as unreadable. -1 can be read but lies
  // in the past, so it gives the expired message. evilvideo.qq.com fails because a domain has to
  // match from a dot onwards.
  const Case cases[] = {
      {njson{{"ok", "true"}}, "未取得可用的视频号直播源"},
      {[&] {
         njson r = with_url("https://video.qq.com/a.flv");
         r["displayName"] = "乙";
         return r;
       }(),
       "捕获返回的主播与绑定主页不一致或身份不完整，已阻止误录"},
      {base, "直播源为空"},
      {with_url("https://video.qq.com/" + std::string(16384, 'a') + ".flv"),
       "直播源地址过长，未继续录制"},
      {with_url(""), "直播源地址无效"},
      {with_url("ftp://video.qq.com/a.flv"), "直播源不是已支持的视频号媒体域名，未继续自动录制"},
      {with_url("https://u:p@video.qq.com/a.flv"),
       "直播源不是已支持的视频号媒体域名，未继续自动录制"},
      {with_url("https://evilvideo.qq.com/a.flv"),
       "直播源不是已支持的视频号媒体域名，未继续自动录制"},
      {with_url("https://video.qq.com/a.mp4"), "未取得支持的视频号直播流格式"},
      {with_url("https://video.qq.com/a.flv?wstime=-1"), "本场直播源已过期或即将过期，请重新获取"},
      {with_url("https://video.qq.com/a.flv?txTime=8000000000000000"), "直播源有效期无法确认"},
      {with_url("https://video.qq.com/a.flv?txTime=" + hex(kNow + 60)), ""},
      {with_url("https://video.qq.com/a.flv?txTime=" + hex(kNow + 59)),
       "本场直播源已过期或即将过期，请重新获取"},
      {with_url("https://video.qq.com/a.flv?txTime=%2B7fffffffffffffff"), ""},
      // A plain "+" is a form-encoded space: no number.
      {with_url("https://video.qq.com/a.flv?txTime=+7fffffffffffffff"), "直播源有效期无法确认"},
  };
  for (const auto& c : cases) {
    auto r = sites::wechat::live_result(room, "甲", c.reply, kNow);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.reply.dump() << r.error().message;
      EXPECT_EQ(r->room_name, "甲");
      EXPECT_EQ(r->message, "已从核对的微信直播窗口获取本场直播源");
    } else {
      ASSERT_FALSE(r) << c.reply.dump();
      EXPECT_EQ(r.error().message, c.want) << c.reply.dump();
    }
  }
  // The flag says whether a live round has been seen before. Without one, offline still means
  // calibrating.
  EXPECT_EQ(sites::wechat::offline_result(room, false).message, sites::wechat::kCalibratingText);
  EXPECT_TRUE(sites::wechat::offline_result(room, false).needs_verification);
  EXPECT_FALSE(sites::wechat::offline_result(room, true).needs_verification);
  // A result that asks for attention shows the stored room name, while a live result above shows
  // the name from the reply.
  EXPECT_EQ(sites::wechat::attention_result(room, "t").room_name, "房间");
}

}  // namespace
}  // namespace plumacast::wechat_test
