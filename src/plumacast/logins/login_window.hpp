#pragma once
// Where the login modules find the running program's login windows.

#include <memory>
#include <string_view>

#include "plumacast/resolve/login_window.hpp"

namespace plumacast::logins {

// The host of the running program (the desktop layer sets it at start-up);
// none: there are no windows.
void set_host(std::shared_ptr<resolve::LoginWindowHost> host);
std::shared_ptr<resolve::LoginWindowHost> host();
resolve::LoginWindowRef find(std::string_view label);

}  // namespace plumacast::logins
