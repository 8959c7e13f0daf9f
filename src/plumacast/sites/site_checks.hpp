#pragma once
// Puts the platform checks of this module into the resolve dispatcher.

#include <memory>

namespace plumacast::core {
struct CoreState;
}

namespace plumacast::sites {

// TikTok, Bilibili, Douyin, Kuaishou and Taobao Live rooms get their own
// checks (a TikTok or Taobao room's own quality, when set, replaces the
// setting's), and
// linkscout's Douyin answers the profile cross-check. Called once at
// start-up, before any room is checked. With a core, a Kuaishou check takes
// one of its resolve permits once its turn has come, and changed Kuaishou
// fetch statuses become "kuaishou_fetch" rows of its event log, Taobao ones
// "taobao_fetch" rows.
void install_site_checks(std::weak_ptr<core::CoreState> core = {});

}  // namespace plumacast::sites
