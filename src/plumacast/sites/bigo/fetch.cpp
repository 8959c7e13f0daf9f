/*
 * Keeps the latest fetch record of each BIGO room and decides whether a new one deserves an event
 * row. log_fetch_mode stores the record first; if it changed and is not just a start of fetching,
 * it must also pass the 300 s repeat test before a row is written. Records and repeat memory are
 * two process-wide stores, each with its own mutex, and the two are never locked together. A full
 * store drops its oldest entry for a new room.
 */
#include "plumacast/sites/bigo/fetch.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "plumacast/base/time.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::sites::bigo {

namespace {

constexpr auto kRepeatAfter = std::chrono::seconds(300);

struct Stored {
  model::FetchStatus status;
  // The store's own order of writes: the oldest record gives way first.
  std::uint64_t written = 0;
};

struct StatusStore {
  std::mutex mutex;
  std::map<std::string, Stored, std::less<>> rooms;
  std::uint64_t writes = 0;
};

struct Logged {
  std::string key;
  os::SteadyTime at;
};

struct EventMemory {
  std::mutex mutex;
  std::map<std::string, Logged, std::less<>> rooms;
};

StatusStore& statuses() {
  static StatusStore s;
  return s;
}

EventMemory& memory() {
  static EventMemory m;
  return m;
}

// True when the record differs from the room's earlier one (checked_at
// aside), or the room had none.
bool store_record(std::string_view room_id, std::string_view method, std::string_view outcome,
                  std::string_view message, std::string checked_at) {
  auto& s = statuses();
  std::lock_guard lock(s.mutex);
  auto it = s.rooms.find(room_id);
  // Settled before the slot is overwritten below, while the old values can still be compared.
  const bool changed = it == s.rooms.end() || it->second.status.method != method ||
                       it->second.status.outcome != outcome || it->second.status.message != message;
  if (it == s.rooms.end() && s.rooms.size() >= kFetchStatusRooms) {
    s.rooms.erase(std::min_element(s.rooms.begin(), s.rooms.end(), [](auto& a, auto& b) {
      return a.second.written < b.second.written;
    }));
  }
  Stored& slot = s.rooms[std::string(room_id)];
  slot.status = model::FetchStatus{std::string(room_id), std::string(method), std::string(outcome),
                                   std::string(message), std::move(checked_at)};
  // A counter puts writes in order even when two carry the same time. Writing a room again makes
  // it the newest.
  slot.written = ++s.writes;
  return changed;
}

// True when this key was not logged for the room within the last 300 s
// (and so is now remembered as logged).
bool due_for_log(std::string_view room_id, std::string key, os::SteadyTime now) {
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  auto it = m.rooms.find(room_id);
  // Just the last logged key is kept for a room: A, B, A within 300 s passes three times, while A
  // followed by A passes once.
  if (it != m.rooms.end() && it->second.key == key && now - it->second.at < kRepeatAfter) {
    // The stored time is left as it was, so the 300 s run from the last logged row: a state seen
    // every minute from 0 s is due again at 300 s.
    return false;
  }
  if (it == m.rooms.end() && m.rooms.size() >= kFetchStatusRooms) {
    m.rooms.erase(std::min_element(m.rooms.begin(), m.rooms.end(),
                                   [](auto& a, auto& b) { return a.second.at < b.second.at; }));
  }
  m.rooms[std::string(room_id)] = Logged{std::move(key), now};
  return true;
}

}  // namespace

std::string_view method_label(std::string_view method) {
  if (method == "anonymous") return "匿名获取";
  if (method == "session") return "登录会话获取";
  return "等待登录处理";
}

void log_fetch_mode(core::CoreState* core, std::string_view room_id, std::string_view room_name,
                    std::string_view method, std::string_view outcome, std::string_view message) {
  os::Clock& clock = core ? *core->clock : os::real_clock();
  const bool changed = store_record(room_id, method, outcome, message,
                                    base::timefmt::rfc3339_utc(clock.system_now()));
  // A room that stays offline alternates between fetching and offline, so its record changes at
  // each step. Fetching ends here without a row, and the repeated offline is stopped by the 300 s
  // test.
  if (!changed || outcome == "fetching") return;
  std::string key = std::string(method) + "|" + std::string(outcome) + "|" + std::string(message);
  if (!due_for_log(room_id, std::move(key), clock.now())) return;
  if (!core) return;
  const std::string_view level = outcome == "live" || outcome == "offline" ? "info" : "warning";
  store::log_event(core->store, level, "bigo_fetch", room_id, room_name,
                   "BIGO · " + std::string(method_label(method)) + " · " + std::string(message),
                   "");
}

std::vector<model::FetchStatus> fetch_statuses() {
  auto& s = statuses();
  std::lock_guard lock(s.mutex);
  std::vector<model::FetchStatus> out;
  out.reserve(s.rooms.size());
  for (const auto& [id, stored] : s.rooms) out.push_back(stored.status);
  return out;
}

void reset_fetch_statuses() {
  {
    auto& s = statuses();
    std::lock_guard lock(s.mutex);
    s.rooms.clear();
  }
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  m.rooms.clear();
}

}  // namespace plumacast::sites::bigo
