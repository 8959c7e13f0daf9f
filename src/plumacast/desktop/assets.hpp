#pragma once
// The page files compiled into the program, each a zlib stream. The list
// itself comes from a generated source (plumacast_embed_assets in CMake), so
// swapping the page means swapping the folder it is made from.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

struct EmbeddedAsset {
  std::string_view path;  // relative, "/" separated: "index.html", "assets/app.js"
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// Defined by the generated source the program links.
std::span<const EmbeddedAsset> embedded_assets();

// The asset of a request path ("/index.html" and "index.html" alike); none
// for a path with "..", an empty path or an unknown file.
const EmbeddedAsset* find_asset(std::string_view path);

// The original bytes of an asset.
base::Result<std::string> asset_bytes(const EmbeddedAsset& asset);

}  // namespace plumacast::desktop
