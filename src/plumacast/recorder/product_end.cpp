/*
 * Ends a recording's product tracking in two steps. The first raises the cancel flags of its
 * running, starting and queued trackers and hands back the running loop's latch. The second waits
 * on that latch, ends the session row and exports the events, so calling them in this order gives
 * the loop time to write its last rows before they are counted. The store lock is released before
 * each wait and before the export call.
 */
#include "plumacast/recorder/product_end.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "plumacast/core/shutdown.hpp"
#include "plumacast/product/exports/product_export.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recording_parts.hpp"

namespace plumacast::recorder {

std::shared_ptr<core::ProductLoopFinished> stop_product_tracking(core::CoreState& core,
                                                                 const std::string& recording_id) {
  std::shared_ptr<core::ProductLoopFinished> finished;
  // Holding all three mutexes gives one consistent view of where the recording stands; scoped_lock
  // acquires them together without risking deadlock.
  std::scoped_lock lock(core.product_running.mutex, core.product_starting.mutex,
                        core.product_queue.mutex);
  auto& running = core.product_running.value;
  if (auto it = running.find(recording_id); it != running.end()) {
    // Zero means no stop time yet, so an earlier one survives the exchange. The floor of 1 keeps a
    // clock reading of 0 from looking unset.
    std::uint64_t unset = 0;
    it->second.stop_requested_at->compare_exchange_strong(
        unset, std::max<std::uint64_t>(core::product_monotonic_ns(core), 1));
    it->second.cancel->store(true);
    // The latch is copied out first, because the erase destroys the map entry that holds it.
    finished = it->second.finished;
    running.erase(it);
  }
  if (auto it = core.product_starting.value.find(recording_id);
      it != core.product_starting.value.end() && it->second) {
    it->second->store(true);
  }
  // The predicate also raises the cancel flag, so other holders of it learn that the start was
  // dropped.
  std::erase_if(core.product_queue.value, [&](const core::QueuedProductStart& q) {
    if (q.recording_id != recording_id) return false;
    q.cancel->store(true);
    return true;
  });
  return finished;
}

void finish_product_tracking(core::CoreState& core, const std::string& recording_id,
                             const model::Room& room, bool export_excel, bool export_csv,
                             const std::shared_ptr<core::ProductLoopFinished>& loop_finished) {
  os::Clock& clock = *core.clock;
  if (loop_finished) {
    // Its final drain and gap rows land before the session row is ended.
    (void)loop_finished->wait_until(clock, os::deadline_after(clock.now(), kProductTaskWait));
  }
  // After stop_product_tracking the id is normally gone and the first check leaves at once.
  // Otherwise the map is polled every 50 ms for up to 6 s, with its mutex free during each sleep
  // so that the entry can be removed.
  const auto deadline = clock.now() + kProductMapWait;
  for (;;) {
    {
      std::lock_guard lock(core.product_running.mutex);
      if (!core.product_running.value.contains(recording_id)) break;
    }
    if (clock.now() >= deadline) break;
    clock.sleep_until({}, clock.now() + kProductMapSlice);
  }
  std::optional<store::ProductSession> session;
  std::uint64_t events = 0;
  {
    auto store = core.store.lock();
    auto found = store::find_product_session(*store, recording_id);
    // A failed lookup and a recording without a session both end here, with nothing exported or
    // logged.
    if (!found || !*found) return;
    session = std::move(**found);
    (void)store::locate_product_events(*store, recording_id, std::nullopt);
    auto listed = store::list_product_events(*store, recording_id);
    // A failed listing counts as zero events, and that count feeds the end status.
    events = listed ? listed->size() : 0;
  }
  const auto end = product::exports::session_end_status(*session, events);
  {
    auto store = core.store.lock();
    (void)store::finish_product_session(*store, session->id, end.status, end.summary, "", "");
  }
  auto exported =
      product::exports::export_recording(core.store, recording_id, export_excel, export_csv);
  if (exported) {
    auto shown = [](const std::string& path) { return path.empty() ? "未选择" : path; };
    store::log_event(
        core.store, "info", "product_export_complete", room.id, room.name,
        fmt::format("[商品讲解] 已导出 {} 条商品讲解记录", exported->event_count),
        fmt::format("Excel：{}；CSV：{}", shown(exported->excel_path), shown(exported->csv_path)));
    return;
  }
  const std::string& error = exported.error().message;
  // The case is told apart by the message text alone, so rewording that error would turn it into
  // an export failure.
  if (product::exports::is_no_data_error(error)) {
    store::log_event(core.store, "warning", "product_no_events", room.id, room.name,
                     "[商品讲解] 本场没有确认到讲解数据，未生成空文档", end.summary);
    return;
  }
  {
    auto store = core.store.lock();
    (void)store::finish_product_session(*store, session->id, "export_failed",
                                        "商品记录已保存，但导出失败：" + error, "", "");
  }
  store::log_event(core.store, "error", "product_export_failed", room.id, room.name,
                   "[商品讲解] 商品记录已保存，但 Excel/CSV 导出失败", error);
}

}  // namespace plumacast::recorder
