#pragma once
// Zhihu live theaters: https://www.zhihu.com/theater/<id>.
//
// No public stream-extraction project covers Zhihu theaters (yt-dlp
// yt_dlp/extractor/zhihu.py reads /zvideo/ pages only, streamlink has no
// Zhihu plugin): the call and reply below are this module's own reading of
// the site, not checked against a published shape. Profile pages
// (/people/<id>) are no room here: no public source shows how a profile
// leads to its theater.
//
// Web fetch: GET https://api.zhihu.com/theaters/<id>:
//   {"theater": {"id": "…", "theme": "title",
//                "actor": {"id": "…", "name": "…", "avatar_url": "…"},
//                "drama": {"id": "…", "status": 1 (live) | 0 (not started) | 2 (ended),
//                          "play_info": {"flv_urls": {"FHD": "…", "HD": "…", "SD": "…", "LD": "…"},
//                                        "hls_urls": {…the same keys…}}}}}
//   An unknown theater: {"error": {"code": 404, "message": "…"}}; other errors
//   and statuses are not understood. One variant per key present, in the
//   order FHD, HD, SD, LD.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_zhihu_resolver();

}  // namespace linkscout::streams
