/*
 * Builds the shared core record and supplies its schedule clock, along with the shell handle's
 * default cache folder and autostart calls. new_core_state reads the saved holds, moves the store
 * into the core and then starts the schedule time.
 */
#include "plumacast/core/core_state.hpp"

#include "plumacast/os/autostart.hpp"
#include "plumacast/os/cache_folder.hpp"
#include "plumacast/os/disk_space.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::core {

namespace {

constexpr const char* kAppId = "com.plumacast.desktop";
constexpr const char* kAppName = "泰萨直播录屏";

}  // namespace

std::filesystem::path AppHandle::program_cache_dir() const {
  auto folder = os::user_cache_folder();
  // The empty path tells the caller there is no cache folder.
  return folder ? *folder / kAppId : std::filesystem::path();
}

base::Result<bool> AppHandle::autostart_enabled() {
  auto entry = os::program_autostart_entry(kAppId, kAppName);
  if (!entry) return std::unexpected(entry.error());
  return os::autostart_enabled(*entry);
}

base::Status AppHandle::set_autostart(bool enabled) {
  auto entry = os::program_autostart_entry(kAppId, kAppName);
  if (!entry) return std::unexpected(entry.error());
  return os::set_autostart(*entry, enabled);
}

// Created on first use and shared by the whole process.
os::TaskSet& background_tasks() {
  static os::TaskSet tasks;
  return tasks;
}

CoreState::CoreState(std::shared_ptr<AppHandle> app_handle, store::Store opened)
    : app(std::move(app_handle)), store(std::move(opened)), free_space(&os::disk_free_bytes) {}

std::uint64_t CoreState::schedule_now() const {
  auto elapsed = clock->now() - started_at;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // A clock reading before started_at counts as 0; the unsigned cast would turn it into a huge
  // time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Both change together, since readings of two clocks cannot be subtracted meaningfully.
void CoreState::use_clock(os::Clock& c) {
  clock = &c;
  started_at = c.now();
}

std::shared_ptr<CoreState> new_core_state(std::shared_ptr<AppHandle> app, store::Store opened) {
  StopHoldRegistry holds;
  // Must run before opened is moved away below. If the rooms cannot be read, the core starts
  // without restored holds.
  if (auto rooms = store::list_rooms(opened)) {
    for (const auto& room : *rooms)
      if (room.duration_limit_reached) register_stop_request(holds, room.id, "duration_limit", "");
  }
  auto core = std::make_shared<CoreState>(std::move(app), std::move(opened));
  core->stop_holds.value = std::move(holds);
  core->parser_status.value.current_version = "4.0.10";
  core->started_at = core->clock->now();
  return core;
}

}  // namespace plumacast::core
