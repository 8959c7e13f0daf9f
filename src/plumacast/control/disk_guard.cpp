/*
 * Guards the disks behind running recordings. Each pass copies the ids of the active recordings,
 * then checks them one by one: settings and room come from the store, output path and stop state
 * from the shared ActiveTask, and the verdict on the folder decides between leaving it, switching
 * folder and stopping. The guard acts only after it has claimed the task's stop cause, so it never
 * overrides another stopper. Volumes still above their line come back as readings, and GuardPace
 * turns these into the wait before the next pass.
 */
#include "plumacast/control/disk_guard.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/space.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/recorder/recording_process.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::control {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr os::Duration kGuardInterval = 10s;
constexpr os::Duration kShortestWait = 250ms;

// Moves the stop cause from 0 to `cause` in one atomic step. When two stoppers race, the first
// keeps its cause and the other gets false and must leave the task alone.
bool claim(core::ActiveTask& task, core::StopCause cause) {
  std::uint8_t none = 0;
  return task.stop_cause.compare_exchange_strong(none, static_cast<std::uint8_t>(cause));
}

}  // namespace

std::optional<VolumeReading> disk_guard_check(core::CoreState& core, const std::string& room_id) {
  model::Room room;
  model::Settings settings;
  {
    auto db = core.store.lock();
    auto found = store::get_room(*db, room_id);
    auto loaded = store::load_settings(*db);
    // A failed read or a removed room leaves the recording untouched for this pass.
    if (!found || !*found || !loaded) return std::nullopt;
    room = std::move(**found);
    settings = std::move(*loaded);
  }
  const model::Settings effective = model::effective_settings(settings, room);
  std::shared_ptr<core::ActiveTask> task;
  std::string output;
  std::uint8_t cause = 0;
  std::uint8_t phase = 0;
  {
    // The session gives the entry a new output path at every part, under
    // this lock: the path is copied while it is held.
    std::lock_guard lock(core.active_recordings.mutex);
    auto it = core.active_recordings.value.find(room_id);
    if (it == core.active_recordings.value.end() || !it->second) return std::nullopt;
    task = it->second;
    output = task->recording.output;
    cause = task->stop_cause.load();
    phase = task->stop_phase.load();
  }
  // Someone already stops, switches, recovers or finishes it.
  if (cause != 0 || phase != 0) return std::nullopt;

  fs::path folder = fs::path(output).parent_path();
  if (folder.empty()) folder = effective.record_dir;
  const core::SpaceVerdict verdict = core::space_verdict(core.free_space, effective, folder);
  if (!verdict.free) {
    store::log_room_event(core.store, "error", "disk_status_unknown", room,
                          "磁盘状态异常/未知，安全停止以保护录像", verdict.error);
    // The phase is stored only after a won claim; a lost one must not overwrite the phase of
    // whoever is already stopping the recording.
    if (!claim(*task, core::StopCause::low_space)) return std::nullopt;
    task->stop_phase.store(1);
    (void)core::stop_recording_process_timed(task->stdin_holder);
    return std::nullopt;
  }
  if (verdict.action == core::SpaceAction::enough) {
    // The line as the verdict drew it.
    const std::uint64_t line =
        core::saturate_u64(effective.min_free_space_gb * 1024.0 * 1024.0 * 1024.0);
    const std::uint64_t free = *verdict.free;
    // The clamp keeps the unsigned subtraction from wrapping to a huge headroom when free space is
    // at or below the line.
    return VolumeReading{folder.string(), free, free > line ? free - line : 0};
  }
  const bool do_switch = verdict.action == core::SpaceAction::switch_folder;
  const std::uint64_t free = *verdict.free;
  if (!claim(*task, do_switch ? core::StopCause::disk_switch : core::StopCause::low_space))
    return std::nullopt;
  task->stop_phase.store(do_switch ? 4 : 1);
  store::log_room_event(
      core.store, "warning", do_switch ? "disk_switch" : "disk_stop", room,
      do_switch ? "磁盘达到安全线，准备切换备用目录" : "磁盘达到安全线，准备安全停止",
      "剩余 " + core::format_size(free));
  // A switch is carried out by the session, which opens the next part in
  // the fallback folder before it stops this one, so no media is lost.
  if (do_switch) return std::nullopt;
  // Bounded like every stopper: an untimed write could hold the input lock
  // for ever and stall the guard for every other recording.
  (void)core::stop_recording_process_timed(task->stdin_holder);
  return std::nullopt;
}

std::vector<VolumeReading> disk_guard_pass(core::CoreState& core) {
  std::set<std::string> ids;
  {
    // The ids are copied out because disk_guard_check takes this same mutex. A recording that ends
    // in between simply yields no reading.
    std::lock_guard lock(core.active_recordings.mutex);
    ids = collect_room_ids(core.active_recordings.value);
  }
  std::vector<VolumeReading> readings;
  for (const auto& id : ids)
    if (auto reading = disk_guard_check(core, id)) readings.push_back(std::move(*reading));
  return readings;
}

// Example: a folder fell by 500 MB in 10 s and has 1000 MB of headroom. At 50 MB/s the line is 20
// s away, so the wait is 5 s. With 20 MB of headroom a quarter would be 0.1 s, and the 250 ms
// floor applies.
os::Duration GuardPace::next_wait(const std::vector<VolumeReading>& readings, os::SteadyTime now) {
  os::Duration wait = kGuardInterval;
  std::map<std::string, Seen> seen;
  for (const auto& r : readings) {
    seen[r.folder] = Seen{r.free, now};
    auto it = last_.find(r.folder);
    // Without an earlier reading, a fall, or elapsed time there is no rate, and the volume leaves
    // the wait as it is. This also keeps the divisions below from dividing by zero.
    if (it == last_.end() || it->second.free <= r.free || now <= it->second.at) continue;
    const double fell = static_cast<double>(it->second.free - r.free);
    const double seconds = std::chrono::duration<double>(now - it->second.at).count();
    const double to_line = static_cast<double>(r.headroom) / (fell / seconds);
    // Capped at 10 s while still a double, since a very slow fall could give a time too long for
    // the clock's integer duration.
    const auto quarter = std::chrono::duration_cast<os::Duration>(
        std::chrono::duration<double>(std::min(to_line / 4, 10.0)));
    wait = std::min(wait, std::max(kShortestWait, quarter));
  }
  // Replacing the whole map forgets folders that had no reading in this pass, so a later recording
  // there starts without a stale rate.
  last_ = std::move(seen);
  return wait;
}

void disk_guard(const std::shared_ptr<core::CoreState>& core, std::stop_token stop) {
  GuardPace pace;
  while (!core->exiting.load() && !stop.stop_requested()) {
    const auto readings = disk_guard_pass(*core);
    core->clock->sleep_for(stop, pace.next_wait(readings, core->clock->now()));
  }
}

}  // namespace plumacast::control
