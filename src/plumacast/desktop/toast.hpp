#pragma once
// System toasts through the desktop's notification service. A desktop
// without one makes every toast fail; callers log or ignore that.

#include <string>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

// Once, at start-up (any thread).
bool init_toasts(const std::string& app_name);
base::Status show_toast(const std::string& title, const std::string& body);

}  // namespace plumacast::desktop
