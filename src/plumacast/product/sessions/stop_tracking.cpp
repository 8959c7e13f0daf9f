/*
 * Turns a room id into the id of its active recording and withdraws the product tracking tied to
 * that id, be it a queue entry, a start under way or a running session. Cancel flags go up first,
 * under all three locks at once. A queue entry is then taken out and ends the stop early;
 * otherwise a running entry is removed and waited for. Both paths finish the session row as
 * paused. The locks are released between the steps, so flags are set again on whatever is taken
 * out.
 */
#include "plumacast/product/sessions/stop_tracking.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "plumacast/core/shutdown.hpp"
#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::product::sessions {

namespace {

// Returns a copy of the id, so nothing points into the map once the lock is gone. A null entry or
// an empty id counts as no recording.
std::optional<std::string> active_recording_id(core::CoreState& core, std::string_view room_id) {
  std::lock_guard lock(core.active_recordings.mutex);
  auto it = core.active_recordings.value.find(std::string(room_id));
  if (it == core.active_recordings.value.end() || !it->second ||
      it->second->recording.recording_id.empty())
    return std::nullopt;
  return it->second->recording.recording_id;
}

// Flags every runtime entry of the recording; true when there was one.
bool flag_recording(core::CoreState& core, const std::string& recording_id) {
  // Taking the three mutexes in one scoped_lock avoids a deadlock over their order and gives a
  // single view of running, starting and queued entries.
  std::scoped_lock lock(core.product_running.mutex, core.product_starting.mutex,
                        core.product_queue.mutex);
  bool found = false;
  if (auto it = core.product_running.value.find(recording_id);
      it != core.product_running.value.end()) {
    // Zero means no stop was asked for. The exchange succeeds only on zero, so a repeated stop
    // keeps the earlier time, and the max with 1 keeps a clock reading of 0 from looking unset.
    std::uint64_t unset = 0;
    it->second.stop_requested_at->compare_exchange_strong(
        unset, std::max<std::uint64_t>(core::product_monotonic_ns(core), 1));
    it->second.cancel->store(true);
    found = true;
  }
  if (auto it = core.product_starting.value.find(recording_id);
      it != core.product_starting.value.end()) {
    it->second->store(true);
    found = true;
  }
  for (auto& q : core.product_queue.value) {
    if (q.recording_id != recording_id) continue;
    q.cancel->store(true);
    found = true;
  }
  return found;
}

// Removes the first queue entry of the recording and hands it to the caller, who still needs its
// room id and name for the event.
std::optional<core::QueuedProductStart> take_queued(core::CoreState& core,
                                                    const std::string& recording_id) {
  std::lock_guard lock(core.product_queue.mutex);
  auto& queue = core.product_queue.value;
  auto it = std::find_if(queue.begin(), queue.end(),
                         [&](const auto& q) { return q.recording_id == recording_id; });
  if (it == queue.end()) return std::nullopt;
  core::QueuedProductStart q = std::move(*it);
  queue.erase(it);
  q.cancel->store(true);
  return q;
}

// Ends the recording's session row as paused; false when it has none.
base::Result<bool> pause_row(core::CoreState& core, const std::string& recording_id,
                             std::string_view summary) {
  // The store stays locked from the lookup to the update, so both see the same row. The export
  // paths are passed back as they were found.
  auto store = core.store.lock();
  auto session = store::find_product_session(*store, recording_id);
  if (!session) return std::unexpected(session.error());
  if (!*session) return false;
  if (auto st =
          store::finish_product_session(*store, (*session)->id, "paused", summary,
                                        (*session)->export_excel_path, (*session)->export_csv_path);
      !st)
    return std::unexpected(st.error());
  return true;
}

}  // namespace

base::Status stop_product_tracking(core::CoreState& core, std::string_view room_id) {
  const auto recording_id = active_recording_id(core, room_id);
  if (!recording_id) return base::fail("该主播当前没有录制任务");
  const bool was_active = flag_recording(core, *recording_id);

  // A start still in the queue has no loop to wait for, so the stop ends here once the row is
  // paused.
  if (auto queued = take_queued(core, *recording_id)) {
    if (auto paused = pause_row(core, *recording_id, "用户取消商品采集等待；录像继续进行"); !paused)
      return std::unexpected(paused.error());
    store::log_event(core.store, "info", "product_queue_cancelled", queued->room_id,
                     queued->room_name, "[商品讲解] 已取消商品监控排队", "录像任务继续正常进行");
    return {};
  }

  std::optional<core::RunningProductSession> running;
  {
    std::lock_guard lock(core.product_running.mutex);
    if (auto it = core.product_running.value.find(*recording_id);
        it != core.product_running.value.end()) {
      // The entry leaves the map before the wait, so the mutex is not held while the session
      // drains.
      running = std::move(it->second);
      core.product_running.value.erase(it);
    }
  }
  if (running) {
    // The first stop time stands: the loop's last batch is cut at it.
    std::uint64_t unset = 0;
    running->stop_requested_at->compare_exchange_strong(
        unset, std::max<std::uint64_t>(core::product_monotonic_ns(core), 1));
    // Set after the stop time, so a loop that sees the flag can already read where to cut.
    running->cancel->store(true);
    (void)running->finished->wait_until(
        *core.clock, os::deadline_after(core.clock->now(), core::kProductStopWait));
  }
  // A start under way leaves no running entry here but was flagged above, so it is no error and
  // goes on to the row.
  if (!running && !was_active) return base::fail("该直播间当前没有运行中的商品记录");

  auto paused = pause_row(core, *recording_id, "用户手动停止商品记录；录像继续进行");
  if (!paused) return std::unexpected(paused.error());
  // Without a session row the stop still succeeds, only without an event.
  if (!*paused) return {};
  std::string room_name;
  {
    // The lock ends with this block, before log_event is handed the store. If the lookup fails,
    // the event carries an empty room name.
    auto store = core.store.lock();
    if (auto r = store::get_recording(*store, *recording_id)) room_name = r->room_name;
  }
  store::log_event(core.store, "info", "product_manual_stop", room_id, room_name,
                   "[商品讲解] 已手动停止商品记录", "录像任务继续正常进行");
  return {};
}

base::Status stop_product_tracking_command(const std::shared_ptr<core::CoreState>& core,
                                           std::string_view room_id) {
  auto stopped = stop_product_tracking(*core, room_id);
  // The pump is spawned even when the stop failed; the caller still gets the stop's own result.
  core::background_tasks().spawn("product-start-queue", spawn_start_queue(core));
  return stopped;
}

}  // namespace plumacast::product::sessions
