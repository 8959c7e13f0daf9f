/*
 * Assembles one view of the program by copying from the store and then from the core's containers,
 * each section under its own lock that is released before the next. The sections can therefore be
 * moments apart. Rooms, recordings and settings come first because later steps work on those
 * copies. A failed store read fails the whole call, while a disk or product failure only fills
 * fields that describe it.
 */
#include "plumacast/app/snapshot.hpp"

#include <algorithm>
#include <chrono>

#include "plumacast/base/time.hpp"
#include "plumacast/core/active_entries.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/os/disk_space.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/product/feature_status.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::app {

namespace {

constexpr auto kProductErrorInterval = std::chrono::seconds(60);

std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Bytes to bits, stopping at the maximum instead of wrapping round to a small number.
std::uint64_t mul8_saturating(std::uint64_t v) {
  return v > UINT64_MAX / 8 ? UINT64_MAX : v * 8;
}

// `awaiting_slot` leaves the switch and shares the final label, which also serves a value outside
// the enum.
const char* waiting_label(core::QueueWaitKind kind) {
  switch (kind) {
    case core::QueueWaitKind::awaiting_login:
      return "等待登录后恢复";
    case core::QueueWaitKind::awaiting_recovery:
      return "等待恢复商品采集";
    case core::QueueWaitKind::awaiting_slot:
      break;
  }
  return "等待商品监控名额";
}

// One row per cause and minute at most.
void log_product_error(core::CoreState& core, const std::string& cause) {
  const auto now = std::chrono::steady_clock::now();
  {
    // The time is stamped under this small lock, which is released before the store is locked, so
    // the two are never held together here. A second caller with the same cause already sees the
    // stamp while the first waits for the store.
    std::lock_guard lock(core.snapshot_error_logged.mutex);
    auto& logged = core.snapshot_error_logged.value;
    auto it = logged.find(cause);
    if (it != logged.end() && now - it->second < kProductErrorInterval) return;
    logged[cause] = now;
  }
  auto store = core.store.lock();
  (void)store::append_event_log(*store, "error", "product_snapshot_error", "", "",
                                "[商品讲解] 商品状态暂时无法读取，录像服务继续运行", cause);
}

}  // namespace

// Fields not set here keep the model's defaults. The running count and the queue are still filled
// in afterwards by `build_snapshot`, since they come from the core.
model::ProductFeatureStatus degraded_product_block(std::uint32_t observer_limit) {
  model::ProductFeatureStatus block;
  block.observer_version = std::string(product::observer::kObserverVersion);
  block.login_status = "degraded";
  block.login_label = "暂不可用";
  block.login_message = "商品状态读取异常，录像服务不受影响。";
  block.observer_limit = observer_limit;
  return block;
}

// The helpers whose features the page offers only when they are there.
constexpr const char* kOptionalHelpers[] = {"wechat-capture", "wechat-watch"};

base::Result<model::Snapshot> build_snapshot(core::CoreState& core) {
  model::Snapshot snap;
  // Stays in use when the store holds no value for `parser_version`.
  std::string parser_version = "4.0.10";
  {
    // One lock spans all five reads, so no other holder of it can change the store between the
    // room list and the recordings.
    auto store = core.store.lock();
    auto rooms = store::list_rooms(*store);
    if (!rooms) return std::unexpected(rooms.error());
    auto recordings = store::list_recordings(*store);
    if (!recordings) return std::unexpected(recordings.error());
    auto settings = store::load_settings(*store);
    if (!settings) return std::unexpected(settings.error());
    auto events = store::recent_event_logs(*store, 500);
    if (!events) return std::unexpected(events.error());
    auto version = store::get_app_state(*store, "parser_version");
    if (!version) return std::unexpected(version.error());
    snap.rooms = std::move(*rooms);
    snap.recordings = std::move(*recordings);
    snap.settings = std::move(*settings);
    snap.event_logs = std::move(*events);
    if (*version) parser_version = **version;
  }
  snap.monitor_enabled = std::any_of(snap.rooms.begin(), snap.rooms.end(),
                                     [](const auto& r) { return r.auto_record; });

  const std::int64_t now = wall_now();
  {
    std::lock_guard lock(core.active_recordings.mutex);
    snap.active = core::active_recording_entries(core.active_recordings.value,
                                                 snap.settings.stall_recovery_enabled, now);
  }
  // An entry with no stored row of the same id keeps what the core gave it. Only the four
  // finishing states are passed on; any other status leaves `finishing_status` alone.
  for (auto& entry : snap.active) {
    auto row = std::find_if(snap.recordings.begin(), snap.recordings.end(),
                            [&](const auto& r) { return r.id == entry.recording_id; });
    if (row != snap.recordings.end()) {
      entry.ended_at = row->ended_at;
      if (row->status == "兼容处理中" || row->status == "收尾中" || row->status == "校验中" ||
          row->status == "修复中")
        entry.finishing_status = row->status;
    }
    // The flag can only be taken away here: 1024 bytes or fewer do not count as written media.
    entry.has_written_media = entry.has_written_media && entry.size_bytes >= 1025;
    // At least one second, so a recording just begun, or an end before the start, cannot divide by
    // zero or go negative. 3,000,000 bytes in 60 s give 24,000,000 / 60 = 400,000 bit/s. An end
    // that does not parse leaves `now` as the end.
    std::int64_t d = 1;
    if (auto started = base::timefmt::parse_rfc3339(entry.started_at)) {
      std::int64_t end = now;
      if (entry.ended_at) {
        if (auto ended = base::timefmt::parse_rfc3339(*entry.ended_at)) end = ended->seconds;
      }
      d = std::max<std::int64_t>(end - started->seconds, 1);
    }
    entry.bitrate_bps = mul8_saturating(entry.size_bytes) / static_cast<std::uint64_t>(d);
  }

  if (auto free = os::disk_free_bytes(snap.settings.record_dir)) {
    snap.available_space_bytes = *free;
    // The setting is in units of 1024³ bytes, so 5 becomes 5,368,709,120. Converting a double of
    // 2^64 or more to 64 bits is undefined, hence the cap; a zero, negative or NaN setting
    // reserves nothing and never reports low space.
    const double reserve = snap.settings.min_free_space_gb * 1024.0 * 1024.0 * 1024.0;
    std::uint64_t reserve_bytes = 0;
    if (reserve >= 18446744073709551616.0) {
      reserve_bytes = UINT64_MAX;
    } else if (reserve > 0) {
      reserve_bytes = static_cast<std::uint64_t>(reserve);
    }
    snap.low_disk_space = snap.available_space_bytes < reserve_bytes;
  } else {
    snap.disk_space_error = "磁盘状态异常/未知：" + free.error().message;
  }

  {
    std::lock_guard lock(core.transcode_jobs.mutex);
    snap.transcodes = core.transcode_jobs.value;
  }
  // Newest first, on the copy only; the core's list keeps its order, and jobs with equal times
  // stay as they were queued.
  std::stable_sort(snap.transcodes.begin(), snap.transcodes.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  {
    std::lock_guard lock(core.parser_status.mutex);
    snap.parser_status = core.parser_status.value;
  }
  // Replaces whatever version the core's status carried with the one read from the store.
  snap.parser_status.current_version = parser_version;

  const auto local = core::local_now();
  for (const auto& room : snap.rooms)
    snap.watch_schedules.push_back(core::watch_schedule_state(room, local));

  if (auto block = product::feature_status(core)) {
    snap.product_feature = std::move(*block);
  } else {
    log_product_error(core, block.error().message);
    snap.product_feature = degraded_product_block(snap.settings.product_max_observers);
  }
  {
    // Set after either outcome above, so a degraded block also shows the real count.
    std::lock_guard lock(core.product_running.mutex);
    snap.product_feature.running_count =
        static_cast<std::uint32_t>(core.product_running.value.size());
  }
  {
    std::lock_guard lock(core.product_queue.mutex);
    const auto mono = core.clock->now();
    for (const auto& q : core.product_queue.value) {
      // A negative wait is raised to 0 before the cast, which would otherwise turn it into an
      // enormous number.
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(mono - q.created_at).count();
      snap.product_feature.queued_sessions.push_back(
          {q.recording_id, q.room_id, q.room_name, q.manually_requested, waiting_label(q.wait_kind),
           static_cast<std::uint64_t>(std::max<std::int64_t>(waited, 0))});
    }
  }
  {
    std::lock_guard lock(core.audio_listener.mutex);
    if (core.audio_listener.value) snap.audio_room_id = core.audio_listener.value->room_id;
  }
  // Copied out so that its lock is not held together with the two below.
  core::StopHoldRegistry holds;
  {
    std::lock_guard lock(core.stop_holds.mutex);
    holds = core.stop_holds.value;
  }
  {
    // Both locks are held so that every room is judged against the same moment. Code that takes
    // both must keep this order, in-flight checks before the schedule, or the two can deadlock.
    std::lock_guard in_flight_lock(core.checks_in_flight.mutex);
    std::lock_guard schedule_lock(core.check_schedule.mutex);
    const auto sched_now = core.schedule_now();
    for (const auto& room : snap.rooms)
      snap.monitor_states.push_back(core::monitor_state(
          room.id, core.check_schedule.value, core.checks_in_flight.value, holds, sched_now));
  }
  snap.finishing_queued = core.finish_queue.waiting();
  for (const char* helper : kOptionalHelpers)
    if (!os::sidecar_path(helper)) snap.missing_helpers.emplace_back(helper);
  snap.templates = model::room_templates();
  return snap;
}

}  // namespace plumacast::app
