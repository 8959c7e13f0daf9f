#pragma once
// Puts the platform checks of this module into the resolve dispatcher.

namespace plumacast::sites {

// TikTok, Bilibili and Kuaishou rooms get their own checks (a TikTok room's own
// quality, when set, replaces the setting's). Called once at start-up,
// before any room is checked.
void install_site_checks();

}  // namespace plumacast::sites
