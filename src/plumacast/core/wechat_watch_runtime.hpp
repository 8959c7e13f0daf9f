#pragma once
// What the WeChat Channels assisted watch knows in this run only: the
// home-page window each task was bound to, the task's state word and text,
// its last round and the counter that makes late results harmless. Nothing
// here is stored; a restart needs every binding again.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "plumacast/model/logins.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/semaphore.hpp"

namespace plumacast::core {

struct WatchEntry {
  std::optional<model::Binding> binding;
  std::string state;
  std::string detail;
  std::string last_checked_at;
  std::optional<model::ResolveResult> last_result;
  os::SteadyTime next_check_at{};
  os::SteadyTime last_checked{};
  std::optional<os::SteadyTime> last_home_check;
  std::uint64_t generation = 0;
  bool needs_rebind = false;
  bool live_verified = false;
};

struct WatchRuntime {
  // One operation on WeChat windows at a time: a bind or a watch round.
  os::Semaphore bind_permit{1};
  // Guards `entries`; held for look-ups and updates only, never across a
  // helper run or together with the store lock.
  std::mutex mutex;
  std::map<std::string, WatchEntry> entries;
};

}  // namespace plumacast::core
