#pragma once
// Weibo live rooms: https://weibo.com/l/wblive/p/show/1022:<live id> and the
// other forms that room_address::weibo_live reads.
//
// Web fetch: GET https://weibo.com/l/!/2/wblive/room/show_pc_live.json?live_id=1022:<id>
// (Referer https://weibo.com/):
//   {"code": 100000, "msg": "",
//    "data": {"status": 1 (live) | 3 (ended) | 0 (not started), "title": "…", "mid": "…",
//             "user_info": {"id": 1, "name": "…", "avatar": "…"},
//             "live_origin_flv_url": "…", "live_origin_hls_url": "…",
//             "replay_origin_url": "…"}}
// A code other than 100000 whose message says the room does not exist is an
// unknown room; other codes and statuses are not understood. One variant.
//
// Visitors: weibo.com sends a caller without its visitor cookies to
// passport.weibo.com. Then, as yt-dlp yt_dlp/extractor/weibo.py
// (WeiboBaseIE._update_visitor_cookies, at commit
// 81ecd58b1394793e6da9998cc19fdb45657f1685) does, with that
// passport address as Referer:
// 1. POST https://passport.weibo.com/visitor/genvisitor, form cb=gen_callback
//    and fp (a JSON browser print: os, browser, fonts, screenInfo,
//    plugins) → JSONP gen_callback({"retcode": 20000000,
//    "data": {"tid": "…", "new_tid": true, "confidence": 100}});
// 2. GET https://passport.weibo.com/visitor/visitor?a=incarnate&t=<tid>
//    &w=<3 when new_tid, else 2>&c=<confidence, three digits>&gc=
//    &cb=cross_domain&from=weibo&_rand=<random>, whose Set-Cookie headers
//    are the visitor cookies;
// then the room call once more, with those cookies.
// The live call itself is in no public extraction project; its reply shape
// is the module's own and not checked against a published sample.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_weibo_resolver();

}  // namespace linkscout::streams
