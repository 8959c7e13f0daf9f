#pragma once
// Douyu rooms: https://www.douyu.com/<room id>.
//
// Web fetch, two requests:
// 1. GET https://www.douyu.com/betard/<room>:
//      {"room": {"room_id": 1, "room_name": "title", "nickname": "…",
//                "owner_uid": 1, "avatar": {"big": "…"}, "show_status": 1 | 2,
//                "videoLoop": 0 | 1, "show_time": 1700000000}}
//    show_status 1 without videoLoop is live, show_status 2 or a replay
//    loop is offline; {"error": N, "msg": "…"} without "room" is an unknown
//    room.
// 2. Live only: POST https://www.douyu.com/lapi/live/getH5Play/<room> with
//    the form body "rid=<room>&rate=0&cdn=":
//      {"error": 0, "msg": "ok",
//       "data": {"rtmp_url": "https://…/live", "rtmp_live": "<stream>.flv?…",
//                "hls_url": "https://…/live", "hls_live": "<stream>.m3u8?…" (optional),
//                "multirates": [{"name": "原画", "rate": 0, "rtmp_live": "…", "hls_live": "…"},
//                …]}}
//    One variant per rate, best first; without "multirates" the top-level
//    lines are the only variant. error -5 is offline, other errors not
//    understood.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_douyu_resolver();

}  // namespace plumacast::streams
