#pragma once
// YY channels: https://www.yy.com/<sid>[/<ssid>].
//
// Web fetch, two requests:
// 1. GET https://www.yy.com/api/liveInfoDetail/<sid>/<sid>/0:
//      {"resultCode": 0, "resultMsg": "",
//       "data": {"uid": 1, "name": "…", "avatar": "…", "title": "…",
//                "liveStatus": 1 (live) | 0 (offline), "liveId": "…"}}
//    A result code other than 0 whose message says the channel does not
//    exist is an unknown room; other codes and statuses are not understood.
// 2. Live only: POST
// https://stream-manager.yy.com/v3/channel/streams?uid=0&cid=<sid>&sid=<sid>&appid=0
//    with a JSON body {"head": {"seq": 1, "appidstr": "0"}, "avp_parameter": {…}}:
//      {"avp_info_res": {"stream_line_addr": {"<line>": {"cdn_info": {"url": "…flv…"}}, …}}}
//    One variant; its FLV lines in the reply's order.
//
// No public extraction project covers YY (neither streamlink nor yt-dlp has
// a YY plugin or extractor): the steps and reply shapes above are the
// module's own and are not checked against a published source.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_yy_resolver();

}  // namespace linkscout::streams
