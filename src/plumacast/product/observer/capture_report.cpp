/*
 * Reports what one observer cycle achieved and decides how a troubled page is brought back. Each
 * drained batch is committed under the store lock, then its outcome is turned into log rows and
 * capture gaps, with the throttle carried from call to call to thin out repeats. When a cycle
 * brings trouble instead, the trouble state steps through waiting, gap, status change and page
 * reload over successive calls. None of the steps sleeps between stages: progress depends on the
 * loop calling again with a later monotonic time. Gap times are wall-clock text, while all waiting
 * is measured on the monotonic clock.
 */
#include "plumacast/product/observer/capture_report.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "plumacast/base/time.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/product/exports/export_text.hpp"
#include "plumacast/product/sessions/runtime.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product::observer {

namespace {

void log(core::CoreState& core, std::string_view level, std::string_view code,
         const model::Room& room, std::string_view message, std::string_view details) {
  store::log_event(core.store, level, code, room.id, room.name, message, details);
}

// Gap statements; their errors are dropped (a gap row never stops the loop).
bool open_gap(core::CoreState& core, std::string_view session_id, const std::string& started_at,
              std::string_view reason) {
  // Takes the store lock itself, so callers call it outside their own locked scope. The result is
  // true only when the store succeeded and reported a gap opened; an error reads as false.
  auto store = core.store.lock();
  auto opened = store::open_capture_gap_counted(*store, session_id, started_at, reason);
  return opened && *opened;
}

void close_gap(core::CoreState& core, std::string_view session_id, const std::string& ended_at) {
  auto store = core.store.lock();
  (void)store::close_capture_gap_counted(*store, session_id, ended_at);
}

std::string position_text(const model::ProductEvent& event) {
  return event.offset_ms ? product::exports::format_offset(*event.offset_ms)
                         : std::string("未定位");
}

}  // namespace

std::uint64_t elapsed_ns(std::uint64_t now, std::uint64_t since) {
  // A reading older than `since` gives 0 instead of wrapping: now 5 and since 8 yield 0, not a
  // huge unsigned number.
  return now > since ? now - since : 0;
}

std::uint64_t add_ns(std::uint64_t a, std::uint64_t b) {
  // The test subtracts from the maximum because a + b could already have wrapped. With a at max -
  // 5 and b at 10, 10 > 5 holds and the maximum is returned.
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string utc_before(const core::CoreState& core, std::uint64_t ago_ns) {
  using namespace std::chrono;
  // Far beyond any real trouble; keeps the subtraction inside the clock.
  const auto ago =
      nanoseconds(std::min<std::uint64_t>(ago_ns, 100ULL * 365 * 86400 * kNanosPerSecond));
  return base::timefmt::rfc3339_utc(time_point_cast<milliseconds>(
      core.clock->system_now() - duration_cast<system_clock::duration>(ago)));
}

base::Result<CommitFlags> commit_and_report(core::CoreState& core, const model::Room& room,
                                            std::string_view recording_id,
                                            std::string_view session_id, DeliveryCache& cache,
                                            const BrowserDrain& drain, std::uint64_t now,
                                            std::optional<std::uint64_t> stop_cutoff,
                                            ReportThrottle& throttle, bool final_batch) {
  const auto received_at = core.clock->system_now();
  base::Result<DeliveryOutcome> committed;
  {
    // The lock ends with this block, before the logging and gap helpers below, which go to the
    // store on their own.
    auto store = core.store.lock();
    committed =
        commit_observer_batch(cache, *store, recording_id, session_id, drain, now, received_at,
                              stop_cutoff.has_value(), stop_cutoff.value_or(0));
  }
  // Leaves before the throttle is touched, so a failed commit does not delay the next statistics
  // row or warning.
  if (!committed) return base::fail(std::move(committed.error()));
  const DeliveryOutcome& outcome = *committed;

  if (outcome.recovered) {
    log(core, "info", "product_capture_recovered", room, "[商品讲解] 上批数据已完整重传并保存",
        "本次接收失败已恢复；此前其他采集缺口仍保留");
  }
  for (std::size_t i = 0; i < outcome.events.size(); ++i) {
    const auto& event = outcome.events[i];
    // Numbers run on from the outcome's first one: with first_event_number 7, three events are
    // logged as 7, 8 and 9.
    log(core, "info", "product_switch", room,
        "[商品讲解] " + room.name + "：第 " + std::to_string(outcome.first_event_number + i) +
            " 轮商品 → " + event.title,
        "录像位置：" + position_text(event));
  }
  if (outcome.uncertain) {
    // The batch's own interval: opened unless another gap is open, and
    // whatever is open now ends at this receipt.
    (void)open_gap(core, session_id, outcome.gap_started_at, kUncertainBatchGapReason);
    close_gap(core, session_id, base::timefmt::rfc3339_utc(received_at));
    // An unset time lets the first warning through at once. After a warning at 100 s, one at 159 s
    // is held back and one at 160 s is written.
    if (!throttle.gap_warned_at || elapsed_ns(now, *throttle.gap_warned_at) >= kGapWarningEvery) {
      log(core, "warning", "product_capture_gap", room,
          "[商品讲解] 本批次存在待核验的商品切换或采样缺口", outcome.statistics_json);
      throttle.gap_warned_at = now;
    }
  }
  // A final batch, an uncertain one or one with events always gets its statistics row, and that
  // row also restarts the 300 s wait for quiet batches.
  const bool quiet = !final_batch && !outcome.uncertain && outcome.events.empty();
  if (!quiet || !throttle.stats_logged_at ||
      elapsed_ns(now, *throttle.stats_logged_at) >= kQuietStatsEvery) {
    log(core, "info", "product_probe_state", room, "[商品讲解] 商品接收、确认与入库统计",
        outcome.statistics_json);
    throttle.stats_logged_at = now;
  }
  return CommitFlags{outcome.evidence_lost, outcome.capturing};
}

bool is_batch_refusal(const base::Error& error) {
  static constexpr std::array kRefusals = {
      kBatchNotReady,    kBatchMalformed,      kBatchRegressed, kBatchOutOfOrder,
      kBatchTailMissing, kProductUnidentified, kRetryIncomplete};
  // Matches by message text, so a refusal must arrive with its constant unaltered. kSessionMissing
  // is not in the list and therefore does not count as the batch's fault.
  return std::find(kRefusals.begin(), kRefusals.end(), error.message) != kRefusals.end();
}

std::uint64_t reload_delay_ns(std::uint64_t attempts) {
  static constexpr std::array<std::uint64_t, 3> kDelays = {5, 15, 30};
  // The index stops at 2, so attempts 0, 1, 2 and 9 give 5, 15, 30 and 30 s.
  return kDelays[std::min<std::uint64_t>(attempts, 2)] * kNanosPerSecond;
}

void recover_observer(core::CoreState& core, resolve::HiddenWindow& window, const model::Room& room,
                      std::string_view live_url, std::string_view session_id, TroubleState& trouble,
                      std::uint64_t now, std::string_view reason) {
  // Recorded before the fresh-page check, so trouble during the first 20 s still counts. If it
  // starts 2 s after loading, t is already 18 s when that check first passes, and the gap opens at
  // once.
  if (!trouble.trouble_since) trouble.trouble_since = now;
  if (elapsed_ns(now, trouble.page_loaded_at) < 20 * kNanosPerSecond) return;
  const std::uint64_t t = elapsed_ns(now, *trouble.trouble_since);
  if (t < 10 * kNanosPerSecond) return;
  // Runs on every later cycle too, but the warning follows only when the store reports a gap
  // opened. The start is backdated by t to where the trouble began.
  if (open_gap(core, session_id, utc_before(core, t), reason)) {
    log(core, "warning", "product_capture_gap", room,
        "[商品讲解] 检测到商品采集不确定区间，正在恢复", reason);
  }
  if (t < 30 * kNanosPerSecond) {
    product::sessions::update_session_status(core, session_id, trouble.last_status,
                                             "network_fluctuation", "", reason);
    return;
  }
  product::sessions::update_session_status(
      core, session_id, trouble.last_status,
      trouble.reload_attempts == 0 ? "network_error" : "reconnecting", "", reason);
  // The first cycle past 30 s only sets the timer; the reload waits for a later call at or after
  // that time. Trouble from 0 s seen at 30 s is thus reloaded from 35 s on when no attempt was
  // made before.
  if (!trouble.next_reload_at) {
    trouble.next_reload_at = add_ns(now, reload_delay_ns(trouble.reload_attempts));
    return;
  }
  if (now < *trouble.next_reload_at) return;

  std::optional<std::string> error;
  if (auto url = resolve::url::Url::parse(live_url); !url) {
    error = "抖音直播间地址无效";
  } else if (auto st = window.navigate(url->serialize(), kReloadWait); !st) {
    error = "重新加载商品观察器失败";
  }
  // Failed attempts count as well, including an address that does not parse, so the next delay
  // grows either way. It runs from `now`, taken before navigation, so time spent loading is part
  // of it.
  if (trouble.reload_attempts < std::numeric_limits<std::uint64_t>::max())
    ++trouble.reload_attempts;
  trouble.next_reload_at = add_ns(now, reload_delay_ns(trouble.reload_attempts));
  if (error) {
    product::sessions::update_session_status(core, session_id, trouble.last_status, "reconnecting",
                                             "", "商品观察器重连失败，将继续重试：" + *error);
    return;
  }
  // Success starts a new 20 s grace period and clears the trouble timers. reload_attempts is kept
  // here, so it still lengthens the delay if trouble returns.
  trouble.page_loaded_at = now;
  trouble.trouble_since.reset();
  trouble.next_reload_at.reset();
  product::sessions::update_session_status(core, session_id, trouble.last_status, "reconnecting",
                                           "", "商品观察器正在独立重连；录像及其他直播间不受影响");
  log(core, "warning", "product_observer_reconnect", room,
      "[商品讲解] 当前直播间观察器正在自动重连",
      "第 " + std::to_string(trouble.reload_attempts) + " 次重连；录像及其他直播间不受影响");
}

void disable_session(core::CoreState& core, const model::Room& room, std::string_view session_id,
                     std::string_view status, std::string_view text) {
  (void)open_gap(core, session_id, utc_before(core, 0), text);
  {
    // open_gap has released its own lock by now, so the gap and the finished row are two separate
    // store steps, and the second runs even if the first failed.
    auto store = core.store.lock();
    (void)store::finish_product_session(*store, session_id, status, text, "", "");
  }
  log(core, "warning", "product_observer_disabled", room, "商品功能已降级，FFmpeg 录像链路未受影响",
      "[商品讲解] " + std::string(text));
}

}  // namespace plumacast::product::observer
