#pragma once
// Puts the platform checks of this module into the resolve dispatcher.

#include <memory>

#include "plumacast/core/core_state.hpp"

namespace plumacast::sites {

// TikTok, BIGO, Bilibili, Douyin, Kuaishou and Taobao Live rooms get their
// own checks (a TikTok or Taobao room's own quality, when set, replaces the
// setting's), and linkscout's Douyin answers the profile cross-check. Called
// once at start-up, before any room is checked. With a core, a Kuaishou check
// takes one of its resolve permits once its turn has come, and changed
// Kuaishou, BIGO and Taobao fetch statuses become "kuaishou_fetch",
// "bigo_fetch" and "taobao_fetch" rows of its event log. Every part of a
// TikTok, BIGO or Huya recording gets that platform's ffmpeg options.
void install_site_checks(std::weak_ptr<core::CoreState> core = {});

}  // namespace plumacast::sites
