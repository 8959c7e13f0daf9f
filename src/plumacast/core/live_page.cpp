/*
 * Picks the page address from a resolve answer and a room; for Douyin both pass the same URL
 * check, so neither passing gives an empty string.
 */
#include "plumacast/core/live_page.hpp"

#include "plumacast/resolve/platform.hpp"

namespace plumacast::core {

std::string live_page_address(const model::Room& room, const model::ResolveResult& result) {
  if (result.platform == "douyin") {
    if (auto url = resolve::douyin_live_room_url(result.live_page_url)) return *url;
    return resolve::douyin_live_room_url(room.source).value_or("");
  }
  return result.live_page_url.empty() ? room.source : result.live_page_url;
}

}  // namespace plumacast::core
