/*
 * Reads the proxy setting from the store and returns it either as stored or as the address a
 * platform's routing rule derives from it. A failed load passes through unchanged, and no route is
 * then computed.
 */
#include "plumacast/logins/login_proxy.hpp"

#include "plumacast/resolve/net.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::logins {

namespace {

base::Result<std::string> proxy_setting(core::CoreState& core) {
  // Held until the return, by which time the proxy text has been copied into the result.
  auto lock = core.store.lock();
  auto settings = store::load_settings(*lock);
  if (!settings) return base::fail(settings.error());
  return settings->proxy;
}

}  // namespace

base::Result<std::string> setting(core::CoreState& core) {
  return proxy_setting(core);
}

base::Result<std::string> bigo_address(core::CoreState& core) {
  auto proxy = proxy_setting(core);
  if (!proxy) return proxy;
  return resolve::net::bigo_proxy_route(*proxy);
}

base::Result<std::string> tiktok_text(core::CoreState& core) {
  auto proxy = proxy_setting(core);
  if (!proxy) return proxy;
  return resolve::net::tiktok_proxy_route(*proxy).proxy;
}

}  // namespace plumacast::logins
