// The observer loop on a scripted window and the fake clock, over a real
// database file: page trouble and its reloads, a lost login, an unreadable
// checkpoint, the final drain and the ways a session ends.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "../../core/command_fixture.hpp"
#include "../fake_observer_window.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/observer/capture_report.hpp"
#include "plumacast/product/observer/drain.hpp"
#include "plumacast/product/observer/observer_loop.hpp"
#include "plumacast/product/observer/observer_script.hpp"
#include "plumacast/product/sessions/stop_tracking.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product {
namespace {

using product_test::FakePage;
using product_test::FakeWindow;
using product_test::kLiveUrl;

using namespace std::chrono_literals;

class ObserverLoopTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    core_test::CommandTest::SetUp();
    core_->use_clock(clock_);
    add_room("r1");
    add_recording("rec1", "r1", "/videos/a.ts");
    store::ProductSession s;
    s.id = "ps1";
    s.recording_id = "rec1";
    s.room_id = "r1";
    s.platform_room_id = "7300";
    s.started_at = "2026-01-01T00:00:00+00:00";
    s.observer_version = std::string(product::observer::kObserverVersion);
    s.status = "connecting";
    {
      auto store = core_->store.lock();
      ASSERT_TRUE(store::insert_product_session(*store, s));
    }
    task_ = start_active("r1");
    task_->recording.recording_id = "rec1";
    window_->core = core_.get();
    page_.clock = &clock_;
    window_->page = &page_;
    entry_.window_label = window_->label();
    core_->product_running.value["rec1"] = entry_;
  }

  product::observer::ObserverInputs inputs() {
    product::observer::ObserverInputs in;
    in.core = core_;
    in.window = window_;
    in.cancel = entry_.cancel;
    in.stop_requested_at = entry_.stop_requested_at;
    in.room.id = "r1";
    in.room.name = "主播 r1";
    in.session_id = "ps1";
    in.recording_id = "rec1";
    in.live_url = std::string(product_test::kLiveUrl);
    in.initial_promotion_id = "";
    return in;
  }

  double secs() const { return static_cast<double>(core::product_monotonic_ns(*core_)) / 1e9; }

  // Runs the loop on its own thread and moves the fake clock on in 250 ms
  // steps whenever the loop waits (and `other_sleepers_` more threads wait on
  // the clock besides it); `step` runs (with the loop asleep) before each
  // move. Gives up after `limit` seconds of fake time.
  product::observer::ObserverExit drive(double limit,
                                        const std::function<void(double)>& step = {}) {
    std::atomic<bool> done{false};
    product::observer::ObserverExit exit = product::observer::ObserverExit::ended;
    std::thread loop([&] {
      exit = product::observer::spawn_observer_task(inputs())();
      done = true;
    });
    while (!done.load() && secs() < limit) {
      if (!clock_.wait_for_sleepers(1 + other_sleepers_.load(), 200ms)) continue;
      if (done.load()) break;
      if (step) step(secs());
      // The final drain runs on a thread of its own: once the loop is
      // stopping, fake time moves on only after it answered (or when the
      // test lets it hang), so its 4 s never pass for want of a thread.
      if (entry_.cancel->load() && !window_->final_returned.load()) {
        for (int i = 0; i < 300 && window_->final_calls.load() == 0; ++i) {
          std::this_thread::sleep_for(1ms);
        }
        for (int i = 0; i < 5000 && window_->final_calls.load() > 0 &&
                        !window_->final_returned.load() && !window_->hanging.load();
             ++i) {
          std::this_thread::sleep_for(1ms);
        }
      }
      // Once the final drain has its answer the loop ends without more fake
      // time: moving it on meanwhile could pass the 4 s while the answer is
      // on its way back to the loop.
      if (entry_.cancel->load() && window_->final_returned.load()) {
        for (int i = 0; i < 10000 && !done.load(); ++i) std::this_thread::sleep_for(1ms);
        if (done.load()) break;
      }
      clock_.advance(250ms);
    }
    ended_at_ = secs();
    if (!done.load()) {
      ADD_FAILURE() << "the loop did not end within " << limit << " s";
      entry_.cancel->store(true);
      while (!done.load()) {
        if (clock_.wait_for_sleepers(1, 200ms)) clock_.advance(250ms);
      }
    }
    loop.join();
    return exit;
  }

  // Read through the core's own connection: the steps run often.
  std::string status() {
    auto store = core_->store.lock();
    auto session = store::find_product_session(*store, "rec1");
    return session && *session ? (*session)->status + "\n" : std::string();
  }
  std::string gaps() {
    return sql(
        "SELECT started_at, ended_at IS NOT NULL, reason FROM product_capture_gaps "
        "ORDER BY id;");
  }

  os::FakeClock clock_;
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
  FakePage page_;
  core::RunningProductSession entry_;
  std::shared_ptr<core::ActiveTask> task_;
  double ended_at_ = 0;
  std::atomic<std::size_t> other_sleepers_{0};
};

// Statuses as the cycles saw them, with the time each was first seen.
struct StatusLog {
  std::vector<std::pair<std::string, double>> changes;
  void see(const std::string& s, double at) {
    if (changes.empty() || changes.back().first != s) changes.emplace_back(s, at);
  }
  std::optional<double> first(const std::string& s) const {
    for (const auto& [word, at] : changes)
      if (word == s) return at;
    return std::nullopt;
  }
};

TEST_F(ObserverLoopTest, SteadyTroubleFollowsTheReloadCourseAndAsksForANewWindow) {
  StatusLog seen;
  window_->cycle = [&](double at) -> base::Result<base::json::Value> {
    auto store = core_->store.lock();
    auto session = store::find_product_session(*store, "rec1");
    if (session && *session) seen.see((*session)->status, at);
    return base::json::Value();  // the page never gets ready
  };
  const auto exit = drive(400);
  EXPECT_EQ(exit, product::observer::ObserverExit::rebuild_window);

  // Each status is seen by the cycle after the one that wrote it.
  ASSERT_TRUE(seen.first("connecting"));
  auto fluctuation = seen.first("network_fluctuation");
  auto error = seen.first("network_error");
  auto reconnecting = seen.first("reconnecting");
  ASSERT_TRUE(fluctuation && error && reconnecting);
  EXPECT_NEAR(*fluctuation, 20.25, 0.01);  // silent until 20 s after the load
  EXPECT_NEAR(*error, 30.5, 0.01);         // 30 s of trouble since the first cycle
  EXPECT_NEAR(*reconnecting, 35.5, 0.01);
  EXPECT_EQ(seen.changes.front().first, "connecting");

  // Reloads 5 s after "network_error", then 15 s and twice 30 s after the
  // renewed 30 s of trouble; the new window is asked for 20 s after the fourth.
  const std::vector<double> expected = {35.25, 80.5, 140.75, 201.0};
  ASSERT_EQ(window_->navigations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(window_->navigations[i], expected[i], 0.01) << "reload " << i + 1;
    EXPECT_EQ(window_->navigated_to[i], kLiveUrl);
  }
  EXPECT_NEAR(ended_at_, 221.0, 0.3);
  EXPECT_EQ(event_count("product_observer_reconnect"), 4);
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='product_observer_reconnect' "
                "ORDER BY id;"),
            "第 1 次重连；录像及其他直播间不受影响\n第 2 次重连；录像及其他直播间不受影响\n"
            "第 3 次重连；录像及其他直播间不受影响\n第 4 次重连；录像及其他直播间不受影响\n");

  // One gap from the first troubled cycle, still open (no stop came).
  EXPECT_EQ(gaps(), "2026-01-01T00:00:00.250+00:00|0|商品页面仍在加载或观察器尚未就绪\n");
  EXPECT_EQ(event_count("product_capture_gap"), 1);
  EXPECT_EQ(status(), "reconnecting\n");
  // The entry stays for the new window; this one is closed.
  EXPECT_TRUE(window_->closed.load());
  EXPECT_EQ(core_->product_running.value.count("rec1"), 1u);
  EXPECT_EQ(window_->final_calls.load(), 0);
}

TEST_F(ObserverLoopTest, ALoginDialogForThreeSecondsEndsTheSessionAsLoginExpired) {
  window_->cycle = [&](double at) -> base::Result<base::json::Value> {
    // A short dialog (2.25 s) first, then one that stays.
    page_.dialog = (at >= 2.0 && at < 4.25) || at >= 8.0;
    return page_.drain(at);
  };
  bool expired_early = false;
  const auto exit = drive(60, [&](double at) {
    if (at < 7.0 && status() == "login_expired\n") expired_early = true;
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::login_lost);
  EXPECT_FALSE(expired_early);
  EXPECT_NEAR(ended_at_, 11.0, 0.3);
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='douyin_login_status';"), "logged_out\n");
  EXPECT_EQ(
      sql("SELECT status, ended_at IS NOT NULL, error_summary FROM product_monitor_sessions;"),
      "login_expired|1|抖音登录已失效，请重新登录；录像仍在正常进行\n");
  EXPECT_EQ(sql("SELECT message, details FROM event_logs WHERE event='product_observer_disabled';"),
            "商品功能已降级，FFmpeg 录像链路未受影响|[商品讲解] "
            "抖音登录已失效，请重新登录；录像仍在正常进行\n");
  EXPECT_EQ(gaps(), "2026-01-01T00:00:11+00:00|0|抖音登录已失效，请重新登录；录像仍在正常进行\n");
  EXPECT_TRUE(window_->closed.load());
  EXPECT_EQ(core_->product_running.value.count("rec1"), 1u);  // kept for the resume
}

TEST_F(ObserverLoopTest, AnUnreadableCheckpointDegradesTheSessionAndKeepsItsEvents) {
  sql("INSERT INTO product_delivery_checkpoints(session_id,revision,probe_id,last_sequence,"
      "catalog_revision,state_json,updated_at) VALUES('ps1',3,'p0',9,0,'{broken','x');");
  sql("INSERT INTO product_events(id,monitor_session_id,recording_id,promotion_id,occurrence_no,"
      "event_utc,event_monotonic_ns,observer_version,created_at) VALUES('e1','ps1','rec1','A',1,"
      "'2026-01-01T00:00:01+00:00',5,'v5','2026-01-01T00:00:01+00:00');");
  const std::string before =
      sql("SELECT * FROM product_events; SELECT * FROM product_delivery_checkpoints;");
  EXPECT_EQ(drive(30), product::observer::ObserverExit::ended);
  EXPECT_EQ(window_->cycles.load(), 0);
  EXPECT_TRUE(window_->closed.load());
  EXPECT_EQ(core_->product_running.value.count("rec1"), 0u);
  EXPECT_EQ(sql("SELECT status, ended_at IS NOT NULL, substr(error_summary,1,18) FROM "
                "product_monitor_sessions;"),
            "degraded|1|商品可靠接收状态不可读，原记录保留：\n");
  EXPECT_EQ(sql("SELECT * FROM product_events; SELECT * FROM product_delivery_checkpoints;"),
            before);
  EXPECT_EQ(event_count("product_observer_disabled"), 1);
}

TEST_F(ObserverLoopTest, AHealthyPageRecordsTheSwitchAndAStopTakesTheLastBatch) {
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  window_->final_answer = [&]() -> base::Result<base::json::Value> { return page_.drain(secs()); };
  StatusLog seen;
  std::uint64_t stop_at = 0;
  const auto exit = drive(60, [&](double at) {
    seen.see(status(), at);
    if (at >= 10.0 && stop_at == 0) {
      stop_at = core::product_monotonic_ns(*core_);
      entry_.stop_requested_at->store(stop_at);
      entry_.cancel->store(true);
    }
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  EXPECT_TRUE(seen.first("healthy\n"));
  EXPECT_FALSE(seen.first("checking_product\n") && !seen.first("healthy\n"));
  EXPECT_EQ(window_->final_calls.load(), 1);
  // The first drain acknowledged nothing; the later ones the stored batch.
  ASSERT_GE(window_->receipts_seen.size(), 2u);
  EXPECT_FALSE(window_->receipts_seen.front());
  EXPECT_TRUE(window_->receipts_seen.back());
  EXPECT_EQ(sql("SELECT count(*), min(title) FROM product_events;"), "1|保温杯\n");
  EXPECT_EQ(sql("SELECT message, details FROM event_logs WHERE event='product_switch';"),
            "[商品讲解] 主播 r1：第 1 轮商品 → 保温杯|录像位置：未定位\n");
  EXPECT_EQ(sql("SELECT promotion_id, title FROM product_catalog;"), "A|保温杯\n");
  EXPECT_EQ(sql("SELECT count(*) FROM product_capture_gaps WHERE ended_at IS NULL;"), "0\n");
  // The final batch always writes its statistics.
  EXPECT_GE(std::stoi(sql("SELECT count(*) FROM event_logs WHERE event='product_probe_state' AND "
                          "message='[商品讲解] 商品接收、确认与入库统计';")),
            2);
  EXPECT_EQ(event_count("product_capture_gap"), 0);
  EXPECT_EQ(core_->product_running.value.count("rec1"), 0u);
  EXPECT_TRUE(window_->closed.load());
}

struct FinalCase {
  std::string name;
  // Answers the final drain; `block` makes it hang past the 4 s.
  std::function<base::Result<base::json::Value>(FakePage&, double)> answer;
  bool block;
  std::string reason;
};

void PrintTo(const FinalCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kFinalPrefix = "停止前最后一批商品未能确认保存，已有记录保留：";

class FinalDrainTest : public ObserverLoopTest, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalDrainTest, AFailedFinalDrainOpensAGapThatClosesAtOnce) {
  const FinalCase& c = GetParam();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  window_->final_answer = [&]() -> base::Result<base::json::Value> {
    if (c.block) {
      window_->hanging = true;
      std::unique_lock lock(m);
      cv.wait_for(lock, 30s, [&] { return release; });
    }
    return c.answer(page_, secs());
  };
  double stopped_at = 0;
  const auto exit = drive(60, [&](double at) {
    if (at >= 3.0 && !entry_.cancel->load()) {
      entry_.cancel->store(true);
      stopped_at = at;
    }
  });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 1000 && !window_->final_returned.load(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  if (c.block) {
    EXPECT_GE(ended_at_ - stopped_at, 4.0);
    EXPECT_LE(ended_at_ - stopped_at, 4.8);
  }
  const std::string rows = sql("SELECT ended_at IS NOT NULL, reason FROM product_capture_gaps;");
  EXPECT_EQ(rows.rfind("1|" + kFinalPrefix + c.reason, 0), 0u) << rows;
  EXPECT_EQ(sql("SELECT count(*) FROM product_capture_gaps;"), "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='product_capture_gap' AND "
                "message='[商品讲解] 停止前商品收尾未完成';"),
            "1\n");
  // What was stored before the stop stays.
  EXPECT_EQ(sql("SELECT count(*) FROM product_events;"), "1\n");
  EXPECT_EQ(core_->product_running.value.count("rec1"), 0u);
  EXPECT_TRUE(window_->closed.load());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FinalDrainTest,
    ::testing::Values(FinalCase{"null", [](FakePage&, double) { return base::json::Value(); },
                                false, "停止前商品批次不可读："},
                      FinalCase{"other_room",
                                [](FakePage& p, double at) {
                                  p.room_path = "/9911";
                                  return p.drain(at);
                                },
                                false, "停止前商品页面发生变化"},
                      FinalCase{"other_version",
                                [](FakePage& p, double at) {
                                  auto d = p.drain(at);
                                  d["version"] = "vuroda-zirizur-eruduriz-4";
                                  return d;
                                },
                                false, "停止前商品页面发生变化"},
                      FinalCase{"time_out", [](FakePage& p, double at) { return p.drain(at); },
                                true, "停止前商品回传超时"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ObserverLoopTest, ARecordingThatEndsWithoutACancelEndsTheLoopButAPartChangeDoesNot) {
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  window_->final_answer = [&]() -> base::Result<base::json::Value> { return page_.drain(secs()); };
  int cycles_during_part_change = 0;
  const auto exit = drive(60, [&](double at) {
    if (at >= 2.0 && at < 4.0) {
      task_->stop_phase = 3;  // between two parts
      cycles_during_part_change = window_->cycles.load();
    } else if (at >= 4.0 && at < 6.0) {
      task_->stop_phase = 0;
    } else if (at >= 6.0) {
      std::lock_guard lock(core_->active_recordings.mutex);
      core_->active_recordings.value.erase("r1");
    }
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  EXPECT_GE(cycles_during_part_change, 12);
  EXPECT_NEAR(ended_at_, 6.25, 0.3);
  EXPECT_TRUE(entry_.cancel->load());
  EXPECT_NEAR(static_cast<double>(entry_.stop_requested_at->load()) / 1e9, 6.25, 0.3);
  EXPECT_EQ(window_->final_calls.load(), 1);
  EXPECT_EQ(core_->product_running.value.count("rec1"), 0u);
  EXPECT_EQ(sql("SELECT count(*) FROM product_capture_gaps WHERE ended_at IS NULL;"), "0\n");
}

TEST_F(ObserverLoopTest, AnEntryTakenByAnotherWindowEndsTheLoopAndIsLeftAlone) {
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  const auto exit = drive(60, [&](double at) {
    if (at >= 2.0) {
      std::lock_guard lock(core_->product_running.mutex);
      core_->product_running.value["rec1"].window_label = "douyin-product-rec1-ffff0000";
    }
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  EXPECT_NEAR(ended_at_, 2.25, 0.3);
  EXPECT_EQ(window_->final_calls.load(), 0);
  ASSERT_EQ(core_->product_running.value.count("rec1"), 1u);
  EXPECT_EQ(core_->product_running.value["rec1"].window_label, "douyin-product-rec1-ffff0000");
  EXPECT_TRUE(window_->closed.load());
}

TEST_F(ObserverLoopTest, AFailingStoreKeepsTheBatchForRetryWithoutTouchingThePage) {
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  window_->final_answer = [&]() -> base::Result<base::json::Value> { return page_.drain(secs()); };
  StatusLog seen;
  const auto exit = drive(60, [&](double at) {
    seen.see(status(), at);
    if (at >= 1.0 && at < 1.25) {
      sql("CREATE TRIGGER fail_commit BEFORE INSERT ON product_delivery_checkpoints "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
          "CREATE TRIGGER fail_update BEFORE UPDATE ON product_delivery_checkpoints "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    } else if (at >= 5.0 && at < 5.25) {
      EXPECT_EQ(sql("SELECT probe_id, through_sequence > 0 FROM product_delivery_retries;"),
                "p1|1\n");
      sql("DROP TRIGGER fail_commit; DROP TRIGGER fail_update;");
    } else if (at >= 9.0 && !entry_.cancel->load()) {
      entry_.cancel->store(true);
    }
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  EXPECT_TRUE(seen.first("delivery_retry\n"));
  EXPECT_GT(*seen.first("healthy\n"), 5.0);
  // One warning for the whole episode, no page recovery for a store fault.
  EXPECT_EQ(event_count("product_store_error"), 1);
  EXPECT_EQ(window_->navigations.size(), 0u);
  EXPECT_FALSE(seen.first("network_fluctuation\n"));
  EXPECT_EQ(sql("SELECT count(*) FROM product_delivery_retries;"), "0\n");
  // The page sent the unstored entries again: nothing was lost.
  EXPECT_EQ(event_count("product_capture_recovered"), 1);
  EXPECT_EQ(gaps(), "");
  EXPECT_EQ(sql("SELECT count(*) FROM product_events;"), "1\n");
}

TEST_F(ObserverLoopTest, CaptureThatCannotBeVerifiedReloadsOnItsOwnScheduleThenAsksForANewWindow) {
  // The card is on the page but no sample ever confirms it.
  page_.samples = false;
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  StatusLog seen;
  const auto exit = drive(400, [&](double at) { seen.see(status(), at); });
  EXPECT_EQ(exit, product::observer::ObserverExit::rebuild_window);
  EXPECT_NEAR(*seen.first("checking_product\n"), 0.25, 0.01);
  EXPECT_FALSE(seen.first("network_fluctuation\n"));
  // The first reload 120 s after the first unconfirmed cycle, then each as
  // soon as both the schedule (5 s, 15 s, 30 s) and the 20 s of a fresh page allow.
  const std::vector<double> expected = {120.25, 140.25, 160.25, 190.25};
  ASSERT_EQ(window_->navigations.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(window_->navigations[i], expected[i], 0.01) << "reload " << i + 1;
  }
  EXPECT_NEAR(ended_at_, 210.25, 0.3);
  EXPECT_EQ(sql("SELECT count(*), min(details) FROM event_logs WHERE "
                "event='product_observer_reconnect' AND message='[商品讲解] "
                "商品采集未通过核验，正在独立恢复';"),
            "4|商品采集尚未就绪，正在核验；此时尚不能确认商品记录完整\n");
  EXPECT_EQ(
      gaps(),
      "2026-01-01T00:00:00.250+00:00|0|商品采集尚未就绪，正在核验；此时尚不能确认商品记录完整\n");
}

TEST_F(ObserverLoopTest, ACardWithoutVisibleMessagesIsPageMonitoringUntilTheStreamGoesStale) {
  page_.activity = false;
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  window_->final_answer = [&]() -> base::Result<base::json::Value> { return page_.drain(secs()); };
  StatusLog seen;
  const auto exit = drive(300, [&](double at) {
    seen.see(status(), at);
    if (at >= 195.0) entry_.cancel->store(true);
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  ASSERT_TRUE(seen.first("page_monitoring\n"));
  EXPECT_LT(*seen.first("page_monitoring\n"), 5.0);
  EXPECT_FALSE(seen.first("healthy\n"));
  // 180 s without a live stream is trouble; its gap and word follow 10 s later.
  ASSERT_TRUE(seen.first("network_fluctuation\n"));
  EXPECT_NEAR(*seen.first("network_fluctuation\n"), 190.25, 0.3);
  EXPECT_EQ(sql("SELECT reason FROM product_capture_gaps;"),
            "商品连接活性长时间无法确认，正在独立重新加载核验；录像不受影响\n");
}

TEST_F(ObserverLoopTest, AStopDuringABatchCommitWaitsUntilTheCommitIsWhole) {
  // The batch that confirms the switch to B is committed while the test
  // holds the store, so a user's stop arrives in the middle of that commit.
  std::mutex m;
  std::condition_variable cv;
  bool store_held = false;
  std::atomic<bool> commit_held{false};
  std::atomic<bool> cancel_seen_during_commit{false};
  std::thread holder;
  std::thread stopper;
  base::Status stopped = base::fail("not run");
  window_->cycle = [&](double at) -> base::Result<base::json::Value> {
    if (at >= 2.0) {
      page_.promotion = "B";
      page_.title = "电饭煲";
    }
    // B has been on the page for 1 s: this batch confirms the switch.
    if (at >= 3.0 && !holder.joinable()) {
      holder = std::thread([&] {
        auto store = core_->store.lock();
        {
          std::lock_guard lock(m);
          store_held = true;
        }
        cv.notify_all();
        // The loop takes the registry lock, then waits for the store.
        for (int i = 0; i < 10000 && !commit_held; ++i) {
          if (!core_->product_running.mutex.try_lock()) {
            commit_held = true;
            break;
          }
          core_->product_running.mutex.unlock();
          std::this_thread::sleep_for(1ms);
        }
        if (!commit_held) return;
        other_sleepers_ = 1;  // the stop waits for the loop on the fake clock
        stopper = std::thread([&] {
          stopped = product::sessions::stop_product_tracking(*core_, "r1");
          other_sleepers_ = 0;
        });
        // Time for the stop to reach the registry lock; arriving later it
        // would still arrive during the commit.
        std::this_thread::sleep_for(100ms);
        cancel_seen_during_commit = entry_.cancel->load();
      });
      std::unique_lock lock(m);
      EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return store_held; }));
    }
    return page_.drain(at);
  };
  window_->final_answer = [&]() -> base::Result<base::json::Value> { return page_.drain(secs()); };
  const auto exit = drive(60);
  if (holder.joinable()) holder.join();
  // What the task runner does once the loop has ended.
  entry_.finished->raise();
  if (stopper.joinable()) stopper.join();

  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  ASSERT_TRUE(commit_held.load()) << "the commit was never held";
  EXPECT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(cancel_seen_during_commit.load()) << "the stop landed inside the commit";
  // Both switches, each with its event row, the second from the held commit.
  EXPECT_EQ(sql("SELECT promotion_id, title FROM product_events ORDER BY event_monotonic_ns;"),
            "A|保温杯\nB|电饭煲\n");
  EXPECT_EQ(sql("SELECT message FROM event_logs WHERE event='product_switch' ORDER BY id;"),
            "[商品讲解] 主播 r1：第 1 轮商品 → 保温杯\n[商品讲解] 主播 r1：第 2 轮商品 → 电饭煲\n");
  // The final batch was taken and stored: no gap, no failed-stop warning.
  EXPECT_EQ(window_->final_calls.load(), 1);
  EXPECT_EQ(gaps(), "");
  EXPECT_EQ(event_count("product_capture_gap"), 0);
  EXPECT_EQ(sql("SELECT ended_at IS NOT NULL, status, error_summary FROM "
                "product_monitor_sessions;"),
            "1|paused|用户手动停止商品记录；录像继续进行\n");
  EXPECT_EQ(event_count("product_manual_stop"), 1);
  EXPECT_EQ(core_->product_running.value.count("rec1"), 0u);
  EXPECT_TRUE(window_->closed.load());
}

TEST_F(ObserverLoopTest, ACardWithoutTitleKeepsTheSessionChecking) {
  page_.title = " ";
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  window_->final_answer = [&]() -> base::Result<base::json::Value> { return page_.drain(secs()); };
  const auto exit = drive(60, [&](double at) {
    if (at >= 5.0) entry_.cancel->store(true);
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  EXPECT_EQ(sql("SELECT status, error_summary FROM product_monitor_sessions;"),
            "checking_product|讲解中商品卡暂时无法读取，正在核验商品采集\n");
}

TEST_F(ObserverLoopTest, AResumedSessionAcknowledgesItsStoredCheckpointFirst) {
  // An earlier observer of this session stored a batch of probe p1.
  {
    product::observer::DeliveryCache cache;
    product::observer::ReportThrottle throttle;
    model::Room room;
    room.id = "r1";
    auto drain = product::observer::BrowserDrain::from_value(page_.drain(0));
    ASSERT_TRUE(drain) << drain.error().message;
    auto first = commit_and_report(core(), room, "rec1", "ps1", cache, *drain, 0, std::nullopt,
                                   throttle, false);
    ASSERT_TRUE(first) << first.error().message;
  }
  window_->cycle = [&](double at) -> base::Result<base::json::Value> { return page_.drain(at); };
  drive(60, [&](double at) {
    if (at >= 1.0) entry_.cancel->store(true);
  });
  ASSERT_FALSE(window_->receipts_seen.empty());
  EXPECT_TRUE(window_->receipts_seen.front());
}

struct TroubleCase {
  std::string name;
  std::function<base::Result<base::json::Value>(FakePage&, double)> answer;
  std::string reason;
};

void PrintTo(const TroubleCase& c, std::ostream* os) {
  *os << c.name;
}

class PageTroubleTest : public ObserverLoopTest,
                        public ::testing::WithParamInterface<TroubleCase> {};

TEST_P(PageTroubleTest, EachKindOfTroubleIsRecoveredWithItsReason) {
  const TroubleCase& c = GetParam();
  window_->cycle = [&](double at) { return c.answer(page_, at); };
  const auto exit = drive(60, [&](double at) {
    if (at >= 21.0) entry_.cancel->store(true);
  });
  EXPECT_EQ(exit, product::observer::ObserverExit::ended);
  // The reason opens the summary (a reader's error text may follow it).
  const std::string row = sql("SELECT status, error_summary FROM product_monitor_sessions;");
  EXPECT_EQ(row.rfind("network_fluctuation|" + c.reason, 0), 0u) << row;
  const std::string gap = sql("SELECT reason FROM product_capture_gaps;");
  EXPECT_EQ(gap.rfind(c.reason, 0), 0u) << gap;
  EXPECT_EQ(sql("SELECT count(*) FROM product_capture_gaps;"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PageTroubleTest,
    ::testing::Values(TroubleCase{"evaluation_error",
                                  [](FakePage&, double) -> base::Result<base::json::Value> {
                                    return base::fail("页面响应超时");
                                  },
                                  "商品页面暂时无法读取：页面响应超时"},
                      TroubleCase{"not_a_drain",
                                  [](FakePage&, double) -> base::Result<base::json::Value> {
                                    return base::json::Value(7);
                                  },
                                  "商品页面数据暂不可读，正在独立恢复："},
                      TroubleCase{"other_version",
                                  [](FakePage& p, double at) -> base::Result<base::json::Value> {
                                    auto d = p.drain(at);
                                    d["version"] = "vuroda-zirizur-eruduriz-4";
                                    return d;
                                  },
                                  "商品页面观察器版本尚未就绪，正在重新加载"},
                      TroubleCase{"other_room",
                                  [](FakePage& p, double at) -> base::Result<base::json::Value> {
                                    p.room_path = "/7301";
                                    return p.drain(at);
                                  },
                                  "商品页面位置已变化，未接收非目标页面的商品"},
                      TroubleCase{"document_loading",
                                  [](FakePage& p, double at) -> base::Result<base::json::Value> {
                                    // Trouble once capture was confirmed: before that the
                                    // unconfirmed capture is what the session shows.
                                    auto d = p.drain(at);
                                    if (at >= 3.0) d["document_ready"] = false;
                                    return d;
                                  },
                                  "商品页面正在初始化"},
                      TroubleCase{"offline",
                                  [](FakePage& p, double at) -> base::Result<base::json::Value> {
                                    // Trouble once capture was confirmed: before that the
                                    // unconfirmed capture is what the session shows.
                                    auto d = p.drain(at);
                                    if (at >= 3.0) d["online"] = false;
                                    return d;
                                  },
                                  "抖音商品消息连接暂时中断，正在等待恢复；录像不受影响"},
                      TroubleCase{"refused_batch",
                                  [](FakePage& p, double at) -> base::Result<base::json::Value> {
                                    auto d = p.drain(at);
                                    d["probe_id"] = "";
                                    return d;
                                  },
                                  "商品回传批次持续不可读，正在独立恢复"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace plumacast::product
