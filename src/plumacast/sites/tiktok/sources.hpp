#pragma once
// Which TikTok stream sources worked on which proxy line, and which keep
// failing: the verified and failing sources of the process-wide failure
// registry. A recording takes the line its address was verified on, and a
// check tries the sources that failed least in the last minute first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/os/clock.hpp"
#include "plumacast/recorder/failure_registry.hpp"
#include "plumacast/sites/tiktok/page.hpp"

namespace plumacast::sites::tiktok {

// The description of one source: line key (streamer, room, proxy), source
// key (line, scheme, host, port, path, the stable query pairs) and label
// "scheme / host". None for an address without a host.
std::optional<recorder::StreamIdentity> source_cache_key(std::string_view unique_id,
                                                         std::string_view room_id,
                                                         std::string_view proxy,
                                                         std::string_view stream_url,
                                                         os::SteadyTime now);

void remember_verified_source(std::string_view unique_id, std::string_view room_id,
                              std::string_view proxy, std::string_view stream_url,
                              os::SteadyTime now);
void count_source_failure(std::string_view unique_id, std::string_view room_id,
                          std::string_view proxy, std::string_view stream_url, os::SteadyTime now);
// The candidates, stably, fewest recent failures first.
std::vector<StreamCandidate> source_cache_prune(std::string_view unique_id,
                                                std::string_view room_id, std::string_view proxy,
                                                std::vector<StreamCandidate> candidates,
                                                os::SteadyTime now);

// The proxy the address was verified on less than 30 minutes ago, else the
// TikTok route of the proxy setting.
std::string cached_proxy_route(std::string_view stream_url, std::string_view proxy_setting,
                               os::SteadyTime now);

}  // namespace plumacast::sites::tiktok
