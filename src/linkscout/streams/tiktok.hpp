#pragma once
// TikTok rooms: https://www.tiktok.com/@<unique_id>/live.
//
// Web fetch: GET the room page and read its state,
//   <script id="SIGI_STATE" type="application/json">{"LiveRoom": {"liveRoomUserInfo": {
//     "user": {"id": "…", "uniqueId": "…", "nickname": "…", "avatarLarger": "…", "roomId": "…"},
//     "liveRoom": {"title": "…", "status": 2 (live) | 4 (ended),
//                  "streamData": {"pull_data": {"stream_data":
//                    "{\"data\": {\"origin\": {\"main\": {\"flv\": \"…\", \"hls\": \"…\"}},
//                                 \"uhd\": {…}, \"hd\": {…}, \"sd\": {…}, \"ld\": {…}}}"}}}}}}
// (the stream table is itself JSON text). A page without that state asks for a
// security check when it names a captcha, else is not understood; a state
// without "liveRoomUserInfo" or its "user" is an unknown room; any other
// status is not understood. Variants follow origin, uhd, hd, sd, ld. The
// streamer record goes on as "user".

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_tiktok_resolver();

}  // namespace plumacast::streams
