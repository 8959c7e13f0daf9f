#pragma once
// The hidden window a product-tracking session observes its live page in,
// and the two calls on it that a start attempt waits for. Neither wait may
// hold the recording up: each is bounded by 10 s on the core's clock, and a
// window that arrives after its creation was given up is closed.

#include <chrono>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/resolve/hidden_window.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::product::observer {

inline constexpr std::chrono::seconds kObserverWindowWait{10};
inline constexpr std::string_view kObserverWindowTimeoutText = "网页窗口 10 秒内没有建好";
inline constexpr std::string_view kObserverMuteTimeoutText = "商品观察器窗口 10 秒内没有完成静音";

// Hidden, 800 × 600, on the shared Douyin profile and proxy route, with the
// observer script in every document; only https Douyin pages may load.
struct ObserverWindowRequest {
  std::string label;
  std::string room_name;
  resolve::url::Url address;
  std::filesystem::path data_dir;
  std::optional<std::string> proxy;  // the route's address; "": direct
};

// Creates the window (bounded) and switches its context menu off (a
// failure of that is ignored).
base::Result<resolve::HiddenWindowRef> open_observer_window(core::CoreState& core,
                                                            const ObserverWindowRequest& request);

// Mutes the page, bounded.
base::Status mute_observer_window(core::CoreState& core, const resolve::HiddenWindowRef& window);

}  // namespace plumacast::product::observer
