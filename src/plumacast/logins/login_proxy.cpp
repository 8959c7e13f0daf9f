#include "plumacast/logins/login_proxy.hpp"

#include "plumacast/resolve/net.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::login_proxy {

namespace {

Result<std::string> proxy_setting(core::CoreState& core) {
  auto lock = core.store.lock();
  auto settings = store::load_settings(*lock);
  if (!settings) return fail(settings.error());
  return settings->proxy;
}

}  // namespace

Result<std::string> setting(core::CoreState& core) {
  return proxy_setting(core);
}

Result<std::string> bigo_address(core::CoreState& core) {
  auto proxy = proxy_setting(core);
  if (!proxy) return proxy;
  return net::bigo_proxy_route(*proxy);
}

Result<std::string> tiktok_text(core::CoreState& core) {
  auto proxy = proxy_setting(core);
  if (!proxy) return proxy;
  return net::tiktok_proxy_route(*proxy).proxy;
}

}  // namespace plumacast::login_proxy
