#pragma once
// What the Douyin login page shows, read into a login word: the script run
// in the login window and the classification of its answer.

#include <string>
#include <string_view>

#include "plumacast/base/json.hpp"

namespace plumacast::product {

inline constexpr std::string_view kLoginChecking = "checking";
inline constexpr std::string_view kLoginLoggedIn = "logged_in";
inline constexpr std::string_view kLoginLoggedOut = "logged_out";
// The login page could not be reached (the window shows its own page
// saying so): the state is unknown, and waiting longer does not tell it.
inline constexpr std::string_view kLoginUnreachable = "unreachable";

// Evaluated in the login page; answers {ready, host, dialog, entry,
// has_content, load_failed} as JSON text.
std::string login_probe_script();

// The login word of a probe answer. A key that is missing or of another
// JSON type counts as false (or as an empty host), so a page we cannot read
// never passes for a login.
std::string_view classify_douyin_login(const base::json::Value& probe);

}  // namespace plumacast::product
