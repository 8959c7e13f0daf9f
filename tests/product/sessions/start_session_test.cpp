// Product-tracking starts on a real store: the user's command and the
// automatic request, the observer limit and its queue, the login wait, the
// session row, and what a start leaves behind when the recording goes away
// while its window is being built.

#include "plumacast/product/sessions/start_session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "../start_fixture.hpp"
#include "plumacast/product/login_window.hpp"
#include "plumacast/product/sessions/recovery.hpp"
#include "plumacast/product/sessions/runtime.hpp"
#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/product/sessions/stop_tracking.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;

class StartSessionTest : public product_test::ProductStartFixture {
 protected:
  // Runs the user's command on the calling thread and returns its answer. A start that is queued
  // or put off for a retry is a success with its own message; only a refusal is an error.
  base::Result<std::string> command(const std::string& room_id) {
    return product::sessions::start_product_tracking(core_, room_id);
  }
};

// Every refusal of the command leaves no window, no runtime entry and no
// session row behind.
TEST_F(StartSessionTest, TheCommandRefusesWhatCannotBeTracked) {
  const struct {
    const char* name;
    std::function<void(StartSessionTest&)> arrange;
    const char* room;
    const char* error;
  } cases[] = {
      {"not recording, room unknown", [](StartSessionTest&) {}, "ghost",
       "请先开始录制，再启动商品记录"},
      {"recording, room row deleted",
       [](StartSessionTest& t) {
         // The recording is made first and the room row removed afterwards, so the command gets
         // past the recording check and fails on the room lookup.
         t.record("gone", "rec-gone");
         t.sql("DELETE FROM rooms WHERE id='gone';");
       },
       "gone", "主播不存在"},
      {"Kuaishou room", [](StartSessionTest& t) { t.record("ks", "rec-ks", "kuaishou"); }, "ks",
       "商品讲解记录目前只支持抖音直播间"},
      {"switch off",
       [](StartSessionTest& t) {
         t.record("off", "rec-off");
         t.set_settings(false, 2);
       },
       "off", "请先在“商品”页面打开商品讲解记录功能"},
      {"already running",
       [](StartSessionTest& t) {
         // The entry is planted by hand under the recording id, which is the key the command looks
         // for, so no window is needed to stand for a running session.
         t.record("dup", "rec-dup");
         std::lock_guard lock(t.core_->product_running.mutex);
         t.core_->product_running.value["rec-dup"] = core::RunningProductSession{};
       },
       "dup", "该直播间已经在记录商品讲解"},
      {"already starting",
       [](StartSessionTest& t) {
         // A start still under way gives the same refusal as a running one, so a second command
         // cannot begin a parallel start.
         t.record("dup2", "rec-dup2");
         std::lock_guard lock(t.core_->product_starting.mutex);
         t.core_->product_starting.value["rec-dup2"] = std::make_shared<std::atomic<bool>>(false);
       },
       "dup2", "该直播间已经在记录商品讲解"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the switch and the limit before each case, as the cases share one store and one of
    // them turns the switch off.
    set_settings(true, 2);
    c.arrange(*this);
    auto answer = command(c.room);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.error);
  }
  // Checked once after the loop, this covers all the cases together: a trace left by any one of
  // them would show here.
  EXPECT_TRUE(app_->made().empty());
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM product_monitor_sessions;"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "0\n");
}

// The automatic request asks the same questions but answers them quietly.
TEST_F(StartSessionTest, AutomaticStartsThatDoNotQualifyDoNothing) {
  // This room asks for automatic tracking and fails on its platform alone; the next one is a
  // Douyin room that fails on its own "off" setting alone.
  record("ks", "rec-ks", "kuaishou", "on");
  record("manual-only", "rec-m", "douyin", "off");
  for (const auto& [room_id, recording] : {std::pair{"ks", "rec-ks"}, {"manual-only", "rec-m"}}) {
    SCOPED_TRACE(room_id);
    product::sessions::run_product_autostart(core_, room(room_id), recording);
  }
  set_settings(false, 2);
  // This room would qualify in every other way, so the global switch is what stops it.
  record("switched", "rec-s", "douyin", "on");
  product::sessions::run_product_autostart(core_, room("switched"), "rec-s");
  // A recording that is no longer the room's one.
  set_settings(true, 2);
  // The room is now recording rec-new, so a request that still names rec-old is out of date and
  // must not start anything.
  record("old", "rec-new", "douyin", "on");
  product::sessions::run_product_autostart(core_, room("old"), "rec-old");

  EXPECT_TRUE(app_->made().empty());
  EXPECT_EQ(running_count() + starting_count() + queue().size(), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "0\n");
}

TEST_F(StartSessionTest, AManualStartBringsUpAHiddenMutedObserver) {
  // The room's automatic tracking is "off", which does not hold back a start the user asks for.
  // The long id also shows the label keeping its first sixteen characters without hyphens,
  // 0f1e2d3c4b5a6978.
  record("r1", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "douyin", "off");
  auto answer = command("r1");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "已开始记录该直播间的商品讲解");

  ASSERT_EQ(app_->made().size(), 1u);
  const auto window = app_->made().front();
  const auto& spec = window->spec;
  EXPECT_TRUE(
      std::regex_match(spec.label, std::regex("douyin-product-0f1e2d3c4b5a6978-[0-9a-f]{8}")))
      << spec.label;
  EXPECT_EQ(spec.title, "抖音商品讲解记录 · 主播 r1");
  EXPECT_EQ(spec.width, 800);
  EXPECT_EQ(spec.height, 600);
  EXPECT_FALSE(spec.shown);
  EXPECT_TRUE(spec.refuse_new_windows);
  EXPECT_TRUE(spec.shared_profile);
  // The proxy is present but empty, which is not the same value as an absent one.
  EXPECT_EQ(spec.proxy, std::optional<std::string>(""));
  EXPECT_EQ(spec.first_uri, "https://live.douyin.com/" + room_digits("r1"));
  EXPECT_EQ(spec.data_dir, app_->data / "douyin-webview-profile");
  // The profile folder must be open to its owner only, mode 0700; the mask drops any special bits
  // before comparing.
  EXPECT_EQ(std::filesystem::status(spec.data_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_EQ(spec.document_start_scripts.size(), 1u);
  ASSERT_TRUE(spec.allow_navigation);
  // The window applies the https and Douyin host rule to later navigations as well, not only to
  // its first address.
  EXPECT_TRUE(spec.allow_navigation("https://live.douyin.com/1"));
  EXPECT_FALSE(spec.allow_navigation("http://live.douyin.com/1"));
  EXPECT_FALSE(spec.allow_navigation("https://evil.example/"));
  EXPECT_TRUE(window->muted);
  EXPECT_FALSE(window->closed);

  {
    std::lock_guard lock(core_->product_running.mutex);
    ASSERT_EQ(core_->product_running.value.size(), 1u);
    // The runtime entry and the window must carry the same label, since the entry refers to its
    // window by that name.
    EXPECT_EQ(core_->product_running.value.begin()->second.window_label, spec.label);
  }
  // The starting entry is gone once the session runs, so the start does not linger in both maps.
  EXPECT_EQ(starting_count(), 0u);
  // The row is already open at this point: its status is "connecting" and the final 1 says that
  // ended_at is still null.
  EXPECT_EQ(sql("SELECT status, platform_room_id, observer_version, ended_at IS NULL FROM "
                "product_monitor_sessions;"),
            "connecting|" + room_digits("r1") + "|vuroda-zirizur-eruduriz-5|1\n");
  EXPECT_EQ(
      sql("SELECT level, message, details FROM event_logs WHERE event='product_manual_start';"),
      "info|[商品讲解] 已手动开始商品记录|商品记录与录像相互隔离\n");

  // Repeating the command is refused as an error and builds no second window.
  auto again = command("r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "该直播间已经在记录商品讲解");
  EXPECT_EQ(app_->made().size(), 1u);
}

TEST_F(StartSessionTest, TheThirdStartAtALimitOfTwoWaitsForASlot) {
  record("a", "rec-a");
  record("b", "rec-b");
  record("c", "rec-c");
  // An error would turn into "?", so a failed command shows up as a plain mismatch.
  ASSERT_EQ(command("a").value_or("?"), "已开始记录该直播间的商品讲解");
  ASSERT_EQ(command("b").value_or("?"), "已开始记录该直播间的商品讲解");
  auto queued = command("c");
  ASSERT_TRUE(queued) << queued.error().message;
  EXPECT_EQ(*queued, "商品记录已排队，当前最多同时运行 2 路；视频仍在正常录制");
  EXPECT_EQ(
      sql("SELECT level, room_id, message, details FROM event_logs WHERE "
          "event='product_queued';"),
      "info|c|[商品讲解] 已进入商品监控排队|当前商品观察器上限为 2 路；视频录像继续正常进行\n");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue().front().recording_id, "rec-c");
  EXPECT_TRUE(queue().front().manually_requested);
  // Asking again for a recording that already waits is answered with a notice and adds no second
  // entry.
  EXPECT_EQ(command("c").value_or("?"), "该直播间已在等待商品监控名额");
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(app_->made().size(), 2u);

  // The user's stop of one frees its slot, and the queued start takes it.
  ASSERT_TRUE(product::sessions::stop_product_tracking_command(core_, "a"));
  // The queued start may come up after the stop command has returned, so the result is polled for.
  EXPECT_TRUE(eventually([&] { return running("rec-c"); }));
  EXPECT_FALSE(running("rec-a"));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(running_count(), 2u);
}

TEST_F(StartSessionTest, AQueuedStopCancelsTheWaitingStart) {
  set_settings(true, 1);
  record("a", "rec-a");
  record("b", "rec-b");
  ASSERT_EQ(command("a").value_or("?"), "已开始记录该直播间的商品讲解");
  ASSERT_EQ(command("b").value_or("?"), "商品记录已排队，当前最多同时运行 1 路；视频仍在正常录制");
  // The flag is taken now because the stop removes the entry from the queue, and afterwards there
  // would be nothing to read it from.
  const auto flag = queue().front().cancel;
  ASSERT_TRUE(product::sessions::stop_product_tracking_command(core_, "b"));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(events("product_queue_cancelled"), 1);
  // A freed slot does not bring the withdrawn start back.
  ASSERT_TRUE(product::sessions::stop_product_tracking_command(core_, "a"));
  EXPECT_TRUE(eventually([&] { return running_count() == 0; }));
  // Something that must not happen cannot be polled for, so the test gives a wrongly revived start
  // some real time to appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(running("rec-b"));
  EXPECT_EQ(app_->made().size(), 1u);
}

TEST_F(StartSessionTest, ALoggedOutStartWaitsForTheLoginAndThenStarts) {
  // The next login reading will show a logged-out page, so the start is turned back before it gets
  // a window or a session row.
  login_->next_answers = {std::string(product_test::kLoggedOutPage)};
  record("r1", "rec1");
  auto answer = command("r1");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "等待登录，登录确认后自动恢复商品记录");
  auto waiting = queue();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().wait_kind, core::QueueWaitKind::awaiting_login);
  // There is no retry time because this wait ends with a confirmed login and not with the passing
  // of time.
  EXPECT_FALSE(waiting.front().retry_not_before);
  EXPECT_EQ(waiting.front().resume_count, 1u);
  // The attempt gave its slot back when it went into the queue, so a waiting login does not use up
  // the observer limit.
  EXPECT_EQ(starting_count() + running_count(), 0u);
  EXPECT_TRUE(app_->made().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM product_monitor_sessions;"), "0\n");
  EXPECT_EQ(sql("SELECT event || '|' || message FROM event_logs ORDER BY id;"),
            "product_not_logged_in|[商品讲解] 未登录抖音，未启动商品记录\n"
            "product_queued|[商品讲解] 等待登录，确认登录后自动恢复本任务\n");

  // Nothing starts while the word stays "logged_out".
  product::sessions::run_product_start_queue(core_);
  EXPECT_EQ(queue().size(), 1u);

  login_->next_answers = {std::string(product_test::kLoggedInPage)};
  // The confirmed login found by this probe is what sets the queue moving; the test does not run
  // the queue itself here.
  auto probed = probe_douyin_login(core_, false);
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_TRUE(eventually([&] { return running("rec1"); }));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(app_->made().size(), 1u);
  // The start's event is written just after the session is registered.
  EXPECT_TRUE(eventually([&] { return events("product_manual_start") > 0; }));
  // The poll above accepts any count over zero, so this exact check rules out a second event for
  // the same start.
  EXPECT_EQ(events("product_manual_start"), 1);
}

TEST_F(StartSessionTest, AnUnconfirmedLoginIsRetriedAfterFifteenSeconds) {
  use_fake_clock();
  login_->next_answers = {std::string(product_test::kLoadingPage)};
  record("r1", "rec1");
  // The command sleeps on the fake clock during its login probe, so it runs on another thread
  // while this one moves the time forward.
  auto answer = std::async(std::launch::async, [&] { return command("r1"); });
  // The probe's eight readings pause 400 ms apart on the core's clock.
  for (int pauses = 0; pauses < 7;) {
    // The clock moves only once the probe is asleep on it, otherwise the step could pass before
    // the pause begins. Eight readings have seven pauses between them, 2.8 s of fake time in all.
    ASSERT_TRUE(fake_clock_->wait_for_sleepers(1, 5000ms));
    fake_clock_->advance(400ms);
    ++pauses;
  }
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  // Fake time stands still after the last step, so the retry time can be compared with exactly 15
  // s, the first retry delay.
  const auto asked_at = fake_clock_->now();
  ASSERT_EQ(answer.get().value_or("?"), "商品采集正在恢复，已安排重试");
  auto waiting = queue();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().wait_kind, core::QueueWaitKind::awaiting_recovery);
  ASSERT_TRUE(waiting.front().retry_not_before);
  EXPECT_EQ(*waiting.front().retry_not_before - asked_at, 15s);
  EXPECT_EQ(sql("SELECT message FROM event_logs WHERE event='product_queued';"),
            "[商品讲解] 采集未就绪，已安排独立重试\n");

  // The wake is due at 15 s; with the login now confirmed it starts.
  login_->next_answers = {std::string(product_test::kLoggedInPage)};
  ASSERT_TRUE(fake_clock_->wait_for_sleepers(1, 5000ms));
  // After 14 s the retry is still one second short. The real sleep that follows gives an early
  // start the chance to show, and the last second then makes 15.
  fake_clock_->advance(14s);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(running("rec1"));
  fake_clock_->advance(1s);
  EXPECT_TRUE(eventually([&] { return running("rec1"); }));
}

TEST_F(StartSessionTest, ALateFirstSessionRecordsTheGapBeforeIt) {
  const struct {
    const char* room;
    const char* started;
    int gaps;
  } cases[] = {
      {"late", "2020-01-01T00:00:00Z", 1},
      {"fresh", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    record(c.room, std::string("rec-") + c.room, "douyin", "on", c.started);
    ASSERT_EQ(command(c.room).value_or("?"), "已开始记录该直播间的商品讲解");
    // The count goes through the session to the recording id, so the gap of the first case is not
    // counted in the second.
    EXPECT_EQ(sql("SELECT count(*) FROM product_capture_gaps g JOIN product_monitor_sessions s ON "
                  "s.id=g.monitor_session_id WHERE s.recording_id='rec-" +
                  std::string(c.room) + "' AND g.reason='" +
                  std::string(store::kLateStartGapReason) + "';"),
              std::to_string(c.gaps) + "\n");
  }
}

TEST_F(StartSessionTest, ASecondSessionOfARecordingReopensItsRow) {
  record("r1", "rec1");
  {
    store::ProductSession s;
    s.id = "kept-id";
    s.recording_id = "rec1";
    s.room_id = "r1";
    s.platform_room_id = "555";
    s.started_at = "2026-01-01T00:00:00+00:00";
    s.observer_version = "vuroda-zirizur-eruduriz-5";
    s.status = "paused";
    s.last_confirmed_promotion_id = "promo-9";
    // The block ends before the command runs, so this lock on the store is released before the
    // command needs the same store.
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*store, s));
    // Finishing the row sets its end time, which lets the check below show that the new start
    // cleared it.
    ASSERT_TRUE(store::finish_product_session(*store, "kept-id", "paused", "用户手动停止", "", ""));
  }
  ASSERT_EQ(command("r1").value_or("?"), "已开始记录该直播间的商品讲解");
  // A single row comes back with its old id, room number and start time, while its status is
  // "connecting" and its end is null again.
  EXPECT_EQ(sql("SELECT id, status, platform_room_id, started_at, ended_at IS NULL FROM "
                "product_monitor_sessions;"),
            "kept-id|connecting|555|2026-01-01T00:00:00+00:00|1\n");
}

TEST_F(StartSessionTest, WithoutALivePageNothingIsObserved) {
  use_fake_clock();  // the retries stay due
  // No address at all, a Douyin page that is not a live room, and a live page of another platform.
  const char* const pages[] = {"", "https://www.douyin.com/user/MS4wLjABAAAA",
                               "https://live.kuaishou.com/u/7000"};
  int n = 0;
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    const std::string room_id = "x" + std::to_string(n++);
    record(room_id, "rec-" + room_id);
    activate(room_id, "rec-" + room_id, page);
    // The room's source is overwritten along with the active recording's page, so neither of them
    // offers a Douyin live address.
    sql("UPDATE rooms SET source='" + std::string(page) + "' WHERE id='" + room_id + "';");
    ASSERT_EQ(command(room_id).value_or("?"), "商品采集正在恢复，已安排重试");
    EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='product_queued_start_failed' AND "
                  "room_id='" +
                  room_id + "';"),
              "解析器没有返回当前抖音直播页，商品讲解记录未启动；视频录像不受影响\n");
  }
  // The page is checked before a row or a window is made, so these failures leave only events and
  // queued retries.
  EXPECT_EQ(sql("SELECT count(*) FROM product_monitor_sessions;"), "0\n");
  EXPECT_TRUE(app_->made().empty());
}

TEST_F(StartSessionTest, AFailedWindowEndsTheRowAndIsRetried) {
  use_fake_clock();  // the retry stays due
  app_->creation_error = "没有显示器";
  record("r1", "rec1");
  ASSERT_EQ(command("r1").value_or("?"), "商品采集正在恢复，已安排重试");
  // The session row is written before the window is built, so a failed creation has to close it:
  // it ends as "incompatible" with the window's error in its summary.
  EXPECT_EQ(
      sql("SELECT status, error_summary, ended_at IS NOT NULL FROM product_monitor_sessions;"),
      "incompatible|商品观察器窗口创建失败：没有显示器|1\n");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='product_queued_start_failed';"),
            "商品观察器窗口创建失败：没有显示器\n");
  ASSERT_EQ(queue().size(), 1u);
  EXPECT_EQ(queue().front().wait_kind, core::QueueWaitKind::awaiting_recovery);
  // The failed attempt frees its slot while its retry waits in the queue.
  EXPECT_EQ(running_count() + starting_count(), 0u);
}

// The toolkit may take any time to build a window: the attempt gives up
// after 10 s (the row ends as a failed creation), and the window that comes
// later is closed at once.
TEST_F(StartSessionTest, AWindowThatTakesLongerThanTenSecondsIsGivenUp) {
  use_fake_clock();
  app_->hold_creation();
  record("r1", "rec1");
  auto answer = std::async(std::launch::async, [&] { return command("r1"); });
  ASSERT_TRUE(app_->wait_creation_begun(1));
  // Advancing before the start sleeps on its time limit could lose the step, so the test waits for
  // the sleeper first.
  ASSERT_TRUE(fake_clock_->wait_for_sleepers(1, 5000ms));
  fake_clock_->advance(9s);
  // At 9 s of fake time the command must still be waiting; the 200 ms here are real time.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
  fake_clock_->advance(1s);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get().value_or("?"), "商品采集正在恢复，已安排重试");
  EXPECT_EQ(sql("SELECT status, error_summary FROM product_monitor_sessions;"),
            "incompatible|商品观察器窗口创建失败：网页窗口 10 秒内没有建好\n");
  app_->release_creation();
  // The late window does get made, and none staying open shows that it was closed after the start
  // had given up.
  EXPECT_TRUE(eventually([&] { return app_->made().size() == 1 && app_->open_windows() == 0; }));
  EXPECT_EQ(running_count(), 0u);
}

TEST_F(StartSessionTest, APauseDuringTheWindowCreationLeavesNothingRunning) {
  app_->hold_creation();
  record("r1", "rec1");
  auto answer = std::async(std::launch::async, [&] { return command("r1"); });
  ASSERT_TRUE(app_->wait_creation_begun(1));
  // The pause blocks until the start is over, so it needs its own thread; called here it would
  // keep this thread from releasing the window.
  std::thread pause(
      [&] { product::sessions::pause_all_sessions(*core_, "paused", "用户已退出抖音登录"); });
  // The pause raises the starting flag at once, then waits for loops.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(core_->product_starting.mutex);
    auto it = core_->product_starting.value.find("rec1");
    return it != core_->product_starting.value.end() && it->second->load();
  }));
  // The window is let go only after the flag is seen raised, so it is sure to arrive at a start
  // that is already cancelled.
  app_->release_creation();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get().value_or("?"), "商品启动已取消");
  pause.join();
  EXPECT_EQ(app_->open_windows(), 0);
  EXPECT_EQ(running_count() + starting_count(), 0u);
  // Unlike a failed start, a cancelled one is not queued for a retry.
  EXPECT_TRUE(queue().empty());
}

}  // namespace
}  // namespace plumacast::product
