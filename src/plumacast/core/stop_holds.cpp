/*
 * Keeps one hold per stopped room and decides from later check results when it ends. Two usable
 * offline results with no live one between them end any hold; a manual hold also ends when a new
 * live session is seen twice running. After the first of either sign, a manual hold asks for a
 * recheck. Nothing here locks, so callers must guard the registry.
 */
#include "plumacast/core/stop_holds.hpp"

namespace plumacast::core {

std::string valid_live_session_id(std::string_view id) {
  if (id.empty() || id.size() > 256) return {};
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == ':';
    if (!ok) return {};
  }
  return std::string(id);
}

void register_stop_request(StopHoldRegistry& registry, const std::string& room_id,
                           std::string_view source, std::string_view live_session_id) {
  StopHold hold;
  hold.live_session_id = valid_live_session_id(live_session_id);
  // The field is a view, so it is pointed at a literal that outlives the caller's text.
  hold.source =
      source == "duration_limit" ? std::string_view("duration_limit") : std::string_view("manual");
  // A repeated stop replaces the whole hold, so offline or new-session evidence gathered so far
  // starts again.
  registry[room_id] = std::move(hold);
}

void clear_stop_request(StopHoldRegistry& registry, const std::string& room_id) {
  registry.erase(room_id);
}

bool has_stop_request(const StopHoldRegistry& registry, const std::string& room_id) {
  return registry.contains(room_id);
}

void prune_stop_requests(StopHoldRegistry& registry, const std::set<std::string>& room_ids) {
  std::erase_if(registry, [&](const auto& entry) { return !room_ids.contains(entry.first); });
}

void refresh_stop_request(StopHoldRegistry& registry, const std::string& room_id,
                          const model::ResolveResult& result) {
  // A result that needs verification proves neither live nor offline, so the evidence stays as it
  // is.
  if (result.needs_verification || registry.empty()) return;
  auto it = registry.find(room_id);
  if (it == registry.end()) return;
  StopHold& hold = it->second;
  if (result.live) {
    hold.offline_seen = false;
    std::string new_id = valid_live_session_id(result.live_session_id);
    // Both ids must be known: a hold registered without one can end only by going offline. With
    // "a" held, results "b", "b" release the room, while "b", "c" only move the candidate to "c".
    if (hold.source == "manual" && !result.stream_url.empty() && !new_id.empty() &&
        !hold.live_session_id.empty() && new_id != hold.live_session_id) {
      if (hold.candidate_session_id && *hold.candidate_session_id == new_id) {
        registry.erase(it);
      } else {
        hold.candidate_session_id = std::move(new_id);
      }
      return;
    }
    // A live result without a usable new id breaks the run, so the candidate must be seen twice
    // again.
    hold.candidate_session_id.reset();
    return;
  }
  if (hold.offline_seen) {
    registry.erase(it);
    return;
  }
  hold.offline_seen = true;
  hold.candidate_session_id.reset();
}

Recheck stop_request_recheck(const StopHoldRegistry& registry, const std::string& room_id,
                             bool failed) {
  Recheck answer;
  auto it = registry.find(room_id);
  if (it == registry.end() || failed) return answer;
  const StopHold& hold = it->second;
  // Only manual holds ask for this; a duration-limit hold waits for the ordinary checks.
  answer.recheck =
      hold.source == "manual" && (hold.offline_seen || hold.candidate_session_id.has_value());
  return answer;
}

}  // namespace plumacast::core
