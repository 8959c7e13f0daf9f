#pragma once
// Taobao Live rooms: https://tbzb.taobao.com/live?liveId=<id> (any Taobao
// or Tmall address with a "liveId" parameter).
//
// Web fetch and raw web fetch: GET
//   https://h5api.m.taobao.com/h5/mtop.mediaplatform.live.livedetail/4.0/?data={"liveId":"<id>"}
// with the user's cookies (https Taobao and Tmall hosts only, no redirect
// followed). The reply:
//   {"ret": ["SUCCESS::调用成功"],
//    "data": {"liveId": "…", "title": "…", "streamStatus": "1" (live) | "0" (offline),
//             "broadCaster": {"accountId": "…", "accountName": "…", "headImg": "…"},
//             "liveUrlList": [{"name": "超清", "flvUrl": "…", "hlsUrl": "…"}, …]}}
//   "FAIL_SYS_USER_VALIDATE…" asks for a security check, "FAIL_SYS_SESSION_EXPIRED…"
//   and "FAIL_SYS_TOKEN_EMPTY…" for a login; other "ret" texts and statuses are
//   not understood. The raw fetch gives the reply as it came; the web fetch
//   one variant per entry of "liveUrlList" (best first).

#include <memory>
#include <optional>
#include <string>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_taobao_resolver(std::optional<std::string> cookies);

}  // namespace plumacast::streams
