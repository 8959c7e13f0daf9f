#pragma once
// AcFun rooms: https://live.acfun.cn/live/<author_id>.
//
// Web fetch, three requests:
// 1. GET https://live.acfun.cn/rest/pc-direct/user/userInfo?userId=<author_id>
//      {"result": 0, "profile": {"userId": 1…, "name": "…", "headUrl": "…"}}
//    another "result" is read from its "error_msg" (an unknown user is an
//    unknown room).
// 2. POST https://id.app.acfun.cn/rest/app/visitor/login, body "sid=acfun.api.visitor"
//      {"result": 0, "userId": 1…, "acfun.api.visitor_st": "…"}
// 3. POST https://api.kuaishouzt.com/rest/zt/live/web/startPlay?subBiz=mainApp&kpn=ACFUN_APP
//      &kpf=PC_WEB&userId=<visitor>&did=<device>&acfun.api.visitor_st=<token>,
//    body "authorId=<author_id>&pullStreamType=FLV"
//      {"result": 1, "data": {"liveId": "…", "caption": "title",
//       "videoPlayRes": "{\"liveAdaptiveManifest\": [{\"adaptationSet\": {\"representation\":
//                          [{\"name\": \"超清\", \"url\": \"…flv\", \"bitrate\": 4000}, …]}}]}"}}
//    "result" 380023 says the streamer is not live; another is read from
//    its "error_msg". One variant per representation, highest bit rate first.
// The streamer record goes on as "profile".
//
// No public extraction project covers AcFun's live rooms (yt-dlp
// yt_dlp/extractor/acfun.py reads videos and bangumi only, streamlink has no
// AcFun plugin): the steps and reply shapes above are the module's own and
// are not checked against a published source.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_acfun_resolver();

}  // namespace linkscout::streams
