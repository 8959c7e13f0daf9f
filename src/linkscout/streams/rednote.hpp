#pragma once
// Rednote (小红书) rooms: the live-page forms room_address::rednote_room
// reads (www.xiaohongshu.com/livestream/<room_id>, with or without a
// dynpath folder), or a short link on xhslink.com / xhslink.cn that
// redirects there (only through https Rednote hosts).
//
// No public stream-extraction project covers Rednote live rooms (yt-dlp
// yt_dlp/extractor/xiaohongshu.py reads notes only): the share_info call
// and the room page's fields below are this module's own reading of the
// site and are not checked against a published shape. What that extractor
// shows holds here too: the pages carry their state as JavaScript after
// window.__INITIAL_STATE__= (bare `undefined` values included).
//
// App fetch: GET https://www.xiaohongshu.com/api/sns/red/live/app/v1/ecology/outside/share_info
//   ?room_id=<room_id>
//   {"code": 0, "success": true,
//    "data": {"room": {"id": "…", "name": "title", "live_status": 1 (live) | 2 (ended),
//                      "pull_url": {"flv": "…", "hls": "…"}},
//             "host_info": {"user_id": "…", "nickname": "…", "avatar": "…"}}}
//   A "code" other than 0 is read from its "msg" (unknown room, security
//   check, login); a missing "live_status" is not understood. The streamer
//   record goes on as "host_info".
//
// Raw app fetch: the room page's state, GET the live page and read
//   window.__INITIAL_STATE__={"liveStream": {"roomData": {
//     "roomInfo": {"roomId": "…", "deeplink": "xhsdiscover://live_audience?…&flvUrl=…"},
//     "hostInfo": {"nickName": "…", "avatar": "…"}}}}
// (`undefined` read as null); a page without that state is not understood.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_rednote_resolver();

}  // namespace linkscout::streams
