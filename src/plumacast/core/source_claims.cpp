/*
 * Ties each source key to one room, so that two rooms cannot record the same live source; the
 * start token later decides which claims a release may drop.
 */
#include "plumacast/core/source_claims.hpp"

namespace plumacast::core {

std::optional<std::string> claim_live_sources(SourceClaims& claims,
                                              const std::vector<std::string>& keys,
                                              const std::string& start_token,
                                              const std::string& room_id) {
  // Every key is checked before the map changes, so a conflict on the last key leaves all claims
  // as they were.
  if (!keys.empty() && !claims.empty()) {
    for (const auto& key : keys) {
      auto it = claims.find(key);
      if (it != claims.end() && it->second.room_id != room_id) return it->second.room_id;
    }
  }
  // Claims of the room's earlier start go too, even for keys missing from the new list.
  std::erase_if(claims, [&](const auto& entry) { return entry.second.room_id == room_id; });
  for (const auto& key : keys) claims.insert_or_assign(key, SourceClaim{start_token, room_id});
  return std::nullopt;
}

void release_live_sources(SourceClaims& claims, const std::vector<std::string>& keys,
                          const std::string& start_token) {
  for (const auto& key : keys) {
    auto it = claims.find(key);
    // A newer start overwrites the token, so a late release by the older start leaves the newer
    // claim alone.
    if (it != claims.end() && it->second.start_token == start_token) claims.erase(it);
  }
}

}  // namespace plumacast::core
