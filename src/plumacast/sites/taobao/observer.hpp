#pragma once
// What the Taobao official window's page handlers caught (the detail
// requests the page sent and the reply that came back), shared with the
// task that waits for it, and the address rules of that window.
//
// Every page load of the window opens a new operation; a reply is kept and
// used only for the operation that asked for it, so a reply caught for an
// earlier page can never decide a later check.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/taobao_web.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::taobao {

inline constexpr std::string_view kNoLiveIdText = "请选择淘宝网页直播间地址";
// The path prefixes of the two detail requests on the h5 API host.
inline constexpr std::string_view kLiveDetailPrefix = "/h5/mtop.mediaplatform.live.livedetail/";
inline constexpr std::string_view kRoomDetailPrefix = "/h5/mtop.roomstudio.live.detail.get/";
// A stored reply older than this is stale.
inline constexpr std::chrono::seconds kResultFreshness{30};
// The pending map is emptied before an insertion when it holds more.
inline constexpr std::size_t kMaxPendingRequests = 31;

struct TaobaoPageObserver {
  TaobaoPageObserver(std::string live_id, os::Clock& clock)
      : live_id(std::move(live_id)), clock(clock), operation_start(clock.now()) {}
  // An observer that window hooks may keep past the check holds its clock.
  TaobaoPageObserver(std::string live_id, std::shared_ptr<os::Clock> owned)
      : live_id(std::move(live_id)),
        owned_clock(std::move(owned)),
        clock(*owned_clock),
        operation_start(clock.now()) {}

  const std::string live_id;
  const std::shared_ptr<os::Clock> owned_clock;
  os::Clock& clock;

  struct Slot {
    std::uint64_t operation = 0;
    os::SteadyTime stored_at;
    resolve::taobao_web::Decided<resolve::taobao_web::Json> outcome;
  };

  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> pending;  // request URI -> operation
  std::uint64_t operation = 0;
  os::SteadyTime operation_start;
  std::optional<Slot> result;
};

using ObserverRef = std::shared_ptr<TaobaoPageObserver>;

base::Result<ObserverRef> new_observer(std::string_view room_address,
                                       os::Clock& clock = os::real_clock());
base::Result<ObserverRef> new_observer(std::string_view room_address,
                                       std::shared_ptr<os::Clock> clock);

// A navigation started in the window.
void begin_operation(TaobaoPageObserver& observer);
// A request the page sent; recorded only when it is a detail request for
// the observer's live id.
void note_detail_request(TaobaoPageObserver& observer, std::string_view request_uri);
// The operation a caught reply belongs to; none when its request was not
// recorded. Removes it from the pending map.
std::optional<std::uint64_t> take_pending_request(TaobaoPageObserver& observer,
                                                  std::string_view request_uri);
// Kept only while `operation` is the current one.
void store_result(TaobaoPageObserver& observer, std::uint64_t operation,
                  resolve::taobao_web::Decided<resolve::taobao_web::Json> outcome);

struct TakenResult {
  std::uint64_t operation = 0;
  resolve::taobao_web::Decided<resolve::taobao_web::Json> outcome;
};
// The current operation's result when it is at most 30 s old; the slot
// stays as it is.
std::optional<TakenResult> take_result(TaobaoPageObserver& observer);
std::uint64_t current_operation(TaobaoPageObserver& observer);
os::Duration since_operation_start(TaobaoPageObserver& observer);

// True when the host equals an entry or ends with "." and an entry.
bool host_in_list(std::span<const std::string_view> domains, std::string_view host);
// Where the official window may go: about:blank, or https Taobao and Tmall
// pages without user name, password or port.
bool is_allowed_navigation(const resolve::url::Url& address);
// One of Taobao's own page hosts, reached by an allowed navigation.
bool is_taobao_page(const resolve::url::Url& address);
// A Taobao page of exactly that origin ("https://host[:port]").
bool is_same_page(std::string_view expected_origin, const resolve::url::Url& address);

}  // namespace plumacast::sites::taobao
