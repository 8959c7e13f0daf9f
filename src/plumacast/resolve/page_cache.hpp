#pragma once
// The page-result cache slot through which a page window's response hooks
// hand a parsed outcome to the check that waits for it, and two small rules
// beside the probe windows: the host rule of the audio-listener window and
// the query keys left out of the TikTok source-cache key.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

// Failure codes of the BIGO page probe.
enum class BigoOutcome : std::uint8_t {
  login_required = 0,
  restricted = 1,
  verification_required = 2,
  rate_limited = 3,
  connection_failed = 4,
  unconfirmed = 5,
  invalid_link = 6,
};

using CachedOutcome = std::variant<model::ResolveResult, BigoOutcome>;

struct ResolveCacheSlot {
  ResolveCacheSlot(std::string room_id, os::Clock& clock)
      : room_id(std::move(room_id)), clock(&clock) {}

  const std::string room_id;
  os::Clock* const clock;
  struct Entry {
    os::SteadyTime stored_at;
    CachedOutcome outcome;
  };
  std::mutex lock;
  std::optional<Entry> entry;
};

std::shared_ptr<ResolveCacheSlot> new_resolve_cache(std::string room_id,
                                                    os::Clock& clock = os::real_clock());
// Replaces the entry, except that an "unconfirmed" failure never replaces
// an entry that is there.
void cache_resolve_result(ResolveCacheSlot& slot, CachedOutcome outcome);
// A copy of the entry while it is younger than 30 s; reading never removes.
std::optional<CachedOutcome> cached_resolve_result(ResolveCacheSlot& slot);

// The navigation filter of the audio-listener window: http(s) addresses on
// the platform's own domains (huya, douyu, wechat, douyin, kuaishou,
// bilibili), else on exactly the room's host.
bool host_matches_platform(const url::Url& address, std::string_view platform_word,
                           std::string_view expected_host);

}  // namespace plumacast::resolve

namespace plumacast::resolve::tiktok {

// False for the signature and expiry keys (sig, token, expires, ...) that
// change with every fetch of the same stream; ASCII case ignored.
bool is_stable_query_key(std::string_view key);

}  // namespace plumacast::resolve::tiktok
