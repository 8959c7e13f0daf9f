#pragma once
// How one product-tracking start attempt ended.

#include <cstdint>

namespace plumacast::product::sessions {

enum class ProductStartOutcome : std::uint8_t {
  started = 0,         // the session runs
  not_started = 1,     // gave up quietly: cancelled, no longer wanted or current
  login_required = 2,  // Douyin is logged out
  retry_later = 3,     // the login is not confirmed yet, or the attempt failed
};

}  // namespace plumacast::product::sessions
