/*
 * Requests product tracking for recordings, either for those already running when the feature is
 * enabled or for a single given one. The first path picks recordings under locks and leaves the
 * requests to background tasks; both paths end in the same enqueue call. A refused request is only
 * logged, so it does not reach the caller as an error.
 */
#include <mutex>
#include <utility>
#include <vector>

#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/product/sessions/start_session.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::product::sessions {

void start_enabled_sessions(const std::shared_ptr<core::CoreState>& core,
                            const std::optional<std::string>& room_id) {
  // Holds copies of room and recording id, so that the tasks are spawned after both locks are
  // released and do not depend on entries that may be gone by then.
  std::vector<std::pair<model::Room, std::string>> kept;
  {
    // The recordings mutex comes before the store lock; code that needs both must keep this order,
    // or two threads could block each other.
    std::lock_guard active(core->active_recordings.mutex);
    auto store = core->store.lock();
    auto settings = store::load_settings(*store);
    // Unreadable settings count as switched off.
    if (!settings || !settings->douyin_product_enabled) return;
    for (const auto& [id, entry] : core->active_recordings.value) {
      if (room_id && id != *room_id) continue;
      // An entry without a recording id has nothing to attach a session to yet.
      if (!entry || entry->recording.recording_id.empty()) continue;
      auto room = store::get_room(*store, id);
      if (!room || !*room) continue;
      if ((*room)->platform != "douyin" || (*room)->product_tracking_mode != "on") continue;
      kept.emplace_back(std::move(**room), entry->recording.recording_id);
    }
  }
  for (auto& [room, recording_id] : kept) {
    core::background_tasks().spawn(
        "product-enable-start",
        [core, room = std::move(room), recording_id = std::move(recording_id)](std::stop_token) {
          start_after_enable(core, room, recording_id);
        });
  }
}

// Runs on a background task, so the log entry is the only trace of a failure.
void start_after_enable(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                        const std::string& recording_id) {
  auto requested = enqueue_product_tracking(core, room, recording_id, false);
  if (!requested) {
    store::log_event(core->store, "warning", "product_enable_start_failed", room.id, room.name,
                     "[商品讲解] 开启后的商品任务未能启动", requested.error().message);
  }
}

}  // namespace plumacast::product::sessions

namespace plumacast::product::sessions {

void run_product_autostart(const std::shared_ptr<core::CoreState>& core, const model::Room& room,
                           const std::string& recording_id) {
  const model::Room copy = room;
  auto requested = product::sessions::enqueue_product_tracking(core, copy, recording_id, false);
  if (!requested) {
    store::log_event(core->store, "error", "product_observer_start_error", room.id, room.name,
                     "[商品讲解] 商品观察器启动失败，录像继续", requested.error().message);
  }
}

}  // namespace plumacast::product::sessions
