#pragma once
// Puts the platform checks of this module into the resolve dispatcher.

namespace plumacast::sites {

// Bilibili rooms get their own check. Called once at start-up.
void install_site_checks();

}  // namespace plumacast::sites
