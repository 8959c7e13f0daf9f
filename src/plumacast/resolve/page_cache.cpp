/*
 * Holds one timed outcome per slot and answers two text rules, one for hosts and one for query
 * keys. Writer and reader meet in the slot: both take its mutex and both read its clock, so an age
 * is the difference of two readings of one clock. The two rules keep no state and lower-case ASCII
 * letters before they compare.
 */
#include "plumacast/resolve/page_cache.hpp"

#include <chrono>
#include <initializer_list>

#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve {

namespace {

constexpr std::chrono::seconds kCacheLifetime{30};

struct PlatformHosts {
  std::string_view word;
  std::initializer_list<std::string_view> domains;
};

const PlatformHosts kListenerHosts[] = {
    {"huya", {"huya.com"}},
    {"douyu", {"douyu.com"}},
    {"wechat", {"weixin.qq.com"}},
    {"douyin", {hosts::kDouyinDomain, hosts::kDouyinShareDomain}},
    {"kuaishou", {hosts::kKuaishouDomain}},
    {"bilibili", {"bilibili.com", "b23.tv"}},
};

bool is_or_under(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::shared_ptr<ResolveCacheSlot> new_resolve_cache(std::string room_id, os::Clock& clock) {
  return std::make_shared<ResolveCacheSlot>(std::move(room_id), clock);
}

void cache_resolve_result(ResolveCacheSlot& slot, CachedOutcome outcome) {
  std::lock_guard guard(slot.lock);
  const auto* code = std::get_if<BigoOutcome>(&outcome);
  // Presence alone counts here, not age.
  if (code != nullptr && *code == BigoOutcome::unconfirmed && slot.entry) return;
  slot.entry = ResolveCacheSlot::Entry{slot.clock->now(), std::move(outcome)};
}

std::optional<CachedOutcome> cached_resolve_result(ResolveCacheSlot& slot) {
  std::lock_guard guard(slot.lock);
  if (!slot.entry) return std::nullopt;
  // Cut down to whole seconds: 29.9 s counts as 29 and is served, 30.0 s is not.
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(slot.clock->now() - slot.entry->stored_at);
  if (age >= kCacheLifetime) return std::nullopt;
  return slot.entry->outcome;
}

bool host_matches_platform(const url::Url& address, std::string_view platform_word,
                           std::string_view expected_host) {
  if (address.scheme() != "http" && address.scheme() != "https") return false;
  if (!address.host() || address.host()->empty()) return false;
  const std::string host = text::ascii_lower(*address.host());
  for (const auto& entry : kListenerHosts) {
    if (entry.word != platform_word) continue;
    for (std::string_view domain : entry.domains) {
      if (is_or_under(host, domain)) return true;
    }
    // A listed platform is decided by its domains alone; expected_host serves the words that are
    // not in the table.
    return false;
  }
  // The left side is lower-cased, so expected_host must be lower case to match.
  return host == expected_host;
}

}  // namespace plumacast::resolve

namespace plumacast::resolve::tiktok {

bool is_stable_query_key(std::string_view key) {
  static constexpr std::string_view kUnstable[] = {
      "sig",        "sign",        "token",         "expire",         "wstime",
      "policy",     "expires",     "auth_key",      "wssecret",       "signature",
      "x-amz-date", "key-pair-id", "x-amz-expires", "x-amz-signature"};
  const std::string lower = text::ascii_lower(key);
  // Whole keys are compared, so "design" stays stable although it contains "sign".
  for (std::string_view k : kUnstable) {
    if (lower == k) return false;
  }
  return true;
}

}  // namespace plumacast::resolve::tiktok
