#pragma once
// Sorts the text of a connection or recording failure into one of eight
// kinds, each with a fixed label the recovery texts show.

#include <cstdint>
#include <string_view>

namespace plumacast::core {

enum class FailureKind : std::uint8_t {
  early_eof = 0,
  timeout = 1,
  rate_limited = 2,
  login_required = 3,
  access_denied = 4,
  no_video = 5,
  network = 6,
  unstable = 7,
};

std::string_view failure_kind_label(FailureKind kind);
// True when the (already lower-cased) text holds "http", "http error",
// "server returned", "返回错误码" or "error code", one space and the code.
bool mentions_http_status(std::string_view text, unsigned code);
FailureKind classify_failure_text(std::string_view text);

}  // namespace plumacast::core
