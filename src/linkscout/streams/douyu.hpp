#pragma once
// Douyu rooms: https://www.douyu.com/<room id or alias> and the other forms
// that room_address::douyu_room reads, and topic pages
// https://www.douyu.com/t/<topic> (room_address::douyu_topic).
//
// Web fetch (streamlink src/streamlink/plugins/douyu.py at commit
// 5376d2e8851bd523e390a2141360afddccb5adba, the plugin as rebuilt for the
// site's current signing; its schemas are the reply shapes; yt-dlp
// yt_dlp/extractor/douyutv.py at 81ecd58b1394793e6da9998cc19fdb45657f1685
// for aliases and topic pages, which it signs by the room's number):
// 0. A topic page only: GET https://www.douyu.com/t/<topic>, whose script
//    sets the room it shows, `$ROOM.room_id = <number>`; a page without it
//    is not understood (a security check when it names a captcha).
// 1. GET https://www.douyu.com/betard/<room>:
//      {"room": {"room_id": 1, "room_name": "title", "nickname": "…",
//                "owner_uid": 1, "avatar": {"big": "…"}, "show_status": 1 | 2,
//                "videoLoop": 0 | 1, "show_time": 1700000000}}
//    show_status 1 without videoLoop is live, show_status 2 or a replay
//    loop is offline; {"error": N, "msg": "…"} without "room" is an unknown
//    room. The room's number, room_id, is what the play calls name and
//    sign, also for an alias address (www.douyu.com/pigff); a record
//    without it is not understood.
// 2. Live only, per rate asked: GET
//    https://www.douyu.com/wgapi/livenc/liveweb/websec/getEncryption?did=<did>
//      {"error": 0, "data": {"key", "rand_str", "enc_time", "enc_data", "is_special"}}
//    then POST https://www.douyu.com/lapi/live/getH5PlayV1/<room_id> with the
//    form enc_data, tt (seconds), did, auth, cdn "", rate, hevc 0, fa 0,
//    ive 0. The page computes auth from the issued values: f = rand_str,
//    enc_time times f = md5(f + key), then auth = md5(f + key + suffix),
//    suffix "" when is_special is 1, else room_id and tt. The did is the
//    plugin's fixed device id. The signing is thus no page script to run:
//    the parameters come from the service, the steps are md5 only.
//      {"error": 0, "data": {"rtmp_url": "https://…/live", "rtmp_live": "<stream>.flv?…",
//                            "multirates": [{"name": "原画", "rate": 0, "bit": 0}, …]}}
//    The first call asks rate 0 (the source) and lists the rates; each other
//    rate is one more signed call. One FLV variant per rate, the source
//    first, then by bit rate; a rate whose call fails is left out. error -5
//    on the first call is offline, other errors are not understood.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_douyu_resolver();

}  // namespace linkscout::streams
