#pragma once
// The program's own live check of Bilibili rooms: the room number from the
// room's link, the live-room API for state, owner and streams, the offered
// stream addresses ranked.

#include <stop_token>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::sites {

inline constexpr std::string_view kBilibiliLiveSite = "live.bilibili.com";
inline constexpr std::string_view kBilibiliApiHost = "api.live.bilibili.com";
inline constexpr std::string_view kBilibiliShortLinkHost = "b23.tv";

inline constexpr std::string_view kBilibiliNoRoomText = "无法从链接中识别 B 站房间号";

// Uses the `proxy` setting when it is not blank, else the proxy environment
// variables; no cookies. A stop request ends the running request.
base::Result<model::ResolveResult> resolve_bilibili(const model::Room& room,
                                                    const model::Settings& settings,
                                                    std::stop_token stop = {});

}  // namespace plumacast::sites
