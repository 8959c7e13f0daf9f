#pragma once
// YouTube rooms: every address form that room_address::youtube_page reads
// (watch?v=, watch_popup?v=, youtu.be/, /live/, /v/, /embed/<id>,
// /embed/live_stream?channel=, /@handle, /channel/, /c/, /user/ and legacy
// /<name>, the channel forms as their /live page, asked for as given).
//
// Web fetch, three requests (streamlink src/streamlink/plugins/youtube.py at
// commit 5376d2e8851bd523e390a2141360afddccb5adba; yt-dlp
// yt_dlp/extractor/youtube/ at 81ecd58b1394793e6da9998cc19fdb45657f1685 for
// watch_popup and for the channel page an offline channel's /live answers):
// 1. GET the page on www.youtube.com. It carries the player state
//      var ytInitialPlayerResponse = {"playabilityStatus": {…},
//        "videoDetails": {"videoId", "title", "author", "channelId", "isLive"}, …};
//    the web client's "INNERTUBE_API_KEY": "…" in its ytcfg, and, for a
//    channel's /live page, the video in <link rel="canonical"
//    href="https://www.youtube.com/watch?v=<id>">. A channel that is not
//    live answers its /live page with the channel's own page: no player
//    state, no watch link, and the channel's tabs in
//      var ytInitialData = {"contents": {"twoColumnBrowseResultsRenderer":
//        {"tabs": […]}}, "metadata": {"channelMetadataRenderer":
//        {"title", "externalId"}}};
//    that is offline (streamlink finds no video there, yt-dlp answers "not
//    currently live"), named by the channel's title. Any other page without
//    the state or the key is not understood (a security check when it names
//    a captcha); the page's own streamingData is not used, the web client's
//    stream addresses are not playable without the site's script.
// 2. POST https://www.youtube.com/youtubei/v1/player?key=<key>, JSON
//      {"videoId", "contentCheckOk": true, "racyCheckOk": true,
//       "context": {"client": {"clientName": "ANDROID", "clientVersion": "21.08.266",
//                               "platform": "DESKTOP", "clientScreen": "EMBED",
//                               "clientFormFactor": "UNKNOWN_FORM_FACTOR",
//                               "browserName": "Chrome"},
//                   "user": {"lockedSafetyMode": "false"},
//                   "request": {"useSsl": "true"}}}
//    → {"playabilityStatus": {"status", "reason"},
//       "streamingData": {"hlsManifestUrl": "…m3u8"}}
//    "OK" without a reason, with the page's "isLive" true, is live; "OK"
//    without it (a recording) and "LIVE_STREAM_OFFLINE" (not begun) are
//    offline; "ERROR" is an unknown room, "LOGIN_REQUIRED" a login wall;
//    any other status, or "OK" with a reason (streamlink counts it an error),
//    is not understood.
// 3. Live only: GET the manifest, an HLS master playlist: one variant per
//    stream, named by its pixels ("1080p", "720p60"), highest bandwidth
//    first. HLS only.
// Requests 1 and 2 carry the cookie SOCS=CAI, the accepted consent that
// yt-dlp sets on .youtube.com (YoutubeBaseInfoExtractor._initialize_consent),
// so networks that would send a visitor to the EU consent page
// (consent.youtube.com, which the plugin posts through) serve the room.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_youtube_resolver();

}  // namespace linkscout::streams
