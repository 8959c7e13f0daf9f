/*
 * Turns a policy request for one room into stored values and works out its recording limit in
 * seconds, where 0 means no limit. set_room_policy confirms that the room exists, normalises the
 * fields, prepares the folder and writes, then reads the room back to update a recording already
 * under way. The store lock is taken afresh for each of these database steps, so the folder work
 * and the final callback run without it.
 */
#include "plumacast/core/room_policy.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "plumacast/core/record_folders.hpp"
#include "plumacast/core/schedule.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace {

// Both bounds are in seconds: one minute and seven days (7 × 86400).
constexpr std::uint64_t kMinLimit = 60;
constexpr std::uint64_t kMaxLimit = 604800;

std::string word_or_inherit(const std::string& word, std::string_view a, std::string_view b) {
  if (word == a || word == b) return word;
  return "inherit";
}

// Unknown words are dropped without an error: "start", "live", "start", "x" becomes "live",
// "start".
std::vector<std::string> clean_notification_events(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const auto& e : events)
    if (e == "live" || e == "start" || e == "complete" || e == "fail") kept.push_back(e);
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

}  // namespace

std::uint64_t duration_limit_from_hours(double max_hours) {
  // Written as a negation so that NaN gives 0 as well as zero and negative hours.
  if (!(max_hours > 0)) return 0;
  const double seconds = std::round(max_hours * 3600.0);
  // Compared as a double before the cast, since converting infinity or a value too large for the
  // integer type is undefined. From here 1.5 hours gives 5400, and 0.01 hours gives 36, which is
  // raised to 60.
  if (!(seconds < static_cast<double>(kMaxLimit))) return kMaxLimit;
  return std::clamp(static_cast<std::uint64_t>(seconds), kMinLimit, kMaxLimit);
}

std::uint64_t room_max_duration_seconds(const model::Settings& settings, const model::Room& room) {
  if (room.max_duration_mode == "off") return 0;
  if (room.max_duration_mode == "custom") {
    // A custom value under a minute means no limit here, unlike a short global one, which is
    // raised to 60.
    if (room.max_recording_seconds < kMinLimit) return 0;
    return std::min(room.max_recording_seconds, kMaxLimit);
  }
  // Any other mode word, "inherit" among them, follows the global setting.
  return duration_limit_from_hours(settings.max_hours);
}

base::Status set_room_policy(CoreState& core, const RoomPolicyRequest& request,
                             const StartProductSessions& start_product_sessions) {
  bool was_tracking = false;
  {
    auto lock = core.store.lock();
    auto room = store::get_room(*lock, request.room_id);
    if (!room) return std::unexpected(room.error());
    // A refused call leaves nothing behind, not even the room's folder.
    if (!*room) return base::fail("主播不存在");
    // Remembered now because the write below replaces the stored value; the last step needs the
    // old one.
    was_tracking = (*room)->product_tracking_mode == "on";
  }

  store::RoomPolicy policy;
  policy.record_dir = std::string(os::trim_white_space(request.record_dir));
  policy.segment_mode = word_or_inherit(request.segment_mode, "on", "off");
  policy.max_duration_mode = word_or_inherit(request.max_duration_mode, "off", "custom");
  policy.notification_mode = word_or_inherit(request.notification_mode, "off", "custom");
  policy.product_tracking_mode = request.product_tracking_mode == "on" ? "on" : "off";
  policy.notification_events = clean_notification_events(request.notification_events);

  auto schedule =
      core::validate_watch_schedule(request.watch_schedule_enabled, request.watch_start_time,
                                    request.watch_end_time, request.watch_days);
  if (!schedule) return std::unexpected(schedule.error());
  // The switch comes from the request, but times and days are taken as the validator returned
  // them.
  policy.watch_schedule_enabled = request.watch_schedule_enabled;
  policy.watch_start_time = schedule->start_time;
  policy.watch_end_time = schedule->end_time;
  policy.watch_days = schedule->days;

  // With segments on, a request of 0 becomes 60 and anything above a day becomes 86400; otherwise
  // 0 is stored whatever was asked.
  policy.segment_seconds = policy.segment_mode == "on"
                               ? std::clamp<std::uint64_t>(request.segment_seconds, 60, 86400)
                               : 0;
  policy.max_recording_seconds =
      policy.max_duration_mode == "custom"
          ? std::clamp<std::uint64_t>(request.max_recording_seconds, kMinLimit, kMaxLimit)
          : 0;
  policy.template_id = request.template_id;

  // Everything is checked: the folder is made last, just before the write.
  if (!policy.record_dir.empty()) {
    if (auto st = check_record_folder("主播专属目录", policy.record_dir); !st) return st;
    std::error_code ec;
    // With the error_code form a file-system failure comes back as a status instead of an
    // exception. A folder that already exists is no error.
    std::filesystem::create_directories(policy.record_dir, ec);
    if (ec) return base::fail(fmt::format("无法创建主播专属目录：{}", ec.message()));
    if (auto st = check_record_folder_writable("主播专属目录", policy.record_dir); !st) return st;
    auto resolved = resolve_room_folder_link(policy.record_dir);
    if (!resolved) return std::unexpected(resolved.error());
    // What gets stored is the resolved path, not the one typed.
    policy.record_dir = std::move(*resolved);
  }

  {
    auto lock = core.store.lock();
    if (auto st = store::update_room_policy(*lock, request.room_id, policy); !st) return st;
  }

  model::Room room;
  model::Settings settings;
  {
    auto lock = core.store.lock();
    // The room may have gone since the first look, as the lock was released in between, so its
    // absence is handled again.
    auto found = store::get_room(*lock, request.room_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return base::fail("主播不存在");
    room = std::move(**found);
    auto loaded = store::load_settings(*lock);
    if (!loaded) return std::unexpected(loaded.error());
    settings = std::move(*loaded);
  }

  const std::uint64_t limit = room_max_duration_seconds(settings, room);
  bool had_task = false;
  {
    std::lock_guard lock(core.active_recordings.mutex);
    auto it = core.active_recordings.value.find(request.room_id);
    if (it != core.active_recordings.value.end() && it->second) {
      // The running task gets the new limit directly, without a restart. An entry with a null task
      // is passed over.
      it->second->duration_limit_seconds.exchange(limit);
      had_task = true;
    }
  }
  if (had_task) {
    store::log_room_event(core.store, "info", "duration_limit_updated", room,
                          "单场最长录制时长已立即应用",
                          fmt::format("上限 {} 秒，0 表示不限", limit));
  }

  // Only the change from off to on starts sessions: saving again with "on" starts nothing, and an
  // empty callback is skipped.
  if (request.product_tracking_mode == "on" && !was_tracking && start_product_sessions)
    start_product_sessions(request.room_id);
  return {};
}

}  // namespace plumacast::core
