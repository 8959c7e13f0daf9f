#include "plumacast/sites/site_checks.hpp"

#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/sites/bilibili_resolver.hpp"

namespace plumacast::sites {

void install_site_checks() {
  platform::install_site_check("bilibili",
                               [](const platform::ResolveHost&, const model::Room& room,
                                  const model::Settings& settings, std::stop_token stop) {
                                 return platform::resolve_bilibili(room, settings, std::move(stop));
                               });
}

}  // namespace plumacast::sites
