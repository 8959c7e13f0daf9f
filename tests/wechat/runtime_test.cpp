/*
 * Drives binding, enabling, state reports, status and invalidation of the watch tasks against a
 * real core, with scripted replies in place of the page helper. A test usually scripts a reply,
 * binds a name to a window, then checks the returned error or listing against the rows in the
 * database. A task lives in two places: its room row in the store, and an in-memory entry guarded
 * by the watch mutex. The entry carries a generation number that a new bind or an invalidation
 * raises, and a state report with an older number leaves no trace. Several tests change one of the
 * two places and check how the runtime copes with the other.
 */
#include "plumacast/sites/wechat/watch_runtime.hpp"

#include <gtest/gtest.h>

#include "plumacast/core/shutdown.hpp"
#include "plumacast/core/wechat_watch_rooms.hpp"
#include "plumacast/store/rooms.hpp"
#include "wechat_fixture.hpp"

namespace plumacast::wechat_test {
namespace {

using namespace sites::wechat;

class RuntimeTest : public WechatTest {
 protected:
  // Both layers of the lookup are dereferenced unchecked, so the id must name a stored room. The
  // room is returned by value and stays usable after the store lock ends.
  model::Room room_of(const std::string& id) {
    auto db = core().store.lock();
    return **store::get_room(*db, id);
  }
  // Locks the watch mutex itself, so call it without holding that lock. It throws when the room
  // has no entry, so a bind must have come first.
  std::uint64_t generation(const std::string& id) {
    std::lock_guard lock(core().wechat_watch.mutex);
    return core().wechat_watch.entries.at(id).generation;
  }
};

TEST_F(RuntimeTest, BindFromTheMiniWindowIsRefusedFirst) {
  watch_steps(njson::array({bound("甲", 1)}));
  // The request also lacks consent and a name, so getting the window message shows that the window
  // is checked before those.
  sites::wechat::BindRequest request{"mini", false, "", std::nullopt, 1};
  auto r = sites::wechat::bind(core(), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "视频号值守只允许从主界面操作");
  // A good reply was ready, so the empty call log shows that the helper was not even started.
  EXPECT_TRUE(calls().empty());
}

TEST_F(RuntimeTest, NewBindListsAPausedBoundTaskAndLogsOnce) {
  const std::string id = bind_new("主播甲", 1);
  ASSERT_FALSE(id.empty());
  auto listed = status(core());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto& t = (*listed)[0];
  EXPECT_TRUE(t.bound);
  EXPECT_FALSE(t.enabled);
  EXPECT_EQ(t.state, "paused");
  EXPECT_EQ(t.detail, sites::wechat::kBoundDetail);
  // The fixture's bind passes no interval, so 180 is the default.
  EXPECT_EQ(t.interval_seconds, 180u);
  EXPECT_EQ(sql("SELECT level,room_id,room_name,message,details FROM event_logs WHERE "
                "event='wechat_watch_bound';"),
            "info|" + id +
                "|主播甲|[视频号值守] 已绑定指定主播主页|"
                "尚未启用自动录制；窗口绑定只在本次运行有效\n");
  // The request is compared as text, so the key order and the compact form count too.
  EXPECT_EQ(calls()[0]["request"], "{\"action\":\"bind\",\"consent\":true,\"name\":\"主播甲\"}");
}

TEST_F(RuntimeTest, BindRefusals) {
  // This task owns window 1 and the name 甲, and the cases below collide with one or the other.
  const std::string first = bind_new("甲", 1);
  struct Case {
    std::string name;
    njson reply;
    std::optional<std::string> room_id;
    std::string want;
  };
  // Window 1 in the first case is already held by 甲. The later successful replies use window 2, so
  // their refusal must come from the name or the room id instead. The failure reply has a blank
  // message, which gives the default text, and its code is cut at the first character that does
  // not fit, from WINDOW_LOST-2 to WINDOW_LOST.
  const Case cases[] = {
      {"乙", bound("乙", 1), std::nullopt,
       "这个主页窗口已绑定另一个值守任务，请为每个主播保留独立主页窗口"},
      {"乙", says({{"ok", true}, {"binding", nullptr}}), std::nullopt,
       "主页绑定结果为空，未启用值守"},
      {"乙", bound("丙", 2), std::nullopt, "主页绑定结果不完整或主播身份不符，未启用值守"},
      {"乙", says({{"ok", false}, {"code", "WINDOW_LOST-2"}, {"message", "  "}}), std::nullopt,
       "微信页面暂不可操作，请检查后重新绑定（WINDOW_LOST）"},
      {"乙", bound("乙", 2), "no-such-task", "找不到视频号值守任务"},
      {"乙", bound("乙", 2), first, "目标主播名称不一致，未重新绑定"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    watch_steps(njson::array({c.reply}));
    auto r = bind(c.name, c.room_id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  // The one room is the task bound at the start, so no refused bind left a room behind.
  EXPECT_EQ(sql("SELECT count(*) FROM rooms;"), "1\n");
  // The same window for the same task again is allowed and raises the
  // generation.
  const auto before = generation(first);
  watch_steps(njson::array({bound("甲", 1)}));
  ASSERT_TRUE(bind("甲", first));
  EXPECT_GT(generation(first), before);
}

TEST_F(RuntimeTest, BindWhileAnotherOperationRunsIsBusyAtOnce) {
  // The permit stays taken while `held` is in scope, which is until the test ends.
  auto held = core().wechat_watch.bind_permit.try_acquire();
  ASSERT_TRUE(held);
  watch_steps(njson::array({bound("甲", 1)}));
  // Calls the runtime directly, because the fixture's bind moves the fake clock on for sleeping
  // work and would hide a wait.
  sites::wechat::BindRequest request{"main", true, "甲", std::nullopt, std::nullopt};
  auto r = sites::wechat::bind(core(), request);  // no clock moves: it must not wait
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "正在处理另一个视频号窗口，请稍后再绑定");
  EXPECT_TRUE(calls().empty());
}

TEST_F(RuntimeTest, BindWhileExitingIsRefused) {
  core().exiting = true;
  sites::wechat::BindRequest request{"main", true, "甲", std::nullopt, std::nullopt};
  auto r = sites::wechat::bind(core(), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "软件正在退出，未绑定视频号主页");
}

TEST(WatchTexts, FailureTextAndBindingChecks) {
  model::UiReply reply;
  reply.code = "WINDOW_LOST-2";
  reply.message = " ";
  EXPECT_EQ(sites::wechat::failure_text(reply),
            "微信页面暂不可操作，请检查后重新绑定（WINDOW_LOST）");
  std::string long_message;
  for (int i = 0; i < 300; ++i) long_message += "字";
  // The message limit counts characters, not bytes: 300 characters of three bytes each are cut to
  // 240, which is 720 bytes. The code is cut from 60 to 48 characters.
  reply.message = long_message;
  reply.code = std::string(60, 'A');
  std::string want;
  for (int i = 0; i < 240; ++i) want += "字";
  EXPECT_EQ(sites::wechat::failure_text(reply), want + "（" + std::string(48, 'A') + "）");
  reply.message = " 窗口已关闭 ";
  reply.code = "";
  // Only a blank message is replaced. Other text keeps its outer spaces, and an empty code still
  // gets its brackets.
  EXPECT_EQ(sites::wechat::failure_text(reply), " 窗口已关闭 （）");

  struct Case {
    model::Binding b;
    bool ok;
  };
  // Each refused binding differs from the good one in a single field: a window handle of 0 or
  // below, a pid or start time of 0, or a name with a trailing space, which is not trimmed before
  // comparing.
  const Case cases[] = {
      {{1, 1, 1, "甲"}, true},  {{0, 1, 1, "甲"}, false}, {{-1, 1, 1, "甲"}, false},
      {{1, 0, 1, "甲"}, false}, {{1, 1, 0, "甲"}, false}, {{1, 1, 1, "甲 "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(sites::wechat::check_binding(c.b, "甲")), c.ok)
        << c.b.hwnd << c.b.pid << c.b.started;
  }
}

TEST_F(RuntimeTest, EnableNeedsConsentAndABindingDisableNeitherAndPauseAsksForANewBind) {
  const std::string id = bind_new("甲", 1);
  // The task is bound at this point, so consent is the only thing missing.
  auto no_consent = sites::wechat::set_enabled(core(), id, true, false);
  ASSERT_FALSE(no_consent);
  EXPECT_EQ(no_consent.error().message, "请先同意视频号主页自动操作说明");
  ASSERT_TRUE(sites::wechat::set_enabled(core(), id, true, true));
  EXPECT_EQ(sql("SELECT auto_record FROM rooms;"), "1\n");
  ASSERT_TRUE(sites::wechat::set_enabled(core(), id, false, false));
  EXPECT_EQ(sql("SELECT auto_record FROM rooms;"), "0\n");

  // Pausing leaves the task listed but unbound, so enabling it again fails even with consent.
  core::pause_all_watch_targets(core());
  auto listed = status(core());
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].bound);
  EXPECT_EQ((*listed)[0].state, "needs_attention");
  EXPECT_EQ((*listed)[0].detail, "值守已暂停，请检查主页后重新绑定");
  auto again = sites::wechat::set_enabled(core(), id, true, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "请先重新绑定并确认主播主页");
  // A task of a previous run (no entry at all) is refused the same way.
  {
    std::lock_guard lock(core().wechat_watch.mutex);
    core().wechat_watch.entries.clear();
  }
  again = set_enabled(core(), id, true, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "请先重新绑定并确认主播主页");
  EXPECT_TRUE(set_enabled(core(), id, false, false));
  // The entries are still empty here, so this message shows that an unknown room is reported ahead
  // of a missing binding.
  auto other = set_enabled(core(), "nope", true, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "主播不存在");
}

TEST_F(RuntimeTest, SameStateRecordedTwiceWritesOneRowAndAStaleGenerationNone) {
  const std::string id = bind_new("甲", 1);
  const model::Room room = room_of(id);
  const auto g = generation(id);
  sites::wechat::record_state(core(), room, g, 180, "waiting", sites::wechat::kWaitingDetail,
                              std::nullopt, false);
  sites::wechat::record_state(core(), room, g, 180, "waiting", sites::wechat::kWaitingDetail,
                              std::nullopt, false);
  // Generation g - 1 stands for a worker that started before the latest bind; its report must not
  // reach the log.
  record_state(core(), room, g - 1, 180, "live", sites::wechat::kLiveDetail, std::nullopt, false);
  EXPECT_EQ(sql("SELECT level,details FROM event_logs WHERE event='wechat_watch_state';"),
            "info|" + std::string(kWaitingDetail) + "\n");
  record_state(core(), room, g, 180, "needs_attention", "x", std::nullopt, true);
  // Exactly two rows in id order also confirm that the stale "live" report added none.
  EXPECT_EQ(sql("SELECT level FROM event_logs WHERE event='wechat_watch_state' ORDER BY id;"),
            "info\nwarning\n");
  // After the needs_attention report, the generation taken at the start is no longer current, so
  // work still holding it can tell that it should stop.
  EXPECT_FALSE(sites::wechat::task_is_current(core(), id, g));
}

TEST_F(RuntimeTest, StatusDropsEntriesOfRemovedTasksAndInvalidationRaisesTheGeneration) {
  const std::string id = bind_new("甲", 1);
  const auto g = generation(id);
  // Invalidation keeps the entry and adds one to its generation. The call for one room and the
  // call for all rooms each count, which makes g + 2 after both.
  core::invalidate_room(core(), id);
  EXPECT_EQ(generation(id), g + 1);
  core::invalidate_all(core().wechat_watch);
  EXPECT_EQ(generation(id), g + 2);
  EXPECT_TRUE(rebind_hint(core().wechat_watch, id));
  // The room is deleted with plain SQL, so the in-memory entry is still there until status is
  // asked for.
  sql("PRAGMA foreign_keys=ON; DELETE FROM rooms;");
  // Called for its side effect: listing drops the entries whose room is gone.
  ASSERT_TRUE(status(core()));
  std::lock_guard lock(core().wechat_watch.mutex);
  EXPECT_TRUE(core().wechat_watch.entries.empty());
}

}  // namespace
}  // namespace plumacast::wechat_test
