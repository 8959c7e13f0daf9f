#pragma once
// Huya rooms: https://www.huya.com/<room>.
//
// Web fetch: GET https://mp.huya.com/cache.php?m=Live&do=profileRoom&roomid=<room>.
// The reply it reads:
//   {"status": 200, "message": "",
//    "data": {"liveStatus": "ON" | "OFF" | "REPLAY",
//             "profileInfo": {"uid": 1, "nick": "…", "avatar180": "…"},
//             "liveData": {"introduction": "title", "liveId": 7… (number or text)},
//             "stream": {"baseSteamInfoList": [{"sStreamName": "…", "sFlvUrl": "…",
//                          "sFlvUrlSuffix": "flv", "sFlvAntiCode": "…", "sHlsUrl": "…",
//                          "sHlsUrlSuffix": "m3u8", "sHlsAntiCode": "…"}],
//                        "bitRateInfo": [{"sDisplayName": "原画", "iBitRate": 0}, …]}}}
// A status other than 200 whose message says the room does not exist is an
// unknown room; "OFF" and "REPLAY" are offline; every other status is not
// understood. One line per CDN entry, one variant per bit rate (best first,
// "&ratio=N" for a rate above 0).

#include <memory>

#include "linkscout/streams/library.hpp"

namespace plumacast::streams {

std::unique_ptr<Resolver> make_huya_resolver();

}  // namespace plumacast::streams
