#pragma once
// The two settings the desktop shell reads on its own: whether closing
// "main" hides it to the tray, and whether the program starts at login.

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

// `minimize_to_tray`; true when the settings cannot be loaded, so a broken
// database never turns a close into a shutdown.
bool minimize_to_tray_setting(CoreState& core);
// `autostart_enabled`; false when the settings cannot be loaded.
bool autostart_setting(CoreState& core);

// Brings the start-at-login entry in line with `enabled`. A failed query
// counts as "not enabled".
base::Status sync_autostart(AppHandle& app, bool enabled);

}  // namespace plumacast::core
