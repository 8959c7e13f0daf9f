/*
 * Turns the proxy setting's text into a parsed URL, or into a message for the user when the
 * scheme, host or credential rule is broken.
 */
#include "plumacast/resolve/assist_proxy.hpp"

#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve {

base::Result<std::optional<url::Url>> douyin_assist_proxy_check(std::string_view proxy) {
  const std::string_view trimmed = base::text::trim(proxy);
  // Blank is a success holding an empty optional, distinct from an error.
  if (trimmed.empty()) return std::optional<url::Url>();
  auto u = url::Url::parse(trimmed);
  if (!u) return base::fail("抖音主页辅助检测代理地址无效");
  if ((u->scheme() != "http" && u->scheme() != "socks5") || !u->host() || u->host()->empty() ||
      u->has_credentials()) {
    return base::fail("抖音主页辅助检测需要不含用户名密码的 HTTP 或 SOCKS5 代理，请检查代理设置");
  }
  return std::optional<url::Url>(std::move(*u));
}

}  // namespace plumacast::resolve
