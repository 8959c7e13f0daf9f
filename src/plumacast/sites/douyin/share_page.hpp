#pragma once
// A Douyin share link that plain HTTP could not expand is opened in a hidden
// window; a page script lists the profile and live-room links the rendered
// page holds until one of them names the streamer.

#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::sites::douyin {

inline constexpr std::string_view kDouyinShareTitle = "泰萨直播录屏 · 抖音分享链接识别";

// The page script: answers the share-page record as JSON text.
std::string_view douyin_share_script();

// Waits for the Douyin window turn, opens the share page through the proxy
// setting (a proxy the windows cannot use fails with the check's text) and
// evaluates the script up to 30 times, 500 ms apart. The window is closed
// and the turn given back on every way out.
base::Result<std::string> douyin_share_page_address(const resolve::ResolveHost& app,
                                                    std::string_view share, std::string_view proxy,
                                                    std::stop_token stop = {});

}  // namespace plumacast::sites::douyin
