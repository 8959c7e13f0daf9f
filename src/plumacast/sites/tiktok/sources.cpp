/*
 * Gives each stream address a line key and a source key, and uses them to remember verified
 * addresses and count failures in the process-wide registry. Key building never touches the
 * registry; the functions that do hold its mutex while they read or change it. Verified sources
 * are filed under the key of the full address, so the proxy can be found from the address alone.
 * Failures are looked up under the source key, which leaves out the query pairs that do not name
 * the stream.
 */
#include "plumacast/sites/tiktok/sources.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/page_cache.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::tiktok {

namespace {

std::string hex(const core::FailureKey& key) {
  std::string out;
  out.reserve(key.size() * 2);
  for (std::uint8_t b : key) out += fmt::format("{:02x}", b);
  return out;
}

// An unknown scheme gives 0, which then stands in the source key when the address writes no port.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// The query pairs that name the stream, decoded and sorted; each part is
// length-prefixed so no two different lists write the same text.
std::string stable_query_text(const resolve::url::Url& u) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& pair : u.query_pairs()) {
    if (resolve::tiktok::is_stable_query_key(pair.first)) pairs.push_back(std::move(pair));
  }
  // Sorting makes the text independent of the order in which the address lists its pairs. A single
  // pair a=b is written as "1:a=1:b;".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    out += fmt::format("{}:{}={}:{};", name.size(), name, value.size(), value);
  }
  return out;
}

}  // namespace

std::optional<recorder::StreamIdentity> source_cache_key(std::string_view unique_id,
                                                         std::string_view room_id,
                                                         std::string_view proxy,
                                                         std::string_view stream_url,
                                                         os::SteadyTime now) {
  auto u = resolve::url::Url::parse(stream_url);
  if (!u || !u->host()) return std::nullopt;
  recorder::StreamIdentity id;
  // The proxy enters the line key as the hex of its own key, so its text is never part of the
  // joined string. The same streamer and room over another proxy is therefore another line with
  // its own failures.
  id.cooldown_key = recorder::stream_url_key(
      fmt::format("{}\n{}\n{}", unique_id, room_id, hex(recorder::stream_url_key(proxy))));
  const std::uint16_t port = u->port().value_or(default_port(u->scheme()));
  // The line key is part of the source key, so a failure on one proxy does not count against the
  // same address on another.
  id.failure_key = recorder::stream_url_key(
      fmt::format("{}\n{}://{}:{}{}\n{}", hex(id.cooldown_key), u->scheme(), *u->host(), port,
                  u->path(), stable_query_text(*u)));
  id.source_label = u->scheme() + " / " + *u->host();
  id.identity = std::string(unique_id) + "\n" + std::string(room_id);
  id.proxy = std::string(proxy);
  id.created = now;
  return id;
}

void remember_verified_source(std::string_view unique_id, std::string_view room_id,
                              std::string_view proxy, std::string_view stream_url,
                              os::SteadyTime now) {
  auto id = source_cache_key(unique_id, room_id, proxy, stream_url, now);
  if (!id) return;
  auto& registry = recorder::failure_registry();
  // The key is built before the lock is taken, and an address without a host returns without
  // touching the registry.
  std::lock_guard lock(registry.mutex);
  recorder::prune_connection_failures(registry, now);
  // Verifying an address again replaces its entry, so the latest proxy wins and the age starts
  // again from now.
  registry.identities.insert_or_assign(recorder::stream_url_key(stream_url), std::move(*id));
}

void count_source_failure(std::string_view unique_id, std::string_view room_id,
                          std::string_view proxy, std::string_view stream_url, os::SteadyTime now) {
  auto id = source_cache_key(unique_id, room_id, proxy, stream_url, now);
  if (!id) return;
  auto& registry = recorder::failure_registry();
  std::lock_guard lock(registry.mutex);
  recorder::record_connection_failure(registry, *id, now);
}

// Despite its name this drops no candidate: it only reorders them, and the pruning concerns old
// registry entries.
std::vector<StreamCandidate> source_cache_prune(std::string_view unique_id,
                                                std::string_view room_id, std::string_view proxy,
                                                std::vector<StreamCandidate> candidates,
                                                os::SteadyTime now) {
  std::vector<std::pair<std::uint32_t, StreamCandidate>> counted;
  counted.reserve(candidates.size());
  {
    auto& registry = recorder::failure_registry();
    std::lock_guard lock(registry.mutex);
    recorder::prune_connection_failures(registry, now);
    for (auto& c : candidates) {
      // The address must be read before the candidate is moved into the list below. A candidate
      // without a usable key counts 0 failures and so stays among the untried ones.
      auto id = source_cache_key(unique_id, room_id, proxy, c.url, now);
      const std::uint32_t n =
          id ? core::recent_failure_count(registry.failures, id->failure_key, now) : 0;
      counted.emplace_back(n, std::move(c));
    }
  }
  // The stable sort keeps the caller's ranking among equal counts: counts 2, 0, 1, 0 give the
  // second, fourth, third and first candidate.
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StreamCandidate> out;
  out.reserve(counted.size());
  for (auto& [n, c] : counted) out.push_back(std::move(c));
  return out;
}

std::string cached_proxy_route(std::string_view stream_url, std::string_view proxy_setting,
                               os::SteadyTime now) {
  {
    auto& registry = recorder::failure_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.identities.find(recorder::stream_url_key(stream_url));
    // Nothing is pruned here, so the age is tested on the entry itself; one exactly kFailureMemory
    // old no longer counts.
    if (it != registry.identities.end() && now - it->second.created < recorder::kFailureMemory) {
      return it->second.proxy;
    }
  }
  return resolve::net::tiktok_proxy_route(proxy_setting).proxy;
}

}  // namespace plumacast::sites::tiktok
