#pragma once
// Twitch channels: every address form that room_address::twitch_channel
// reads (www/m/go twitch.tv/<login>, player.twitch.tv/?channel=<login>).
//
// Web fetch, three requests, as streamlink src/streamlink/plugins/twitch.py
// makes them (commit 5376d2e8851bd523e390a2141360afddccb5adba; yt-dlp
// yt_dlp/extractor/twitch.py at 81ecd58b1394793e6da9998cc19fdb45657f1685
// for the user query's fields). Every GQL call carries the web client's
// Client-ID header and passes the login as a variable, never inside the
// query text. Every call sends the Firefox User-Agent the plugin sends:
// Twitch answers the token call with a server error for a Chrome one
// (streamlink issue 6574), such as the program's shared browser string.
// The token call and the playlist also carry Referer and Origin
// https://player.twitch.tv, as the plugin sets them before asking.
// 1. POST https://gql.twitch.tv/gql
//      {"query": "query($login: String!) { user(login: $login) {…} }",
//       "variables": {"login": "<login>"}}
//    → {"data": {"user": {"id", "login", "displayName", "profileImageURL",
//                          "stream": {"id", "title", "type": "live"} | null}}}
//    "user": null is an unknown channel, "stream": null offline; "errors"
//    without "data" is not understood.
// 2. Live only: POST https://gql.twitch.tv/gql, the persisted query
//    "PlaybackAccessToken" (version 1 and its sha256Hash) with the variables
//    isLive true, login, isVod false, vodID "", playerType "embed",
//    platform "site" (streamlink plugins/twitch.py, TwitchAPI.access_token)
//    → {"data": {"streamPlaybackAccessToken": {"value": "<token JSON text>",
//                                              "signature": "<hex>"}}};
//    a null token or {"errors": […]} / {"error", "message"} is a refusal.
//    "failed integrity check" is Twitch asking for a client-integrity
//    token, which the plugin has a browser make by running Twitch's own
//    script; linkscout runs no site script and answers "平台要求安全验证".
// 3. GET https://usher.ttvnw.net/api/v2/channel/hls/<login>.m3u8 with
//    platform=web, allow_source, allow_audio_only, playlist_include_framerate,
//    supported_codecs=h264, a random p, and the token's sig and token
//    (streamlink plugins/twitch.py, UsherService): the usher refuses a
//    playlist request without them. An HLS master playlist: each
//    #EXT-X-STREAM-INF line (with VIDEO="group") and the address after it is
//    one variant, in playlist order (source first), named by the NAME of the
//    #EXT-X-MEDIA of that group. HLS only.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_twitch_resolver();

}  // namespace linkscout::streams
