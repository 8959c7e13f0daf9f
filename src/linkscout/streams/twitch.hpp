#pragma once
// Twitch channels: https://www.twitch.tv/<login>.
//
// Web fetch, two requests:
// 1. POST https://gql.twitch.tv/gql, JSON body {"query": "…user(login: …)…"}:
//      {"data": {"user": {"id": "…", "login": "…", "displayName": "…",
//                         "profileImageURL": "…",
//                         "stream": {"id": "…", "title": "…", "type": "live"} | null}}}
//    "user": null is an unknown channel, "stream": null offline; "errors"
//    without "data" is not understood.
// 2. Live only: GET https://usher.ttvnw.net/api/channel/hls/<login>.m3u8?allow_source=true,
//    an HLS master playlist: each #EXT-X-STREAM-INF line (with VIDEO="group")
//    and the address after it is one variant, in playlist order (source
//    first), named by the NAME of the #EXT-X-MEDIA of that group. HLS only.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_twitch_resolver();

}  // namespace plumacast::streams
