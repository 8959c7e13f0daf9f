#pragma once
// Expansion of the share links that the mobile apps produce (Douyin and
// Kuaishou share links, Rednote short links) into the page they stand for.

#include <string>
#include <string_view>

#include "plumacast/resolve/net.hpp"

namespace plumacast::resolve {

// The expanded room address, or the canonical form of the link when nothing
// better is found. At most one request; never fails. The caller's client
// decides time-out, redirects and route; a Rednote short link is followed
// over the same route with the Rednote redirect rule.
std::string expand_share_link(std::string_view link, const net::HttpClient& client);

}  // namespace plumacast::resolve
