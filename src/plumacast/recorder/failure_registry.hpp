#pragma once
// The process-wide memory of TikTok stream lines that keep failing: failure
// and cool-down counts per line that age out after 30 minutes, the identity
// of every stream address handed out, and the per-session recovery budget.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/core/failure_kind.hpp"
#include "plumacast/core/helpers.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::recorder {

using MonoTime = std::chrono::steady_clock::time_point;

// Which room, live session and line a stream address belongs to (the keys
// are digests the TikTok stream code makes).
struct StreamIdentity {
  std::string identity;
  std::string source_label;
  // The proxy text of the line the address was verified on.
  std::string proxy;
  MonoTime created;
  core::FailureKey cooldown_key{};
  core::FailureKey failure_key{};
};

inline constexpr std::chrono::seconds kFailureMemory{1800};
inline constexpr std::size_t kFailureMapLimit = 512;

struct FailureRegistry {
  std::mutex mutex;
  core::FailureCounts failures;
  core::FailureCounts cooldowns;
  std::unordered_map<core::FailureKey, StreamIdentity, core::FailureKeyHash> identities;
};

// The one registry of the process.
FailureRegistry& failure_registry();

// SHA-256 of a stream address: its key in the identity map.
core::FailureKey stream_url_key(std::string_view stream_url);

// Both take the registry's lock as held.
void prune_connection_failures(FailureRegistry& registry, MonoTime now);
std::uint32_t record_connection_failure(FailureRegistry& registry, const StreamIdentity& identity,
                                        MonoTime now);

// A TikTok session's recovery budget.
struct TikTokRecovery {
  std::optional<StreamIdentity> identity;
  std::uint64_t delay_seconds = 0;
  std::uint32_t attempts_used = 0;
  std::uint32_t attempt_limit = 1;
  core::FailureKind last_kind = core::FailureKind::unstable;
};

// Only for the platform word "tiktok" exactly.
std::optional<TikTokRecovery> load_tiktok_recovery(FailureRegistry& registry,
                                                   std::string_view platform,
                                                   const model::Settings& settings,
                                                   std::string_view stream_url);
// The identity of a new stream address (or none).
void tiktok_recovery_state(FailureRegistry& registry, TikTokRecovery& recovery,
                           std::string_view stream_url);
void note_tiktok_failure(FailureRegistry& registry, TikTokRecovery& recovery, bool stable,
                         std::string_view failure_text, MonoTime now);
void clear_tiktok_failures(FailureRegistry& registry, const TikTokRecovery& recovery);
std::string tiktok_recovery_label(const TikTokRecovery& recovery);
// Seconds to wait before the next attempt: 300 for rate limits and logins,
// 60 without an identity, else 60, 120, 240, then 300 per line.
std::uint64_t tiktok_recovery_cooldown(FailureRegistry& registry, const TikTokRecovery& recovery,
                                       MonoTime now);

}  // namespace plumacast::recorder
