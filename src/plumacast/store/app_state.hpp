#pragma once
// Settings, single app_state keys and the event log: the store operations
// nearly every part of the program calls. Settings are never cached; every
// reader loads, parses and normalises the stored text again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/event_log.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/store/sqlite.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

// The event log keeps this many rows, the newest by id.
inline constexpr std::int64_t kEventLogLimit = 5000;

// The stored settings, normalised; the normalised defaults around the
// store's default recording folder when there are none or they do not parse.
// Never writes.
base::Result<model::Settings> load_settings(Store& store);
// How many stored settings texts load_settings parsed rather than took from
// its copy of the last one, all threads together.
std::uint64_t settings_texts_parsed();
// Stores a normalised copy; an unchanged text leaves the row untouched.
base::Status write_settings(Store& store, const model::Settings& settings);
// load_settings, after storing the defaults when no settings row exists:
// the default recording folder of the first start stays the settings'
// folder when the desktop later names another Videos folder, so the
// recordings already made there stay in the record folders. A row that is
// there, readable or not, is never touched.
base::Result<model::Settings> load_settings_storing_defaults(Store& store);

// No value when the key has no row (unlike a key holding "").
base::Result<std::optional<std::string>> get_app_state(Store& store, std::string_view key);
// Inserts or updates one key; an equal value leaves the row untouched.
base::Status set_app_state(Store& store, std::string_view key, std::string_view value);

// Appends one row stamped with the current time, then drops every row but
// the newest kEventLogLimit. The caller holds the store mutex.
base::Status append_event_log(Store& store, std::string_view level, std::string_view event,
                              std::string_view room_id, std::string_view room_name,
                              std::string_view message, std::string_view details);

// Take the store mutex themselves and never fail: a lost log row is silent.
// Never call them while holding the mutex.
void log_event(SharedStore& shared, std::string_view level, std::string_view event,
               std::string_view room_id, std::string_view room_name, std::string_view message,
               std::string_view details);
void log_room_event(SharedStore& shared, std::string_view level, std::string_view event,
                    const model::Room& room, std::string_view message, std::string_view details);

// Newest first, at most kEventLogLimit rows whatever `limit` says.
base::Result<std::vector<model::EventLog>> recent_event_logs(Store& store, std::uint64_t limit);

// id, timestamp, level, event, room_id, room_name, message, details.
base::Result<model::EventLog> read_event_log_row(const sqlite::Statement& row);

}  // namespace plumacast::store
