/*
 * Builds a core over a temporary folder and gives tests direct ways to set its state and look at
 * the result. The constructor migrates the database and hands it to the core. Rooms, settings and
 * events then go through the store, while recordings are placed straight into the core's map.
 * Helpers hold the lock of the state they touch until they return.
 */
#pragma once
// A core on a real database file for the live-audio listener tests: rooms,
// recordings in a chosen phase and the event rows written.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::test_support {

class ListenerCore {
 public:
  explicit ListenerCore(std::shared_ptr<core::AppHandle> app) : dir_("plumacast-listener") {
    std::filesystem::create_directories(dir_.path() / "rec");
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "rec").string());
    // Throws because gtest's fatal assertions cannot be used in a constructor.
    if (!opened) throw std::runtime_error(opened.error().message);
    core_ = core::new_core_state(std::move(app), std::move(*opened));
  }

  core::CoreState& core() { return *core_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The new room's id.
  std::string add_room(const std::string& name, const std::string& source,
                       const std::string& platform) {
    store::RoomIdentity identity;
    auto db = core_->store.lock();
    auto added = store::insert_room_if_absent(*db, identity, name, source, platform, "", "", false);
    EXPECT_TRUE(added && *added);
    auto rooms = store::list_rooms(*db);
    for (const auto& r : rooms.value_or(std::vector<model::Room>{})) {
      if (r.source == source) return r.id;
    }
    // Also reached when listing fails, since value_or turns that into an empty list.
    ADD_FAILURE() << "room not stored: " << source;
    return {};
  }

  std::shared_ptr<core::ActiveTask> record(const std::string& room_id, std::uint8_t phase,
                                           const std::string& page_url = {}) {
    auto task = std::make_shared<core::ActiveTask>();
    task->recording.recording_id = "rec-" + room_id;
    task->recording.room_id = room_id;
    task->page_url = page_url;
    task->stop_phase = phase;
    std::lock_guard lock(core_->active_recordings.mutex);
    // Replaces any task held for this room; the caller shares the stored task.
    core_->active_recordings.value[room_id] = task;
    return task;
  }

  void set_proxy(const std::string& proxy) {
    auto db = core_->store.lock();
    // Loaded and written back whole so the other settings are kept.
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    s->proxy = proxy;
    ASSERT_TRUE(store::write_settings(*db, *s));
  }

  std::vector<model::EventLog> events(const std::string& code) {
    auto db = core_->store.lock();
    std::vector<model::EventLog> out;
    // Searches at most 5000 rows; a failed read looks the same as no match.
    for (auto& e : store::recent_event_logs(*db, 5000).value_or(std::vector<model::EventLog>{})) {
      if (e.event == code) out.push_back(e);
    }
    return out;
  }

  std::string audible_room() {
    std::lock_guard lock(core_->audio_listener.mutex);
    return core_->audio_listener.value ? core_->audio_listener.value->room_id : std::string();
  }

 private:
  // Declared before core_, so the folder is destroyed after this reference to the core is
  // released.
  TempDir dir_;
  std::shared_ptr<core::CoreState> core_;
};

}  // namespace plumacast::test_support
