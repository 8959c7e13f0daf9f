#pragma once
// Evidence phrases: whether a failure text asks for a login or a
// verification, or says that the platform throttles the client. The program
// never calls a room offline or a login necessary without such evidence.

#include <string_view>

namespace plumacast::resolve {

// Both lower-case the text (full Unicode mapping) and look for their phrases
// as plain substrings.
bool mentions_login_or_verification(std::string_view text);
bool mentions_rate_limit(std::string_view text);

// These three lower-case only ASCII letters.
bool is_http_429_text(std::string_view text);
bool mentions_manual_verification(std::string_view text);
// Manual verification, or a phrase of an access restriction.
bool mentions_access_restriction(std::string_view text);

// The status word of a BIGO room by its check's failure message.
std::string_view bigo_status_word(std::string_view message);

// The short status a room shows after a failed check: "需要验证",
// "暂时无法确认", "自动重试" or "检测失败" (BIGO has its own words).
// Douyin and Rednote never say "自动重试": throttling there means the state
// is unknown, and the room stays watched.
std::string_view failure_status_word(std::string_view message, std::string_view platform);

}  // namespace plumacast::resolve
