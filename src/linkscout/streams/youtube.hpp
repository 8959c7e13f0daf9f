#pragma once
// YouTube rooms: https://www.youtube.com/watch?v=<video_id>, https://youtu.be/<video_id>,
// https://www.youtube.com/@<handle>/live and https://www.youtube.com/channel/<id>/live.
//
// Web fetch: GET the page (on www.youtube.com) and read its player state,
//   var ytInitialPlayerResponse = {
//     "playabilityStatus": {"status": "OK" | "LIVE_STREAM_OFFLINE" | "LOGIN_REQUIRED" | "ERROR"},
//     "videoDetails": {"videoId": "…", "title": "…", "author": "…", "channelId": "…",
//                      "isLive": true},
//     "streamingData": {"hlsManifestUrl": "…m3u8"}};
// "OK" with "isLive" true is live, "OK" without it (a recording, a video) and
// "LIVE_STREAM_OFFLINE" (a stream that has not begun) are offline; "ERROR" is
// an unknown room, "LOGIN_REQUIRED" a login wall, anything else (or "OK"
// without "videoDetails") not understood. A page without the state asks for
// a security check when it names a captcha. One HLS line, the manifest.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_youtube_resolver();

}  // namespace plumacast::streams
