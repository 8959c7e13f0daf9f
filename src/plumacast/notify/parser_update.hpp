#pragma once
// Checking the update manifest of the linkscout helper: where it may come
// from, what it must hold, and whether it offers a newer version.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/snapshot.hpp"
#include "plumacast/resolve/net.hpp"

namespace plumacast::notify {

struct ParserManifest {
  std::string version;
  std::string url;
  std::string sha256;
};

inline constexpr std::string_view kDefaultParserVersion = "4.0.10";

// Four numbers: leading "v"s dropped, each piece's leading digits (0 when
// none or too large), missing pieces 0, pieces after the fourth ignored.
std::array<std::uint64_t, 4> parse_version(std::string_view text);

// Both update requests follow a redirect only to https on the manifest's
// host, at most five addresses in all: a hop elsewhere is the final answer.
resolve::net::RedirectPolicy parser_redirect_policy(std::string manifest_host);

// The manifest at the `parser_manifest_url` setting, over verified https
// only, redirects staying on its host, its download on the same host.
base::Result<ParserManifest> validate_parser_source(core::CoreState& core);

// app_state "parser_version", the default while it was never set.
base::Result<std::string> installed_parser_version(core::CoreState& core);

// Fetches, compares with the installed version, keeps the status in the
// core and logs "parser_check".
base::Result<model::ParserStatus> parser_check(core::CoreState& core);

}  // namespace plumacast::notify
