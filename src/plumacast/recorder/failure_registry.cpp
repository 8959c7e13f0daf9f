/*
 * Keeps per-line failure and cool-down counts in one shared registry and derives from them how
 * long a TikTok session waits before it tries again. A session loads its budget with the identity
 * of its stream address, notes each failure, and asks for a cool-down; the identity supplies the
 * keys for both counts. Old entries are pruned whenever a count is about to rise. The mutex is not
 * recursive, so functions that lock it must not be called with it held.
 */
#include "plumacast/recorder/failure_registry.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace plumacast::recorder {

namespace {

// Drops entries of 30 minutes or older, then the oldest ones until at most 511 remain, which
// leaves room for one insertion within the limit of 512.
template <class Map, class InstantOf>
void prune_map(Map& map, MonoTime now, InstantOf instant_of) {
  std::erase_if(
      map, [&](const auto& entry) { return now - instant_of(entry.second) >= kFailureMemory; });
  while (map.size() >= kFailureMapLimit) {
    auto oldest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
      return instant_of(a.second) < instant_of(b.second);
    });
    map.erase(oldest);
  }
}

// Returns at least 1 and stops at the maximum instead of wrapping to 0; the cool-down subtracts 1
// from this result.
std::uint32_t count_up(core::FailureCounts& counts, const core::FailureKey& key, MonoTime now) {
  auto [it, inserted] = counts.try_emplace(key, core::FailureEntry{now, 1});
  if (!inserted) {
    if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
    it->second.last_failure = now;
  }
  return it->second.count;
}

// Takes the lock itself and returns a copy, which stays valid if the entry is pruned later.
std::optional<StreamIdentity> identity_for(FailureRegistry& registry, std::string_view url) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.identities.find(stream_url_key(url));
  if (it == registry.identities.end()) return std::nullopt;
  return it->second;
}

}  // namespace

FailureRegistry& failure_registry() {
  static FailureRegistry registry;
  return registry;
}

core::FailureKey stream_url_key(std::string_view stream_url) {
  core::FailureKey key{};
  // SHA256 writes 32 bytes, so the key type must hold that many.
  SHA256(reinterpret_cast<const unsigned char*>(stream_url.data()), stream_url.size(), key.data());
  return key;
}

void prune_connection_failures(FailureRegistry& registry, MonoTime now) {
  const auto last = [](const core::FailureEntry& e) { return e.last_failure; };
  prune_map(registry.failures, now, last);
  prune_map(registry.cooldowns, now, last);
  // Identities age from their creation, however often they are looked up, while the counts above
  // age from the last failure.
  prune_map(registry.identities, now, [](const StreamIdentity& s) { return s.created; });
}

std::uint32_t record_connection_failure(FailureRegistry& registry, const StreamIdentity& identity,
                                        MonoTime now) {
  // Pruning comes before counting, so a line whose last failure has expired starts again at 1.
  prune_connection_failures(registry, now);
  return count_up(registry.failures, identity.failure_key, now);
}

std::optional<TikTokRecovery> load_tiktok_recovery(FailureRegistry& registry,
                                                   std::string_view platform,
                                                   const model::Settings& settings,
                                                   std::string_view stream_url) {
  if (platform != "tiktok") return std::nullopt;
  TikTokRecovery r;
  r.identity = identity_for(registry, stream_url);
  r.delay_seconds = settings.reconnect_delay_seconds;
  // Keeps the limit between 1 and 3: a setting of 0 still allows one attempt, and 10 allows three.
  r.attempt_limit = std::clamp<std::uint32_t>(settings.reconnect_max_attempts, 1, 3);
  return r;
}

void tiktok_recovery_state(FailureRegistry& registry, TikTokRecovery& recovery,
                           std::string_view stream_url) {
  // Only the identity changes; the attempts used carry over to the new address.
  recovery.identity = identity_for(registry, stream_url);
}

void note_tiktok_failure(FailureRegistry& registry, TikTokRecovery& recovery, bool stable,
                         std::string_view failure_text, MonoTime now) {
  if (stable) {
    recovery.attempts_used = 0;
    // Must run before the lock below, since it takes the same mutex. After a stable stretch the
    // old counts go and this failure is then counted as the first.
    clear_tiktok_failures(registry, recovery);
  }
  recovery.last_kind = core::classify_failure_text(failure_text);
  // Rate limits and logins are not counted against the line; tiktok_recovery_cooldown gives them a
  // fixed wait instead.
  if (recovery.last_kind == core::FailureKind::rate_limited ||
      recovery.last_kind == core::FailureKind::login_required || !recovery.identity) {
    return;
  }
  std::lock_guard lock(registry.mutex);
  record_connection_failure(registry, *recovery.identity, now);
}

void clear_tiktok_failures(FailureRegistry& registry, const TikTokRecovery& recovery) {
  if (!recovery.identity) return;
  std::lock_guard lock(registry.mutex);
  registry.failures.erase(recovery.identity->failure_key);
  registry.cooldowns.erase(recovery.identity->cooldown_key);
}

std::string tiktok_recovery_label(const TikTokRecovery& recovery) {
  return fmt::format("{}；本轮重试 {}/{}；源：{}", core::failure_kind_label(recovery.last_kind),
                     recovery.attempts_used, recovery.attempt_limit,
                     recovery.identity ? recovery.identity->source_label : "待重新获取");
}

// Not a plain query: each call that reaches the count raises it, so calling twice for one wait
// lengthens the next.
std::uint64_t tiktok_recovery_cooldown(FailureRegistry& registry, const TikTokRecovery& recovery,
                                       MonoTime now) {
  if (recovery.last_kind == core::FailureKind::rate_limited ||
      recovery.last_kind == core::FailureKind::login_required) {
    return 300;
  }
  if (!recovery.identity) return 60;
  std::lock_guard lock(registry.mutex);
  prune_connection_failures(registry, now);
  const std::uint32_t n = count_up(registry.cooldowns, recovery.identity->cooldown_key, now);
  // Capping the shift at 3 keeps it valid for large counts. The fourth cool-down gives 60 << 3 =
  // 480, cut to 300 below.
  const std::uint32_t doublings = std::min<std::uint32_t>(n - 1, 3);
  return std::min<std::uint64_t>(60ull << doublings, 300);
}

}  // namespace plumacast::recorder
