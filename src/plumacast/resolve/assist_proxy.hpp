#pragma once
// The proxy of the hidden Douyin windows: only a plain HTTP or SOCKS5 proxy
// without credentials, since the window's data manager cannot answer a
// proxy's password prompt.

#include <optional>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

// Nothing for a blank text; the parsed proxy; or the error that says why it
// cannot be used.
base::Result<std::optional<url::Url>> douyin_assist_proxy_check(std::string_view proxy);

}  // namespace plumacast::resolve
