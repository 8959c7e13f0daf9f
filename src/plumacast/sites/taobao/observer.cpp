/*
 * Ties each detail reply to the page load that asked for it, and judges which addresses the window
 * may show. begin_operation starts a new number, note_detail_request tags a request with it,
 * take_pending_request hands the tag back when the reply arrives, and store_result and take_result
 * ignore replies of older numbers. These functions lock the observer's mutex themselves, so a
 * caller must not already hold it. The address checks build on one another, from allowed domains
 * to exact page hosts to one origin.
 */
#include "plumacast/sites/taobao/observer.hpp"

#include <algorithm>
#include <array>

#include "plumacast/resolve/hosts.hpp"

namespace plumacast::sites::taobao {

namespace {

constexpr std::array<std::string_view, 2> kWindowDomains = {resolve::hosts::kTaobaoSiteDomain,
                                                            resolve::hosts::kTmallSiteDomain};

// The live id a detail request asks about, when it is one.
std::optional<std::string> detail_request_live_id(std::string_view request_uri) {
  const auto u = resolve::url::Url::parse(request_uri);
  if (!u || u->scheme() != "https" || u->host_or_empty() != resolve::hosts::kTaobaoApiHost) {
    return std::nullopt;
  }
  if (u->has_credentials() || u->port()) return std::nullopt;
  const std::string path = u->path();
  if (!path.starts_with(kLiveDetailPrefix) && !path.starts_with(kRoomDetailPrefix)) {
    return std::nullopt;
  }
  std::optional<std::string> data;
  for (const auto& [name, value] : u->query_pairs()) {
    if (name != "data") continue;
    // Two values would leave it unclear which room the request is about, so neither is used.
    if (data) return std::nullopt;  // more than one
    data = value;
  }
  if (!data) return std::nullopt;
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value, tested
  // next.
  const resolve::taobao_web::Json parsed = resolve::taobao_web::Json::parse(*data, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return resolve::taobao_web::json_live_id(parsed);
}

}  // namespace

// The observer only refers to this clock, which therefore has to outlive it.
base::Result<ObserverRef> new_observer(std::string_view room_address, os::Clock& clock) {
  auto id = resolve::taobao_web::parse_live_id(room_address);
  if (!id) return base::fail(std::string(kNoLiveIdText));
  return std::make_shared<TaobaoPageObserver>(std::move(*id), clock);
}

// The observer shares ownership and binds a reference to the clock, so the pointer must not be
// null.
base::Result<ObserverRef> new_observer(std::string_view room_address,
                                       std::shared_ptr<os::Clock> clock) {
  auto id = resolve::taobao_web::parse_live_id(room_address);
  if (!id) return base::fail(std::string(kNoLiveIdText));
  return std::make_shared<TaobaoPageObserver>(std::move(*id), std::move(clock));
}

void begin_operation(TaobaoPageObserver& observer) {
  std::lock_guard lock(observer.mutex);
  // Pending requests stay in the map with their old number, so a late reply to one is still
  // recognised and then dropped by store_result.
  ++observer.operation;
  observer.operation_start = observer.clock.now();
  observer.result.reset();
}

void note_detail_request(TaobaoPageObserver& observer, std::string_view request_uri) {
  const auto id = detail_request_live_id(request_uri);
  if (!id || *id != observer.live_id) return;
  std::lock_guard lock(observer.mutex);
  // The map reaches 32 entries at most: at 31 one more is added, at 32 it is emptied first.
  // Replies to the forgotten requests are then ignored.
  if (observer.pending.size() > kMaxPendingRequests) observer.pending.clear();
  // A URI sent again after a new navigation takes the newer number.
  observer.pending.insert_or_assign(std::string(request_uri), observer.operation);
}

std::optional<std::uint64_t> take_pending_request(TaobaoPageObserver& observer,
                                                  std::string_view request_uri) {
  std::lock_guard lock(observer.mutex);
  const auto it = observer.pending.find(request_uri);
  if (it == observer.pending.end()) return std::nullopt;
  const std::uint64_t operation = it->second;
  // Each recorded request yields one reply, so a second report of the same URI finds nothing.
  observer.pending.erase(it);
  return operation;
}

void store_result(TaobaoPageObserver& observer, std::uint64_t operation,
                  resolve::taobao_web::Decided<resolve::taobao_web::Json> outcome) {
  std::lock_guard lock(observer.mutex);
  // A reply tagged 1 that arrives after a navigation raised the number to 2 ends here.
  if (operation != observer.operation) return;
  observer.result = TaobaoPageObserver::Slot{operation, observer.clock.now(), std::move(outcome)};
}

std::optional<TakenResult> take_result(TaobaoPageObserver& observer) {
  std::lock_guard lock(observer.mutex);
  if (!observer.result || observer.result->operation != observer.operation) return std::nullopt;
  if (observer.clock.now() - observer.result->stored_at > kResultFreshness) return std::nullopt;
  // The outcome is copied because the slot stays, so repeated polls see the same result until it
  // ages out or is replaced.
  return TakenResult{observer.result->operation, observer.result->outcome};
}

std::uint64_t current_operation(TaobaoPageObserver& observer) {
  std::lock_guard lock(observer.mutex);
  return observer.operation;
}

os::Duration since_operation_start(TaobaoPageObserver& observer) {
  std::lock_guard lock(observer.mutex);
  return observer.clock.now() - observer.operation_start;
}

bool host_in_list(std::span<const std::string_view> domains, std::string_view host) {
  // The dot test keeps a mere suffix from matching. For the entry "example.com", "a.example.com"
  // has a dot at index 13 - 11 - 1 = 1 and passes, while "notexample.com" has a "t" at index 2 and
  // fails.
  return std::any_of(domains.begin(), domains.end(), [host](std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
  });
}

bool is_allowed_navigation(const resolve::url::Url& address) {
  if (address.serialize() == "about:blank") return true;
  if (address.scheme() != "https" || address.has_credentials() || address.port()) return false;
  return address.host() && host_in_list(kWindowDomains, *address.host());
}

bool is_taobao_page(const resolve::url::Url& address) {
  // The scheme is tested again because about:blank counts as an allowed navigation.
  if (!is_allowed_navigation(address) || address.scheme() != "https") return false;
  const std::string host = address.host_or_empty();
  // Whole host names are compared here, so a subdomain that may be navigated to is not
  // automatically a Taobao page.
  return std::find(resolve::hosts::kTaobaoPageHosts.begin(), resolve::hosts::kTaobaoPageHosts.end(),
                   host) != resolve::hosts::kTaobaoPageHosts.end();
}

bool is_same_page(std::string_view expected_origin, const resolve::url::Url& address) {
  if (!is_taobao_page(address)) return false;
  // The comparison is textual: an expected origin with a trailing slash would not match.
  std::string origin = address.scheme() + "://" + address.host_or_empty();
  if (address.port()) origin += ":" + std::to_string(*address.port());
  return origin == expected_origin;
}

}  // namespace plumacast::sites::taobao
