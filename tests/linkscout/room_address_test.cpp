// Every public address form of a room gives the same room key; the
// platforms' other pages are refused with the module's own text.

#include <gtest/gtest.h>

#include <functional>

#include "linkscout/streams/room_address.hpp"

namespace linkscout::room_address {
namespace {

using Reader = std::function<plumacast::base::Result<std::string>(std::string_view)>;

// Feeds tables of addresses straight to the room address readers and compares the key or the
// refusal text. Each test passes a reader, its rows and the platform's refusal wording to one
// shared checker, which treats an empty key as "must be refused". Nothing is fetched, so a row can
// expect only what the address itself tells. Where a platform has two kinds of room address, two
// readers share the work and a row refused by one may be accepted by the other.
struct Form {
  std::string address;
  std::string key;  // "" for a page that is no room
};

// Uses expectations that do not stop the test, so one bad row leaves the rest of the table
// checked, and prints the address to tell which row failed. The refusal is compared whole, with
// the common prefix put before the platform's wording.
void check(const Reader& read, const std::vector<Form>& forms, const std::string& refusal) {
  for (const auto& f : forms) {
    auto key = read(f.address);
    if (f.key.empty()) {
      EXPECT_FALSE(key) << f.address << " gave " << key.value_or("");
      // A result that holds a key has no error to read, so the text is compared only after a real
      // refusal.
      if (!key) {
        EXPECT_EQ(key.error().message, "直播源解析失败：" + refusal) << f.address;
      }
    } else {
      // On a refusal the error text in angle brackets takes the key's place, so the mismatch shows
      // why the reader refused. The argument is built even when a key is there, which is why the
      // inner choice avoids touching the error in that case.
      EXPECT_EQ(key.value_or("<" + (key ? std::string() : key.error().message) + ">"), f.key)
          << f.address;
    }
  }
}

// Here this is the refusal wording, not a room. Some platforms put their name before it, as in
// "BIGO" + kRoom.
const std::string kRoom = "直播间地址无效";

// The key is lower-cased, so CHANNELNAME and channelname are one room. A trailing slash or an
// empty query changes nothing, but a further path segment such as /videos makes the address a
// different page.
TEST(RoomAddress, Twitch) {
  // The player host has no channel in its path; the name comes from the channel parameter wherever
  // it stands in the query, and a player address with only a video is refused. The last row begins
  // with the platform's host name but belongs to another domain, so a test on the start of the
  // host would wrongly accept it.
  check(linkscout::streams::room_address::twitch_channel,
        {{"https://www.twitch.tv/CHANNELNAME", "channelname"},
         {"https://www.twitch.tv/channelname?", "channelname"},
         {"https://www.twitch.tv/channelname/", "channelname"},
         {"https://www.twitch.tv/channelname/?", "channelname"},
         {"http://twitch.tv/channelname", "channelname"},
         {"https://m.twitch.tv/channelname", "channelname"},
         {"https://go.twitch.tv/channelname", "channelname"},
         {"https://player.twitch.tv/?parent=twitch.tv&channel=ChannelName", "channelname"},
         {"https://www.twitch.tv", ""},
         {"https://www.twitch.tv/", ""},
         {"https://www.twitch.tv/videos/", ""},
         {"https://www.twitch.tv/videos/1963401646", ""},
         {"https://www.twitch.tv/dota2ti/v/1963401646", ""},
         {"https://www.twitch.tv/dota2ti/video/", ""},
         {"https://www.twitch.tv/clip/", ""},
         {"https://www.twitch.tv/clip/GoodEndearingPassionfruitPMSTwin-QfRLYDPKlscgqt-4", ""},
         {"https://www.twitch.tv/lirik/clip/", ""},
         {"https://clips.twitch.tv/GoodEndearing", ""},
         {"https://clips.twitch.tv/", ""},
         {"https://www.twitch.tv/directory", ""},
         {"https://www.twitch.tv/channelname/videos", ""},
         {"https://player.twitch.tv/", ""},
         {"https://player.twitch.tv/?", ""},
         {"https://player.twitch.tv/?parent=twitch.tv&video=1963401646", ""},
         {"https://www.twitch.tv/bad%22name", ""},
         {"https://twitch.tv.example.com/channelname", ""}},
        kRoom);
}

// Two readers divide the topic addresses. douyu_room takes a topic whose address holds the number,
// either as the last segment or as rid, while a /t/ page goes to douyu_topic, which returns the
// topic's name. That is why /t/lpl is refused in the first table and accepted in the second.
TEST(RoomAddress, Douyu) {
  // A room may be a number or a name of letters, but names with an underscore are refused. A topic
  // name may hold a hyphen and keeps its case, as KPL-2026 does, and nothing may follow it in the
  // path.
  check(linkscout::streams::room_address::douyu_room,
        {{"https://www.douyu.com/288016", "288016"},
         {"http://www.douyu.com/999", "999"},
         {"https://www.douyu.com/288016?dyshid=0-abc", "288016"},
         {"https://m.douyu.com/288016", "288016"},
         {"https://www.douyu.com/topic/12345", "12345"},
         {"https://www.douyu.com/topic/ydxc?rid=6560603", "6560603"},
         {"https://www.douyu.com/pigff", "pigff"},
         {"http://www.douyutv.com/85982", "85982"},
         {"https://www.douyu.com/", ""},
         {"https://www.douyu.com/member/cp", ""},
         {"https://www.douyu.com/abc_def", ""},
         {"https://www.douyu.com/directory/all", ""},
         {"https://www.douyu.com/g_LOL", ""},
         {"https://www.douyu.com/topic/ydxc", ""},
         {"https://www.douyu.com/t/lpl", ""},
         {"https://v.douyu.com/show/mPyq7oVNe5Yv1gLY", ""}},
        kRoom);
  // A topic page holds a room that only the page names.
  check(linkscout::streams::room_address::douyu_topic,
        {{"https://www.douyu.com/t/lpl", "lpl"},
         {"http://www.douyutv.com/t/KPL-2026", "KPL-2026"},
         {"https://www.douyu.com/t/", ""},
         {"https://www.douyu.com/t/lpl/extra", ""},
         {"https://www.douyu.com/lpl", ""},
         {"https://www.douyu.com/t/bad%22name", ""},
         {"https://v.douyu.com/t/lpl", ""}},
        kRoom);
}

// A room name and a site page can look alike: xiaoyugame is a room, while l and myfollow are
// refused although they too are single segments of plain letters. The form of the path alone
// therefore cannot decide.
TEST(RoomAddress, Huya) {
  check(linkscout::streams::room_address::huya_room,
        {{"https://www.huya.com/572329", "572329"},
         {"https://www.huya.com/xiaoyugame", "xiaoyugame"},
         {"https://m.huya.com/572329", "572329"},
         {"https://huya.com/572329/", "572329"},
         {"https://www.huya.com", ""},
         {"https://www.huya.com/video/play/1002412640.html", ""},
         {"https://www.huya.com/g/lol", ""},
         {"https://www.huya.com/l", ""},
         {"https://www.huya.com/myfollow", ""}},
        kRoom);
}

// This reader returns a whole page address instead of a bare key. Every form that names a video
// becomes the same watch page, and every form that names a channel becomes that channel's page
// ending in /live.
TEST(RoomAddress, Youtube) {
  // The hyphens in this id matter: a reader that took only letters and digits would cut or refuse
  // it.
  const std::string watch = "https://www.youtube.com/watch?v=aqz-KE-bpKQ";
  // An address that already ends in /live comes back unchanged, without a second suffix. The word
  // live_stream has eleven characters, as many as the video id above, so under /embed/ it must be
  // told from an id: with a channel parameter it gives the channel's page, without one it is
  // refused. The short host takes a video id only, so the /c/ form that works on the main host
  // fails there.
  check(
      linkscout::streams::room_address::youtube_page,
      {{"https://www.youtube.com/watch?foo=bar&v=aqz-KE-bpKQ&asdf=1234", watch},
       {"https://m.youtube.com/watch?v=aqz-KE-bpKQ", watch},
       {"https://youtu.be/aqz-KE-bpKQ", watch},
       {"https://www.youtube.com/live/aqz-KE-bpKQ?si=x", watch},
       {"https://www.youtube.com/v/aqz-KE-bpKQ", watch},
       {"https://www.youtube.com/embed/aqz-KE-bpKQ", watch},
       {"https://www.youtube.com/@Handle", "https://www.youtube.com/@Handle/live"},
       {"https://www.youtube.com/@Handle/live", "https://www.youtube.com/@Handle/live"},
       {"https://www.youtube.com/channel/UC4R8DWoMoI7CAwX8_LjQHig",
        "https://www.youtube.com/channel/UC4R8DWoMoI7CAwX8_LjQHig/live"},
       {"https://www.youtube.com/channel/UC4R8DWoMoI7CAwX8_LjQHig/live",
        "https://www.youtube.com/channel/UC4R8DWoMoI7CAwX8_LjQHig/live"},
       {"https://www.youtube.com/embed/live_stream?channel=UC4R8DWoMoI7CAwX8_LjQHig",
        "https://www.youtube.com/channel/UC4R8DWoMoI7CAwX8_LjQHig/live"},
       {"https://www.youtube.com/c/CHANNELNAME", "https://www.youtube.com/c/CHANNELNAME/live"},
       {"https://www.youtube.com/c/CHANNELNAME/live", "https://www.youtube.com/c/CHANNELNAME/live"},
       {"https://www.youtube.com/watch_popup?v=aqz-KE-bpKQ", watch},
       {"https://www.youtube.com/watch_popup", ""},
       // A legacy name as given: it may be a user name, which /c/ does not find.
       {"https://www.youtube.com/CHANNELNAME", "https://www.youtube.com/CHANNELNAME/live"},
       {"https://www.youtube.com/TheYoungTurks/live", "https://www.youtube.com/TheYoungTurks/live"},
       {"https://www.youtube.com/user/CHANNELNAME",
        "https://www.youtube.com/user/CHANNELNAME/live"},
       {"https://www.youtube.com/user/CHANNELNAME/live",
        "https://www.youtube.com/user/CHANNELNAME/live"},
       {"https://accounts.google.com/", ""},
       {"https://www.youtube.com", ""},
       {"https://www.youtube.com/", ""},
       {"https://www.youtube.com/feed/guide_builder", ""},
       {"https://www.youtube.com/t/terms", ""},
       {"https://www.youtube.com/results?search_query=live", ""},
       {"https://www.youtube.com/playlist?list=PL1", ""},
       {"https://www.youtube.com/embed/live_stream", ""},
       {"https://youtu.be", ""},
       {"https://youtu.be/", ""},
       {"https://youtu.be/c/CHANNELNAME", ""},
       {"https://youtu.be/c/CHANNELNAME/live", ""}},
      "YouTube直播地址无效");
}

// A language segment such as ja or th may stand before the room and is skipped. In /123/456 the
// first segment is no language, so the address is refused instead of yielding 456.
TEST(RoomAddress, Bigo) {
  // The key keeps its case here, as Tarlerm1304 shows, unlike a Twitch channel. The words games
  // and category are site pages and must not be read as rooms.
  check(linkscout::streams::room_address::bigo_room,
        {{"https://www.bigo.tv/221338632", "221338632"},
         {"https://www.bigo.tv/ja/221338632", "221338632"},
         {"https://www.bigo.tv/th/Tarlerm1304", "Tarlerm1304"},
         {"https://bigo.tv/115976881", "115976881"},
         {"https://www.bigo.tv/", ""},
         {"https://www.bigo.tv/games", ""},
         {"https://www.bigo.tv/ja/category/1", ""},
         {"https://www.bigo.tv/123/456", ""}},
        "BIGO" + kRoom);
}

// The streamer is the segment after the @ sign, with or without /live behind it, and may hold
// dots, digits and underscores. A video under the same @ name is refused, since it is not the live
// room.
TEST(RoomAddress, TikTok) {
  // Share links are refused by this first reader and read by the second, which accepts them on the
  // mobile host only and needs a key made wholly of digits. Its length rows sit on both sides of
  // the limit: twenty nines pass, twenty-one fail.
  check(linkscout::streams::room_address::tiktok_user,
        {{"https://www.tiktok.com/@weathernewslive/live", "weathernewslive"},
         {"https://www.tiktok.com/@iris04201/live?lang=en", "iris04201"},
         {"https://www.tiktok.com/@user.name_1", "user.name_1"},
         {"https://m.tiktok.com/@user/live", "user"},
         {"https://www.tiktok.com", ""},
         {"https://www.tiktok.com/@VIDEO/video/0123456789", ""},
         {"https://www.tiktok.com/live", ""},
         {"https://www.tiktok.com/tag/live", ""},
         {"https://m.tiktok.com/share/live/7209423610325322522/?language=en", ""}},
        "TikTok" + kRoom);
  // A share link names the room, not its streamer.
  check(
      linkscout::streams::room_address::tiktok_share_room,
      {{"https://m.tiktok.com/share/live/7209423610325322522/?language=en", "7209423610325322522"},
       {"http://m.tiktok.com/share/live/7209423610325322522", "7209423610325322522"},
       {"https://www.tiktok.com/share/live/7209423610325322522", ""},
       {"https://m.tiktok.com/share/live/", ""},
       {"https://m.tiktok.com/share/live/72094x", ""},
       // A room id is a 64-bit number, as the program reads it.
       {"https://m.tiktok.com/share/live/99999999999999999999", "99999999999999999999"},
       {"https://m.tiktok.com/share/live/999999999999999999999", ""},
       {"https://m.tiktok.com/share/video/7209423610325322522", ""},
       {"https://m.tiktok.com/@user/live", ""}},
      "TikTok" + kRoom);
}

// The key need not be a number: ROOM_ID passes with its case and underscore. Only the live host
// counts, so a video on the main site is refused even though its path ends in digits.
TEST(RoomAddress, Douyin) {
  check(linkscout::streams::room_address::douyin_web_rid,
        {{"https://live.douyin.com/123456789", "123456789"},
         {"https://live.douyin.com/123456789?enter_from_merge=web_search", "123456789"},
         {"https://live.douyin.com/ROOM_ID/", "ROOM_ID"},
         {"https://live.douyin.com", ""},
         {"https://live.douyin.com/category/1_2", ""},
         {"https://www.douyin.com/video/123", ""}},
        kRoom);
}

TEST(RoomAddress, AcfunKuaishouWeiboZhihuYyTaobao) {
  // The author's number must follow /live/; the bare /live page has none and is refused.
  check(linkscout::streams::room_address::acfun_author,
        {{"https://live.acfun.cn/live/23682490", "23682490"},
         {"https://live.acfun.cn/live/23682490?from=share", "23682490"},
         {"https://live.acfun.cn/live", ""},
         {"https://www.acfun.cn/v/ac12345", ""},
         {"https://live.acfun.cn/settings/help", ""}},
        "AcFun" + kRoom);
  // The id mixes digits and letters and is read from the segment after /u/, so /u alone fails.
  check(linkscout::streams::room_address::kuaishou_principal,
        {{"https://live.kuaishou.com/u/3xabc", "3xabc"},
         {"https://live.kuaishou.com/u/3xabc?from=share", "3xabc"},
         {"https://live.kuaishou.com/u", ""},
         {"https://live.kuaishou.com/cate/my", ""},
         {"https://www.kuaishou.com/short-video/3x", ""}},
        "快手" + kRoom);
  // The id is decoded before it is judged, so %3A and a plain colon give the same key. It comes
  // from the path or from live_id, and its part before the colon must fit: 1022 passes, 1034 is
  // refused.
  check(linkscout::streams::room_address::weibo_live,
        {{"https://weibo.com/l/wblive/p/show/1022:2321324996789", "1022:2321324996789"},
         {"https://weibo.com/l/wblive/p/show/1022%3A2321324996789", "1022:2321324996789"},
         {"https://weibo.com/l/!/2/wblive/room/show_pc_live.html?live_id=1022:23213", "1022:23213"},
         {"https://weibo.com/u/123", ""},
         {"https://weibo.com/1234567/AbCdEf", ""},
         {"https://weibo.com/l/wblive/p/show/1034:123", ""}},
        kRoom);
  // Other sections of the site also end in a number, so the theater segment is what marks a room.
  check(linkscout::streams::room_address::zhihu_theater,
        {{"https://www.zhihu.com/theater/114514", "114514"},
         {"https://www.zhihu.com/theater/114514?utm=x", "114514"},
         {"https://www.zhihu.com/zvideo/1342930761977176064", ""},
         {"https://www.zhihu.com/question/1", ""},
         {"https://www.zhihu.com/theater", ""}},
        kRoom);
  // The room is the first segment; the second row repeats the number after it and still gives one
  // key. A leading letter segment, as in /u/123, is refused instead of skipped.
  check(linkscout::streams::room_address::yy_room,
        {{"https://www.yy.com/22490906", "22490906"},
         {"https://www.yy.com/22490906/22490906", "22490906"},
         {"https://www.yy.com/22490906/?tempId=1", "22490906"},
         {"https://www.yy.com/u/123", ""},
         {"https://www.yy.com/x/abc", ""},
         {"https://www.yy.com/", ""}},
        kRoom);
  // The number may come as id, as liveId or as both, but two differing values, 12 and 13, leave no
  // way to choose and are refused. A value of zeros is no room. The shop item row carries id=12 as
  // well, so the host and page have to be checked before the parameter is used.
  check(linkscout::streams::room_address::taobao_live,
        {{"https://tbzb.taobao.com/live?liveId=12", "12"},
         {"https://tbzb.taobao.com/live?id=12&liveId=12", "12"},
         {"https://huodong.m.taobao.com/act/talent/live.html?id=12", "12"},
         {"https://tbzb.taobao.com/live?liveId=12&id=13", ""},
         {"https://tbzb.taobao.com/live?liveId=000", ""},
         {"https://item.taobao.com/item.htm?id=12", ""},
         {"https://tbzb.taobao.com/live", ""}},
        kRoom);
}

// The room id has to be the last path segment. A dynpath segment may stand before it, but a
// dynpath with no id behind it is refused, and so is a page below the room such as /goods.
TEST(RoomAddress, Rednote) {
  // A short link holds no room id in its text and is refused here; it takes a request to learn
  // where it leads. The last row puts the platform's name at the start of a foreign host.
  check(
      linkscout::streams::room_address::rednote_room,
      {{"https://www.xiaohongshu.com/livestream/569800000000000001", "569800000000000001"},
       {"https://www.xiaohongshu.com/livestream/569800000000000001/?xsec=1", "569800000000000001"},
       {"https://www.xiaohongshu.com/livestream/dynpathT8ZsIhr8/569800000000000001"
        "?timestamp=1&share_source=&source=share_out_of_app&host_id=5f0000000000000000000001",
        "569800000000000001"},
       {"https://xiaohongshu.com/livestream/569800000000000001", "569800000000000001"},
       {"https://www.xiaohongshu.com/livestream", ""},
       {"https://www.xiaohongshu.com/livestream/dynpathT8ZsIhr8", ""},
       {"https://www.xiaohongshu.com/livestream/569800000000000001/goods", ""},
       {"https://www.xiaohongshu.com/explore/6411cf99000000001300b6d9", ""},
       {"https://www.xiaohongshu.com/discovery/item/674051740000000007027a15", ""},
       {"https://www.xiaohongshu.com/user/profile/5f0000000000000000000001", ""},
       {"https://xhslink.com/a/Deer1", ""},
       {"https://xiaohongshu.com.example/livestream/569800000000000001", ""}},
      "小红书" + kRoom);
}

}  // namespace
}  // namespace linkscout::room_address
