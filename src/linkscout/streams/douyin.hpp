#pragma once
// Douyin rooms: https://live.douyin.com/<web_rid> (web fetch), and share
// links https://v.douyin.com/<code>/ or account pages
// https://www.douyin.com/user/<sec_uid> (app fetch).
//
// Web fetch, as streamlink src/streamlink/plugins/douyin.py (at commit
// 5376d2e8851bd523e390a2141360afddccb5adba) reads a room:
// GET https://live.douyin.com/<web_rid> with a cookie __ac_nonce of 21
// random hexadecimal digits (without it the site answers its script
// challenge instead of the room). The page pushes its state in scripts,
//   self.__pace_f.push([<n>,"<id>:<JSON list>"])</script>
// and the last such text naming "state" and "streamStore" holds a list
// with one {"state": {"roomStore": {"roomInfo": {"room": <room>}}}}. A
// roomInfo without "room" is an unknown room; a page without the state an
// unreadable reply (or a security check when it names a captcha). The
// site's JSON room call (webcast/room/web/enter) is not used: it wants the
// a_bogus signature of the site's obfuscated page script, which no project
// read here computes and which this machine has no copy of to run.
//
// App fetch: a share link is followed (Douyin hosts only) to the page it
// names, https://www.iesdouyin.com/share/live/<room_id>?sec_user_id=<sec_uid>
// or an account page; then GET https://webcast.amemv.com/webcast/room/reflow/info/
//   ?type_id=0&live_id=1&app_id=1128&room_id=<room_id>&sec_user_id=<sec_uid>
//   {"status_code": 0, "data": {"room": <room>}}
// A missing or null "room" is an unknown room. No public project read here
// makes this app call: its request and reply are the module's own reading.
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

namespace linkscout::streams {

std::unique_ptr<Resolver> make_douyin_resolver(int orientation);

}  // namespace linkscout::streams
