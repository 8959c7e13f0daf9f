/*
 * Registers the room check for "tiktok", which passes the resolver a copy of the settings where
 * the room's own quality, if set, replaces the global one, leaving the caller's settings
 * unchanged.
 */
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/sites/tiktok_check.hpp"

namespace plumacast::sites {

void install_site_checks() {
  platform::set_site_check("tiktok", [](const platform::ResolveHost&, const model::Room& room,
                                        const model::Settings& settings, std::stop_token stop) {
    model::Settings with_quality = settings;
    if (!room.quality.empty()) with_quality.quality = room.quality;
    return tiktok::resolve_room(room, with_quality, runtime::real_clock(), std::move(stop));
  });
}

}  // namespace plumacast::sites
