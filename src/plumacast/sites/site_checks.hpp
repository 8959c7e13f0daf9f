#pragma once
// Puts the platform checks of this module into the resolve dispatcher.

#include <memory>

namespace plumacast::core {
struct CoreState;
}

namespace plumacast::sites {

// TikTok, Bilibili and Kuaishou rooms get their own checks (a TikTok room's own
// quality, when set, replaces the setting's). Called once at start-up,
// before any room is checked. A Kuaishou check takes its resolve permit
// of `core` only once its turn has come.
void install_site_checks(std::weak_ptr<core::CoreState> core = {});

}  // namespace plumacast::sites
