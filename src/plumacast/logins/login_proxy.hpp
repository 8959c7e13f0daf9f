#pragma once
// The proxy text each login works on, from the current settings (the Store
// lock is held only for the load and released before any login lock).

#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::logins {

// The proxy setting as stored (the Kuaishou rules trim it themselves).
base::Result<std::string> setting(core::CoreState& core);

// The BIGO proxy route's address; empty: direct.
base::Result<std::string> bigo_address(core::CoreState& core);

// The TikTok proxy route's address; empty: direct.
base::Result<std::string> tiktok_text(core::CoreState& core);

}  // namespace plumacast::logins
