#pragma once
// TikTok rooms: https://www.tiktok.com/@<unique_id>/live and the other forms
// room_address::tiktok_user reads, and share links
// m.tiktok.com/share/live/<room id> (room_address::tiktok_share_room).
//
// Web fetch, two requests (yt-dlp yt_dlp/extractor/tiktok.py, TikTokLiveIE,
// at commit 81ecd58b1394793e6da9998cc19fdb45657f1685: the room id from the
// page state, then the webcast room-info call and the fields it reads
// there; a share link names the room id, which goes straight to step 2).
// 1. GET the live page and read its state,
//      <script id="SIGI_STATE" (or id="sigi-persisted-data") type="application/json">
//      {"LiveRoom": {"liveRoomUserInfo": {
//        "user": {"id": "…", "uniqueId": "…", "nickname": "…", "avatarLarger": "…",
//                 "roomId": "…"}}}}
//    A page without that state asks for a security check when it names a
//    captcha, else is not understood; a state without "liveRoomUserInfo" or
//    its "user" is an unknown room; a user without a "roomId" is offline.
// 2. GET https://webcast.tiktok.com/webcast/room/info/?aid=1988&room_id=<roomId>
//    (Referer: the live page, or the site for a share link)
//      {"data": {"status": 2 (live) | 4 (ended), "title": "…",
//                "owner": {"id": "…", "id_str": "…", "nickname": "…",
//                          "display_id": "<unique_id>"},
//                "stream_url": {
//                  "live_core_sdk_data": {"pull_data": {"stream_data":
//                    "{\"data\": {\"origin\": {\"main\": {\"flv\": \"…\", \"hls\": \"…\"}},
//                                 \"uhd\": {…}, \"hd\": {…}, \"sd\": {…}, \"ld\": {…}}}"}},
//                  "flv_pull_url": {"FULL_HD1": "…", "HD1": "…", "SD2": "…", "SD1": "…"},
//                  "hls_pull_url": "…"}}}
//    (the stream table is itself JSON text). A reply without "data" or any
//    other status is not understood. Variants follow origin, uhd, hd, sd,
//    ld; without that table, the HLS pull line and then the FLV pull table
//    best first. The streamer record of the page goes on as "user"; for a
//    share link the streamer is the room's owner (nickname, id, and the
//    display_id that gives the live page) and status 4 is offline for good:
//    the streamer's next broadcast is another room.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_tiktok_resolver();

}  // namespace linkscout::streams
