#pragma once
// The interactive side of the optional TikTok login: the official window,
// the reading of its cookies, the confirmation pass (also the manual check)
// and the task that runs it while the window is open, and the log-out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::logins::tiktok {

// about:blank, or https on a site host without credentials or port.
bool is_allowed_navigation(std::string_view address);

base::Result<resolve::LoginWindowRef> open_window(const resolve::ResolveHost& app,
                                                  std::string_view proxy, const std::string& start);

// The window's cookies on site hosts (expires 0 for session cookies).
base::Result<std::vector<model::Cookie>> read_window_cookies(resolve::LoginWindow& window);

// One confirmation pass; the manual check passes no expected generation.
base::Result<model::LoginStatus> confirm_login(core::CoreState& core,
                                               std::optional<std::uint64_t> expected);

// Runs the pass every 3 seconds on the core's clock while the window is
// shown, at most 200 times.
void confirmation_task(std::shared_ptr<core::CoreState> core, std::uint64_t generation,
                       std::stop_token stop);

// The commands.
base::Result<model::LoginStatus> open_login(std::shared_ptr<core::CoreState> core, bool consent,
                                            const std::optional<std::string>& source);
base::Result<model::LoginStatus> check_login(core::CoreState& core);
base::Result<model::LoginStatus> logout(core::CoreState& core);

}  // namespace plumacast::logins::tiktok
