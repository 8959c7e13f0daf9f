#pragma once
// Hands the dispatcher the checks of the web-session platforms.

namespace plumacast::sites {

// Registers the TikTok check; called once at start-up, before any room is
// checked. The room's own quality, when set, replaces the setting's.
void install_site_checks();

}  // namespace plumacast::sites
