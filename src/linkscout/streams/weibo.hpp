#pragma once
// Weibo live rooms: https://weibo.com/l/wblive/p/show/1022:<live id>.
//
// Web fetch: GET https://weibo.com/l/!/2/wblive/room/show_pc_live.json?live_id=1022:<id>:
//   {"code": 100000, "msg": "",
//    "data": {"status": 1 (live) | 3 (ended) | 0 (not started), "title": "…", "mid": "…",
//             "user_info": {"id": 1, "name": "…", "avatar": "…"},
//             "live_origin_flv_url": "…", "live_origin_hls_url": "…",
//             "replay_origin_url": "…"}}
// A code other than 100000 whose message says the room does not exist is an
// unknown room; other codes and statuses are not understood. One variant.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_weibo_resolver();

}  // namespace plumacast::streams
