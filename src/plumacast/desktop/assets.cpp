/*
 * Looks up embedded page files by request path and inflates them on demand, into a new string each
 * time.
 */
#include "plumacast/desktop/assets.hpp"

#include <zlib.h>

namespace plumacast::desktop {

const EmbeddedAsset* find_asset(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Any ".." is refused, even inside a file name such as "a..b".
  if (path.empty() || path.find("..") != std::string_view::npos) return nullptr;
  for (const auto& asset : embedded_assets())
    if (asset.path == path) return &asset;
  return nullptr;
}

base::Result<std::string> asset_bytes(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  // Passed in as the buffer's capacity and set to the bytes written, so a stream shorter than
  // recorded is caught below.
  uLongf length = static_cast<uLongf>(out.size());
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &length, asset.data,
                      static_cast<uLong>(asset.size));
  if (rc != Z_OK || length != out.size())
    return base::fail("内置页面文件已损坏：" + std::string(asset.path));
  return out;
}

}  // namespace plumacast::desktop
