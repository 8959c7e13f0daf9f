#pragma once
// Holds on automatic recording after the user stopped a room (or its
// duration limit was reached): without them the next check would start the
// room again while it is still live.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "plumacast/model/results.hpp"

namespace plumacast::core {

struct StopHold {
  std::string live_session_id;
  std::optional<std::string> candidate_session_id;
  std::string_view source;  // "manual" or "duration_limit"
  bool offline_seen = false;
};

using StopHoldRegistry = std::unordered_map<std::string, StopHold>;

// The id when it has 1..256 bytes of ASCII letters, digits, '-', '_' or ':';
// otherwise empty.
std::string valid_live_session_id(std::string_view id);

// `source` is stored as one of the two fixed words; anything but
// "duration_limit" counts as "manual".
void register_stop_request(StopHoldRegistry& registry, const std::string& room_id,
                           std::string_view source, std::string_view live_session_id);
void clear_stop_request(StopHoldRegistry& registry, const std::string& room_id);
bool has_stop_request(const StopHoldRegistry& registry, const std::string& room_id);
void prune_stop_requests(StopHoldRegistry& registry, const std::set<std::string>& room_ids);
void refresh_stop_request(StopHoldRegistry& registry, const std::string& room_id,
                          const model::ResolveResult& result);

struct Recheck {
  bool recheck = false;
  std::uint64_t min_delay_seconds = 5;
};
Recheck stop_request_recheck(const StopHoldRegistry& registry, const std::string& room_id,
                             bool failed);

}  // namespace plumacast::core
