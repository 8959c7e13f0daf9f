// The event rows of committed batches, page recovery and disabled sessions
// on the fake clock over a real database file.

#include <gtest/gtest.h>

#include "../../core/command_fixture.hpp"
#include "../fake_observer_window.hpp"
#include "../product_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/observer/capture_report.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recording_parts.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;
using product_test::concat;
using product_test::FakeWindow;
using product_test::page;
using product_test::page_run;

constexpr std::uint64_t kS = product::observer::kNanosPerSecond;

// Two clocks have to be kept in step by hand: the tests pass the monotonic time as an argument,
// while the UTC texts in the rows come from clock_. Where a test checks those texts it advances
// clock_ by the same amount. The fake clock starts at 2026-01-01T00:00:00.
class CaptureReportTest : public core_test::CommandTest {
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
    s.started_at = "2026-01-01T00:00:00+00:00";
    s.observer_version = std::string(product::observer::kObserverVersion);
    s.status = "connecting";
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*store, s));
    room_.id = "r1";
    room_.name = "主播 r1";
    window_->core = core_.get();
  }

  // The cache and the throttle are shared by successive calls, so a test can build up a session
  // batch by batch and see how earlier ones limit the rows of later ones.
  base::Result<product::observer::CommitFlags> commit(const product::observer::BrowserDrain& d,
                                                      std::uint64_t now, bool final_batch = false) {
    return product::observer::commit_and_report(core(), room_, "rec1", "ps1", cache_, d, now,
                                                std::nullopt, throttle_, final_batch);
  }

  // A gap still open shows "-" as its end. Rows come in the order they were opened.
  std::string gaps() {
    return sql(
        "SELECT started_at, ifnull(ended_at,'-'), reason FROM product_capture_gaps "
        "ORDER BY id;");
  }

  os::FakeClock clock_;
  model::Room room_;
  product::observer::DeliveryCache cache_;
  product::observer::ReportThrottle throttle_;
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
};

// Each switch gets its own row, even when one batch brings several. The position stays unlocated
// because this test adds no recording part to measure from.
TEST_F(CaptureReportTest, EverySwitchOfABatchGetsItsNumberedRowInOrder) {
  auto d = product_test::drain(
      "p1", 6,
      product_test::concat({product_test::page_run(1, 1000, product_test::product("A", "A杯")),
                            product_test::page_run(4, 3000, product_test::product("B", "B杯"))}),
      4000.0);
  auto flags = commit(d, 5 * kS);
  ASSERT_TRUE(flags) << flags.error().message;
  EXPECT_EQ(
      sql("SELECT message, details FROM event_logs WHERE event='product_switch' ORDER BY id;"),
      "[商品讲解] 主播 r1：第 1 轮商品 → A杯|录像位置：未定位\n"
      "[商品讲解] 主播 r1：第 2 轮商品 → B杯|录像位置：未定位\n");
  // A later batch goes on counting from the stored events.
  auto next = product_test::drain(
      "p1", 9, product_test::page_run(7, 5000, product_test::product("C", "C杯")), 6000.0);
  // The round number comes from the count of stored events, so it continues at 3 although this
  // batch holds a single switch.
  ASSERT_TRUE(commit(next, 6 * kS));
  EXPECT_EQ(sql("SELECT message FROM event_logs WHERE event='product_switch' ORDER BY id DESC "
                "LIMIT 1;"),
            "[商品讲解] 主播 r1：第 3 轮商品 → C杯\n");
}

TEST_F(CaptureReportTest, PositionsAreHoursMinutesAndSecondsOfTheRecording) {
  // One part from the start of the core clock: offsets are core times.
  model::RecordingPart part;
  part.id = "part-1";
  part.recording_id = "rec1";
  part.sequence = 1;
  part.process_sequence = 1;
  part.file_path = "/videos/a.ts";
  part.process_spawned_at = "2026-01-01T00:00:00+00:00";
  // With the origin at 0, the offset into the recording equals the monotonic time of the switch.
  part.media_origin_monotonic_ns = 0;
  part.started_at = "2026-01-01T00:00:00+00:00";
  {
    auto store = core_->store.lock();
    ASSERT_TRUE(store::upsert_recording_part(*store, part));
  }
  struct Case {
    std::uint64_t switch_at_ms;
    const char* position;
  };
  // 3725 s is 1 h, 2 min and 5 s. 360000 s is 100 h, which shows that hours neither wrap into days
  // nor get cut to two digits.
  const std::vector<Case> cases = {{3'725'000, "01:02:05"}, {360'000'000, "100:00:00"}};
  std::uint64_t sequence = 0;
  std::string expected;
  for (const auto& c : cases) {
    // Gives P0 and then P3. The second run needs a different product, or it would not be a switch
    // and would write no row.
    const std::string promotion = "P" + std::to_string(sequence);
    // The page's three samples end 1 s after the first; the drain answers
    // at that last sample, so the switch (its first sample) lies 1 s back.
    auto d = product_test::drain(
        "p1", sequence + 3,
        product_test::page_run(sequence + 1, 1000.0, product_test::product(promotion)), 2000.0);
    // For the first case the receipt is at 3726 s. Minus the drain's 2000 ms and plus the sample's
    // 1000 ms, the switch is at 3725 s.
    ASSERT_TRUE(commit(d, (c.switch_at_ms + 1000) * 1'000'000));
    sequence += 3;
    expected += std::string("录像位置：") + c.position + "\n";
  }
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='product_switch' ORDER BY id;"),
            expected);
}

// The limit is inclusive: 299.9 s after the first row nothing is written, at 300 s a row is. The
// last step, at 330 s, stays quiet because the interval no longer runs from the first row.
TEST_F(CaptureReportTest, QuietBatchesWriteStatisticsAtMostEveryFiveMinutes) {
  struct Step {
    double at;
    bool final_batch;
    bool with_switch;
    int rows_after;
  };
  const std::vector<Step> steps = {
      {0, false, false, 1},      // the first batch always reports
      {100, false, false, 1},    // quiet
      {299.9, false, false, 1},  // still quiet
      {300, false, false, 2},    // five minutes after the last row
      {310, true, false, 3},     // the final batch always
      {320, false, true, 4},     // a switch always
      {330, false, false, 4},
  };
  std::uint64_t sequence = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    std::vector<product::observer::Entry> entries;
    if (step.with_switch) {
      entries = product_test::page_run(sequence + 1, 1000.0 * step.at, product_test::product("A"));
      sequence += 3;
    }
    auto d = product_test::drain("p1", sequence, entries, 1000.0 * step.at + 10.0);
    // Seconds become nanoseconds here; the fractional step at 299.9 s is the reason the field is a
    // double.
    ASSERT_TRUE(commit(d, static_cast<std::uint64_t>(step.at * 1e9), step.final_batch));
    EXPECT_EQ(event_count("product_probe_state"), step.rows_after);
  }
}

TEST_F(CaptureReportTest, AnUncertainBatchClosesTheOpenGapAtItsReceiptAndWarnsOnceAMinute) {
  {
    // Scoped so that the hold on the store ends before commit works through the same core.
    auto store = core_->store.lock();
    ASSERT_TRUE(store::open_capture_gap(*store, "ps1", "2026-01-01T00:00:05+00:00", "页面中断"));
  }
  clock_.advance(60s);
  // Sequence 2 never arrives: the batch is uncertain.
  auto first = product_test::drain("p1", 3,
                                   {product_test::page(1, 1000, product_test::product("A")),
                                    product_test::page(3, 1500, product_test::product("A"))});
  ASSERT_TRUE(commit(first, 60 * kS));
  // The gap that was already open is closed at the receipt and keeps its own start and reason. No
  // second row is added for the uncertain batch.
  EXPECT_EQ(gaps(), "2026-01-01T00:00:05+00:00|2026-01-01T00:01:00+00:00|页面中断\n");
  EXPECT_EQ(event_count("product_capture_gap"), 1);

  clock_.advance(30s);
  auto second =
      product_test::drain("p1", 5, {product_test::page(5, 2000, product_test::product("A"))});
  // Sequence 4 is missing this time, and no gap is open. The batch therefore adds a row of its
  // own, already closed at 00:01:30 and carrying the uncertain-batch reason.
  ASSERT_TRUE(commit(second, 90 * kS));
  const std::string rows = gaps();
  EXPECT_NE(rows.find("|2026-01-01T00:01:30+00:00|" +
                      std::string(product::observer::kUncertainBatchGapReason)),
            std::string::npos)
      << rows;
  EXPECT_EQ(event_count("product_capture_gap"), 1);  // within the minute

  clock_.advance(31s);
  auto third =
      product_test::drain("p1", 7, {product_test::page(7, 2500, product_test::product("A"))});
  // 61 s after the first warning, so the next one may be logged. The gap rows themselves are not
  // throttled: the second batch got its row without a warning.
  ASSERT_TRUE(commit(third, 121 * kS));
  EXPECT_EQ(event_count("product_capture_gap"), 2);
  EXPECT_EQ(sql("SELECT count(*) FROM product_capture_gaps WHERE ended_at IS NULL;"), "0\n");
  // Uncertain batches always write their statistics.
  EXPECT_EQ(event_count("product_probe_state"), 3);
}

// Walks one session through the stages of a troubled page: the trouble clock starts, a gap opens,
// the status worsens, a reload is planned, and the reload fails or succeeds. A case sets up the
// state before a single call and lists what must be left afterwards, so the cases don't depend on
// each other.
TEST_F(CaptureReportTest, RecoveryFollowsItsThresholdsAndReloadSchedule) {
  struct Case {
    const char* name;
    product::observer::TroubleState before;
    std::uint64_t now;
    std::string live_url;
    bool navigation_fails;
    std::string stored_status;  // the row's status and summary before
    product::observer::TroubleState after;
    std::string row;  // status|summary afterwards
    std::size_t navigations;
    int gaps;
    int reconnect_rows;
  };
  // Arguments are, in order, the page load time, the start of the trouble, the next planned
  // reload, the reload attempts so far and the last status reported.
  auto trouble = [](std::uint64_t loaded, std::optional<std::uint64_t> since,
                    std::optional<std::uint64_t> next, std::uint64_t attempts, std::string last) {
    product::observer::TroubleState t;
    t.page_loaded_at = loaded;
    t.trouble_since = since;
    t.next_reload_at = next;
    t.reload_attempts = attempts;
    t.last_status = std::move(last);
    return t;
  };
  const std::string url(product_test::kLiveUrl);
  // Trouble is measured from its start: 95 s to 100 s is 5 s and does nothing, 25 s opens a gap,
  // and 30 s sets network_error and plans a reload for 105 s. A reload falling due at 85 s that
  // fails is tried again at 100 s. The unreadable address fails before the window is asked, so it
  // has no navigation but the same schedule. A successful reload clears the trouble and the plan,
  // while the attempt count goes on to 3.
  const std::vector<Case> cases = {
      {"fresh page, 15 s after a reload: only the clock starts",
       trouble(100 * kS, std::nullopt, std::nullopt, 1, "reconnecting"), 115 * kS, url, false,
       "reconnecting|旧", trouble(100 * kS, 115 * kS, std::nullopt, 1, "reconnecting"),
       "reconnecting|旧", 0, 0, 0},
      {"below 10 s of trouble", trouble(0, 95 * kS, std::nullopt, 0, "healthy"), 100 * kS, url,
       false, "healthy|", trouble(0, 95 * kS, std::nullopt, 0, "healthy"), "healthy|", 0, 0, 0},
      {"25 s of trouble: a gap and fluctuation, no reload",
       trouble(0, 75 * kS, std::nullopt, 0, "healthy"), 100 * kS, url, false, "healthy|",
       trouble(0, 75 * kS, std::nullopt, 0, "network_fluctuation"), "network_fluctuation|断开", 0,
       1, 0},
      {"30 s of trouble: network_error and a reload planned in 5 s",
       trouble(0, 70 * kS, std::nullopt, 0, "network_fluctuation"), 100 * kS, url, false,
       "network_fluctuation|断开", trouble(0, 70 * kS, 105 * kS, 0, "network_error"),
       "network_error|断开", 0, 1, 0},
      {"a failed first reload counts and plans the next in 15 s",
       trouble(0, 50 * kS, 85 * kS, 0, "network_error"), 85 * kS, url, true, "network_error|断开",
       trouble(0, 50 * kS, 100 * kS, 1, "reconnecting"),
       "reconnecting|商品观察器重连失败，将继续重试：重新加载商品观察器失败", 1, 1, 0},
      {"an address that does not parse counts as a failed reload",
       trouble(0, 50 * kS, 85 * kS, 0, "network_error"), 85 * kS, "not a url", false,
       "network_error|断开", trouble(0, 50 * kS, 100 * kS, 1, "reconnecting"),
       "reconnecting|商品观察器重连失败，将继续重试：抖音直播间地址无效", 0, 1, 0},
      {"a reload after reconnecting keeps the summary already written",
       trouble(0, 50 * kS, 90 * kS, 2, "reconnecting"), 90 * kS, url, false, "reconnecting|旧",
       trouble(90 * kS, std::nullopt, std::nullopt, 3, "reconnecting"), "reconnecting|旧", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bar = c.stored_status.find('|');
    // The cases share one session row, so gaps and log rows left by the case before would spoil
    // the counts.
    sql("DELETE FROM product_capture_gaps; DELETE FROM event_logs; UPDATE product_monitor_sessions "
        "SET status='" +
        c.stored_status.substr(0, bar) + "', error_summary='" + c.stored_status.substr(bar + 1) +
        "';");
    window_->navigations.clear();
    window_->navigation_result =
        c.navigation_fails ? base::Status(base::fail("加载失败")) : base::Status();
    // Worked on as a copy, since recover_observer updates the state it is given.
    product::observer::TroubleState t = c.before;
    product::observer::recover_observer(core(), *window_, room_, c.live_url, "ps1", t, c.now,
                                        "断开");
    EXPECT_EQ(t.page_loaded_at, c.after.page_loaded_at);
    EXPECT_EQ(t.trouble_since, c.after.trouble_since);
    EXPECT_EQ(t.next_reload_at, c.after.next_reload_at);
    EXPECT_EQ(t.reload_attempts, c.after.reload_attempts);
    EXPECT_EQ(t.last_status, c.after.last_status);
    EXPECT_EQ(sql("SELECT status, error_summary FROM product_monitor_sessions;"), c.row + "\n");
    EXPECT_EQ(window_->navigations.size(), c.navigations);
    EXPECT_EQ(std::stoi(sql("SELECT count(*) FROM product_capture_gaps;")), c.gaps);
    // Opening a gap also logs it, so the two counts must agree.
    EXPECT_EQ(event_count("product_capture_gap"), c.gaps);
    EXPECT_EQ(event_count("product_observer_reconnect"), c.reconnect_rows);
  }
  // The gap of a troubled page starts where the trouble began.
  sql("DELETE FROM product_capture_gaps;");
  // Brings the UTC clock level with the 100 s passed below. Trouble that began at 75 s is then 25
  // s ago, which puts the start of the gap at 00:01:15 rather than at the moment it was noticed.
  clock_.advance(100s);
  product::observer::TroubleState t;
  t.trouble_since = 75 * kS;
  product::observer::recover_observer(core(), *window_, room_, product_test::kLiveUrl, "ps1", t,
                                      100 * kS, "断开");
  EXPECT_EQ(gaps(), "2026-01-01T00:01:15+00:00|-|断开\n");
}

TEST_F(CaptureReportTest, DisablingASessionWithAnOpenGapAddsNoSecondGap) {
  {
    auto store = core_->store.lock();
    ASSERT_TRUE(store::open_capture_gap(*store, "ps1", "2026-01-01T00:00:05+00:00", "页面中断"));
  }
  // The open gap already covers the time from 00:00:05 onwards, so it stays open with its first
  // reason. The new reason goes to the session's summary and the log row, and the session gets its
  // end time.
  product::observer::disable_session(core(), room_, "ps1", "degraded", "状态不可读");
  EXPECT_EQ(gaps(), "2026-01-01T00:00:05+00:00|-|页面中断\n");
  EXPECT_EQ(
      sql("SELECT status, ended_at IS NOT NULL, error_summary FROM product_monitor_sessions;"),
      "degraded|1|状态不可读\n");
  EXPECT_EQ(sql("SELECT level, message, details FROM event_logs WHERE "
                "event='product_observer_disabled';"),
            "warning|商品功能已降级，FFmpeg 录像链路未受影响|[商品讲解] 状态不可读\n");
}

}  // namespace
}  // namespace plumacast::product
