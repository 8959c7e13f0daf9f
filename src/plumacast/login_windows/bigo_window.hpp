#pragma once
// The BIGO official login window, its confirmation task, the open command
// and the log-out.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/bigo_login.hpp"
#include "plumacast/logins/login_window.hpp"

namespace plumacast::login_windows {

// Runs at the start of every document of the window.
std::string login_button_script();
// Evaluated by the confirmation task: {ready, logged_in, account_id, login_required}.
std::string page_state_script();

base::Result<resolve::LoginWindowRef> open_window(const resolve::ResolveHost& app,
                                                  std::string_view proxy, std::string_view source);

// At most 200 passes, each after 3 s on the core's clock.
void confirmation_task(std::uint64_t generation, std::shared_ptr<core::CoreState> core,
                       std::stop_token stop);

base::Result<model::LoginStatus> open_login(std::shared_ptr<core::CoreState> core, bool consent,
                                            const std::string& source);
base::Result<model::LoginStatus> logout(core::CoreState& core);

}  // namespace plumacast::login_windows
