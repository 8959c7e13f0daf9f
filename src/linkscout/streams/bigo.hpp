#pragma once
// BIGO Live rooms: https://www.bigo.tv/<siteId> (a language segment before
// the id is allowed: /cn/<siteId>).
//
// Web fetch: POST https://ta.bigo.tv/official_website/studio/getInternalStudioInfo
// with the form body "siteId=<siteId>&verify=". The reply:
//   {"code": 0, "msg": "success",
//    "data": {"siteId": "…", "alive": 1 (live) | 0 (not live), "roomTopic": "title",
//             "nick_name": "…", "uid": 1…, "sid": 1…, "image": "avatar",
//             "hls_src": "…m3u8"}}
// An empty "data" is an unknown room; a "data" naming another room or
// without "alive" is not understood; a "code" other than 0 is read from its
// "msg". One HLS line.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_bigo_resolver();

}  // namespace plumacast::streams
