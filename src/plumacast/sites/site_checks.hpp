#pragma once
// Puts the platform checks of this module into the resolve dispatcher.

namespace plumacast::sites {

// TikTok, Bilibili and Douyin rooms get their own checks (a TikTok room's
// own quality, when set, replaces the setting's), and linkscout's Douyin
// answers the profile cross-check. Called once at start-up, before any room
// is checked.
void install_site_checks();

}  // namespace plumacast::sites
