#pragma once
// The Taobao live page as a source of its own live-detail reply: the page,
// loaded in a window that carries the user's Taobao login, asks the h5 API
// for the room's detail itself; the window's hooks catch that reply (a
// JSONP script load, or a fetch/XHR reply reported by a document-start
// hook), and the page operation decides from it. A page that never asks
// gets one request through its own request SDK, which signs it as usual.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/hidden_window.hpp"
#include "plumacast/sites/taobao/observer.hpp"

namespace plumacast::sites::taobao {

// The page's SDK request for the detail, with "__LIVE_ID__" and
// "__OPERATION__" to be replaced; at most once per operation and page.
std::string_view detail_request_script();
// {loaded, verification, login} of the page as a JSON text (the login
// hosts filled in).
std::string page_state_script();
// The document-start hook that reports fetch and XHR detail replies to the
// message handler named by "__HANDLER__".
std::string_view detail_hook_script();

// The detail request script for this live id and operation.
std::string detail_request_for(std::string_view live_id, std::uint64_t operation);

// Registers the observer's hooks on the window (and mutes it).
base::Status install_page_hooks(resolve::HiddenWindow& window, const ObserverRef& observer);

// One caught reply of a recorded detail request: its status and body
// become the stored outcome of the operation that sent it.
void read_detail_body(TaobaoPageObserver& observer, std::string_view uri, int status,
                      const std::optional<std::string>& body);

struct SessionChanged {};
using PageOutcome = std::variant<model::ResolveResult, resolve::FailureCategory, SessionChanged>;

struct PageTimings {
  os::Duration deadline = std::chrono::seconds(35);
  os::Duration sdk_request_after = std::chrono::seconds(8);
  os::Duration page_poll = std::chrono::milliseconds(500);
  os::Duration session_poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds navigation_timeout{30000};
};

// Drives one check in the window: hooks, navigation to the canonical room
// address, then the wait for the page's reply or its verification or login
// state. `session_changed` answers, from the login state, whether the
// session the check started with was replaced or is being cleared; it is
// asked every `session_poll`.
// The page work may end a step after an early answer (a session change or
// a stop); it never touches `clock` after the answer, which the caller may
// then destroy.
PageOutcome run_page_operation(const resolve::HiddenWindowRef& window,
                               std::string_view room_address,
                               const std::function<bool()>& session_changed,
                               std::string_view quality, std::string_view default_room_name,
                               std::stop_token stop, os::Clock& clock = os::real_clock(),
                               const PageTimings& timings = {});

}  // namespace plumacast::sites::taobao
