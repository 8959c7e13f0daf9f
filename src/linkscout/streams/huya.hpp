#pragma once
// Huya rooms: https://www.huya.com/<room> and the other forms that
// room_address::huya_room reads.
//
// Web fetch: GET https://www.huya.com/<room>, the live page, as streamlink
// src/streamlink/plugins/huya.py (at commit
// 5376d2e8851bd523e390a2141360afddccb5adba) and yt-dlp
// yt_dlp/extractor/huya.py (HuyaLiveIE, at commit
// 81ecd58b1394793e6da9998cc19fdb45657f1685) read it. Its script "var hyPlayerConfig = {…}" (JavaScript,
// not JSON) holds the room under `stream:`, either a JSON object or that
// JSON as a base64 text:
//   {"data": [{"gameLiveInfo": {"liveId": "…", "nick": "…", "roomName": "title",
//                               "introduction": "…", "uid": 1, "avatar180": "…"},
//              "gameStreamInfoList": [{"sCdnType": "AL", "sStreamName": "…",
//                  "sFlvUrl": "https://…/src", "sFlvUrlSuffix": "flv",
//                  "sFlvAntiCode": "wsTime=…&amp;fm=…&amp;ctype=…&amp;fs=…"}, …]}],
//    "vMultiStreamInfo": [{"sDisplayName": "蓝光8M", "iBitRate": 8000}, …]}
// The config without a stream, or a stream without lines, is an offline
// room (both projects then give no stream); a page without the config is
// not understood (or a security check when it names a captcha). The
// streamer's uid and avatar180 are read when present; neither project reads
// them.
//
// Each line is <sFlvUrl>/<sStreamName>.<sFlvUrlSuffix> with the signed query
// of huya_anticode.hpp: one variant per vMultiStreamInfo entry (the source,
// iBitRate 0, first, then by bit rate), one line per CDN entry in the page's
// order. FLV only: neither project builds the HLS lines, and the CDN refuses
// a line without its wsSecret. Both projects play the lines with Origin and
// Referer https://www.huya.com (streamlink's session headers, yt-dlp's
// http_headers), as plumacast's recordings of Huya do.

#include <memory>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams {

std::unique_ptr<Resolver> make_huya_resolver();

}  // namespace linkscout::streams
