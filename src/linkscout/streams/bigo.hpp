#pragma once
// BIGO Live rooms: https://www.bigo.tv/<siteId> (a language segment before
// the id is allowed: /cn/<siteId>).
//
// Web fetch: POST https://ta.bigo.tv/official_website/studio/getInternalStudioInfo
// with the form body "siteId=<siteId>&verify=" (the endpoint, the siteId
// and verify fields and the reply fields roomId, clientBigoId, gameTitle,
// roomTopic, hls_src: streamlink src/streamlink/plugins/bigo.py at commit
// 5376d2e8851bd523e390a2141360afddccb5adba; the form body,
// "alive" and "nick_name": yt-dlp yt_dlp/extractor/bigo.py at commit
// 81ecd58b1394793e6da9998cc19fdb45657f1685). The reply:
//   {"code": 0, "msg": "success",
//    "data": {"roomId": "…" | null, "clientBigoId": "…" | null, "siteId": "…",
//             "alive": 1 (live) | 0 (not live), "roomTopic": "title", "gameTitle": "…",
//             "nick_name": "…", "uid": 1…, "sid": 1…, "image": "avatar",
//             "hls_src": "…m3u8" | "" | null}}
// An empty "data", or one off air with neither a roomId nor a clientBigoId,
// is an unknown room; a "data" whose siteId and clientBigoId both name
// another room (compared without ASCII case: the site takes an id in any
// case and answers with the room's own spelling), or without "alive", is
// not understood; a "code" other than
// 0 is read from its "msg". One HLS line. "siteId", "uid", "sid" and
// "image" are read where given; no public project shows them.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_bigo_resolver();

}  // namespace linkscout::streams
