#pragma once
// The room key of every public address form users paste for a room, the
// same key from each form, and the module's "地址无效" failure for the
// platform's other pages (videos, clips, categories, profiles that are no
// room, the site's own pages).
//
// Address forms, from the URL tables of public stream-extraction projects
// (the forms their tests list as a live room and as no room):
//   Twitch   streamlink tests/plugins/test_twitch.py, plugins/twitch.py;
//            yt-dlp extractor/twitch.py (www, m and go hosts)
//   Douyu    streamlink tests/plugins/test_douyu.py; yt-dlp extractor/douyutv.py
//            (topic pages with ?rid=, aliases, /t/<topic> pages)
//   Huya     streamlink tests/plugins/test_huya.py; yt-dlp extractor/huya.py
//            (m. host, /video/play/ is a recording)
//   YouTube  streamlink tests/plugins/test_youtube.py
//   BIGO     yt-dlp extractor/bigo.py (language prefix, bare bigo.tv)
//   TikTok   streamlink tests/plugins/test_tiktok.py; yt-dlp extractor/tiktok.py
//            (/@user profile and /@user/live; /@user/video/<id> is a video;
//            m.tiktok.com/share/live/<room id>)
//   Douyin   streamlink tests/plugins/test_douyin.py
// AcFun, YY, Weibo, Zhihu, Kuaishou and Taobao: the room pages of the sites
// themselves (live.acfun.cn/live/<id>, www.yy.com/<sid>[/<ssid>],
// weibo.com/l/wblive/p/show/1022:<id>, www.zhihu.com/theater/<id>,
// live.kuaishou.com/u/<id>, tbzb.taobao.com/live?liveId=<id>).
// Rednote: the site's live pages, www.xiaohongshu.com/livestream/<room>
// and its share form /livestream/dynpath…/<room>; yt-dlp
// extractor/xiaohongshu.py for the note pages that are no room
// (/explore/<id>, /discovery/item/<id>).

#include <string>
#include <string_view>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams::room_address {

// The channel login, lower-cased.
plumacast::base::Result<std::string> twitch_channel(std::string_view address);
// The room id or the room's own alias.
plumacast::base::Result<std::string> douyu_room(std::string_view address);
// The topic of a www.douyu.com/t/<topic> page, which holds one room.
plumacast::base::Result<std::string> douyu_topic(std::string_view address);
plumacast::base::Result<std::string> huya_room(std::string_view address);
// The page to read on www.youtube.com: "/watch?v=<id>" for a video, or a
// channel's "/live" page.
plumacast::base::Result<std::string> youtube_page(std::string_view address);
plumacast::base::Result<std::string> acfun_author(std::string_view address);
plumacast::base::Result<std::string> bigo_room(std::string_view address);
// The unique id without its "@".
plumacast::base::Result<std::string> tiktok_user(std::string_view address);
// The room id (1 to 20 digits, a 64-bit number) of an
// m.tiktok.com/share/live/<room id> link.
plumacast::base::Result<std::string> tiktok_share_room(std::string_view address);
plumacast::base::Result<std::string> douyin_web_rid(std::string_view address);
plumacast::base::Result<std::string> kuaishou_principal(std::string_view address);
// "1022:<digits>".
plumacast::base::Result<std::string> weibo_live(std::string_view address);
plumacast::base::Result<std::string> zhihu_theater(std::string_view address);
// The top channel id.
plumacast::base::Result<std::string> yy_room(std::string_view address);
plumacast::base::Result<std::string> taobao_live(std::string_view address);
// The room of a live page (short links are followed by the module).
plumacast::base::Result<std::string> rednote_room(std::string_view address);

}  // namespace linkscout::streams::room_address
