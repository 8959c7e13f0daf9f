#pragma once
// One room per live source: the claims a recording start and its session
// hold on the source-claim map of the core.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

using SourceClaims = std::map<std::string, SourceClaim>;

// With the claim map locked: the room id of another room holding one of the
// keys (nothing changes then), else none after this start took every key.
std::optional<std::string> claim_live_sources(SourceClaims& claims,
                                              const std::vector<std::string>& keys,
                                              const std::string& start_token,
                                              const std::string& room_id);
// With the claim map locked: drops the keys this start still holds.
void release_live_sources(SourceClaims& claims, const std::vector<std::string>& keys,
                          const std::string& start_token);

}  // namespace plumacast::core
