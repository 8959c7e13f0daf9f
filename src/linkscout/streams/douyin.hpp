#pragma once
// Douyin rooms: https://live.douyin.com/<web_rid> (web fetch), and share
// links https://v.douyin.com/<code>/ or account pages
// https://www.douyin.com/user/<sec_uid> (app fetch).
//
// Web fetch: GET https://live.douyin.com/webcast/room/web/enter/?aid=6383&app_name=douyin_web
//   &live_id=1&device_platform=web&web_rid=<web_rid>
//   {"status_code": 0,
//    "data": {"data": [<room>], "user": {…}}}
// An empty "data" list is an unknown room; a "status_code" other than 0 is
// not understood.
//
// App fetch: a share link is followed (Douyin hosts only) to the page it
// names, https://www.iesdouyin.com/share/live/<room_id>?sec_user_id=<sec_uid>
// or an account page; then GET https://webcast.amemv.com/webcast/room/reflow/info/
//   ?type_id=0&live_id=1&app_id=1128&room_id=<room_id>&sec_user_id=<sec_uid>
//   {"status_code": 0, "data": {"room": <room>}}
// A missing or null "room" is an unknown room.
//
// <room>: {"id_str": "7…", "status": 2 (live) | 4 (ended), "title": "…",
//          "owner": {"id_str": "…", "nickname": "…", "web_rid": "…",
//                    "avatar_thumb": {"url_list": ["…"]}},
//          "stream_url": {"flv_pull_url": {"FULL_HD1": "…", "HD1": "…", "SD1": "…", "SD2": "…"},
//                         "hls_pull_url_map": {same keys},
//                         "portrait": {"flv_pull_url": {…}, "hls_pull_url_map": {…}}}}
// Any other status is not understood. Variants follow FULL_HD1, HD1, SD1,
// SD2 (keys missing from both tables are skipped); orientation 2 takes the
// "portrait" tables when they hold a line. The streamer record goes on as
// "owner", as the reply has it.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_douyin_resolver(int orientation);

}  // namespace plumacast::streams
