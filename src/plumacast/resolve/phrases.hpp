#pragma once
// Evidence phrases: whether a failure text asks for a login or a
// verification, or says that the platform throttles the client. The program
// never calls a room offline or a login necessary without such evidence.

#include <string_view>

namespace plumacast::platform {

// Both lower-case the text (full Unicode mapping) and look for their phrases
// as plain substrings.
bool mentions_login_or_verification(std::string_view text);
bool mentions_rate_limit(std::string_view text);

}  // namespace plumacast::platform
