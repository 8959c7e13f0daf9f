#pragma once
// Kuaishou rooms: https://live.kuaishou.com/u/<principal_id>.
//
// No public stream-extraction project covers Kuaishou live rooms (neither
// streamlink nor yt-dlp has a plugin or extractor for it): the page state
// below is this module's own reading of the site, not checked against a
// published shape.
//
// Web fetch: GET the room page and read its state,
//   window.__INITIAL_STATE__={"liveroom": {"playList": [{
//     "isLiving": true | false,
//     "errorType": {"title": "…"},            (a refusal; absent when served)
//     "author": {"id": "…", "name": "…", "avatar": "…"},
//     "liveStream": {"id": "…", "caption": "title",
//                    "playUrls": {"h264": {"adaptationSet": {"representation": [
//                      {"name": "蓝光 8M", "url": "…flv", "bitrate": 8000}, …]}}}}}]}};
// An error title naming an unknown user is an unknown room, one asking for a
// check or a login that wall; a missing state, "isLiving" or any other error
// title is not understood. One variant per representation, highest bit rate
// first. The streamer record goes on as "author".

#include <memory>
#include <optional>
#include <string>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_kuaishou_resolver(std::optional<std::string> cookies);

}  // namespace linkscout::streams
