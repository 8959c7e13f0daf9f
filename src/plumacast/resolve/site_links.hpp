#pragma once
// Room-link recognisers of the web-session platforms (BIGO, TikTok, Taobao
// Live). They live here, below the platform checks, because the canonical
// room address and the identity keys of every room need them.

#include <optional>
#include <string>
#include <string_view>

namespace plumacast::resolve::bigo {

// 1 to 128 id characters, neither "." nor "..".
bool is_room_id(std::string_view id);

// The room id of a BIGO room page or share link (share links need their "h"
// parameter; "&amp;" reads as "&"), as written.
std::optional<std::string> room_id_from_url(std::string_view link);

}  // namespace plumacast::resolve::bigo

namespace plumacast::resolve::tiktok {

struct RoomAddress {
  std::string unique_id;  // ASCII lower case, without "@"
  std::string live_url;   // https://<www host>/@<unique_id>/live
};

std::optional<RoomAddress> parse_room_url(std::string_view link);

// The room id (1 to 20 digits) of a share link http(s)://m.<site>/share/live/<room id>:
// the link names one broadcast, not its streamer.
std::optional<std::string> share_room_id(std::string_view link);
// "https://m.<site>/share/live/<room id>".
std::string share_room_url(std::string_view room_id);

}  // namespace plumacast::resolve::tiktok

namespace plumacast::resolve::taobao_web {

// The live id (1 to 30 digits, not all zero) of an https Taobao live-room
// address with the path /live and a liveId (or id) parameter.
std::optional<std::string> parse_live_id(std::string_view address);

}  // namespace plumacast::resolve::taobao_web
