#pragma once
// Taobao Live rooms: https://tbzb.taobao.com/live?liveId=<id> (any Taobao
// or Tmall address with a "liveId" parameter).
//
// Web fetch and raw web fetch: the live page's own mtop H5 call, GET
//   https://h5api.m.taobao.com/h5/mtop.mediaplatform.live.livedetail/4.0/
//     ?jsv=…&appKey=12574478&t=<ms>&sign=<md5>&api=mtop.mediaplatform.live.livedetail
//     &v=4.0&type=originaljson&dataType=json&data={"liveId":"<id>"}
// with the user's cookies (https Taobao and Tmall hosts only, no redirect
// followed), and the headers the page's XMLHttpRequest goes out with:
// Accept application/json and the form Content-Type that lib-mtop sets,
// Origin https://tbzb.taobao.com and the live page as Referer (lib-mtop's
// in-app path names location.href as the referer; neither stream-extraction
// project has a Taobao call to compare with). The request steps are those of the site's H5 request
// library lib-mtop, which the live page loads (a copy of its 2.3.16 build is
// 524243642/taobao_spider js/sign_12_29.js at commit
// 4d54436a814c66f5b6a31639ef9ca42d1903c5cb; no stream-extraction project
// read here, streamlink, yt-dlp or lux, covers Taobao Live):
//   - appKey 12574478 is the library's key for the taobao.com hosts;
//   - sign = md5(token + "&" + t + "&" + appKey + "&" + data), lower-case
//     hex, where token is the part before "_" of the _m_h5_tk cookie (empty
//     without one) and t the time stamp in milliseconds;
//   - a reply whose ret holds TOKEN_EMPTY or TOKEN_EXOIRED (the service's
//     own spelling) sets a fresh _m_h5_tk and _m_h5_tk_enc by Set-Cookie;
//     the call is made once more, signed with that token and sending both
//     cookies. The token is kept for the module's later calls.
// The reply is read by the app's own reader of this reply
// (plumacast/resolve/taobao_web.hpp, read_detail_reply): the ret envelope,
// the liveId, the stream status, and "liveUrlList" entries ranked by
// "definition", else "newDefinition" (ud best). A verification ret answers
// "平台要求安全验证", a session or lasting token ret "平台需要登录", other
// rets and shapes are not understood. The raw fetch gives the last reply as
// it came; the web fetch one variant per entry of "liveUrlList", best
// first, named by its definition.

#include <memory>
#include <optional>
#include <string>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_taobao_resolver(std::optional<std::string> cookies);

}  // namespace linkscout::streams
