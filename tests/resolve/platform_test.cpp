/*
 * Pins down how a pasted address becomes a platform, a link kind, a canonical address and an
 * identity key. Normalising trims the text and adds a missing scheme; the canonical form then
 * drops what does not identify the room, and the identity key lets two spellings of one source
 * compare equal. Most tests are tables of input and expected output, where near misses sit beside
 * accepted forms to mark the edge of each rule. The last two tests apply the stricter address
 * rules of single sites.
 */
#include "plumacast/resolve/platform.hpp"

#include <gtest/gtest.h>

#include "plumacast/model/room.hpp"
#include "plumacast/resolve/rednote.hpp"
#include "plumacast/resolve/site_links.hpp"

namespace plumacast::resolve {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

TEST(Platform, EveryWordOfThePlatformIdRoundTrips) {
  // A platform added to the list must also update this count; the loop then checks that its word
  // maps back to the same id.
  ASSERT_EQ(all_platforms().size(), 19u);
  for (PlatformId id : all_platforms()) {
    EXPECT_EQ(platform_from_word(platform_word(id)), id);
  }
  // Platform words are matched with their letter case, unlike host names.
  EXPECT_FALSE(platform_from_word("Douyin"));
}

// A media extension at the end of the path wins over the platform host, so a .flv on a douyin host
// is "direct". The extension counts only in the path: "file=a.flv" in a query does not, nor does a
// path that is just "ts" without a dot. The rtmp and rtsp schemes are direct whatever the path.
TEST(Platform, DetectsByWholeHostOrDotSuffixOnly) {
  const Pair cases[] = {
      {"https://live.douyin.com/123", "douyin"},
      {"https://www.iesdouyin.com/share/user/x", "douyin"},
      {"https://notdouyin.com/user/x", "unknown"},
      {"https://douyin.com.evil.cn/", "unknown"},
      {"https://live.kuaishou.com/u/x", "kuaishou"},
      {"https://live.bilibili.com/1", "bilibili"},
      {"https://www.bilibili.com/video/1", "unknown"},
      {"https://b23.tv/abc", "bilibili"},
      {"https://channels.weixin.qq.com/x", "wechat"},
      {"https://www.douyu.com/1", "douyu"},
      {"https://www.huya.com/1", "huya"},
      {"https://www.twitch.tv/x", "twitch"},
      {"https://www.tiktok.com/@a/live", "tiktok"},
      {"https://live.acfun.cn/1", "acfun"},
      {"https://www.yy.com/1", "yy"},
      {"https://weibo.com/l/1", "weibo"},
      {"https://m.weibo.cn/1", "weibo"},
      {"https://www.zhihu.com/1", "zhihu"},
      {"https://www.xiaohongshu.com/livestream/1", "rednote"},
      {"https://xhslink.com/a", "rednote"},
      {"https://xhslink.cn/a", "rednote"},
      {"https://tbzb.taobao.com/live?liveId=1", "taobao"},
      {"https://m.tb.cn/h.x", "taobao"},
      {"https://mobile.yangkeduo.com/x", "pinduoduo"},
      {"https://www.pinduoduo.com/x", "pinduoduo"},
      {"https://www.bigo.tv/123", "bigo"},
      {"https://www.youtube.com/watch?v=1", "youtube"},
      {"https://youtu.be/1", "youtube"},
      {"HTTPS://LIVE.DOUYIN.COM/1", "douyin"},
      {"  live.douyin.com/1  ", "douyin"},
      {"https://live.douyin.com/a/stream.flv", "direct"},
      {"https://cdn.example.com/a.FLV?x=1", "direct"},
      {"https://cdn.example.com/play?file=a.flv", "unknown"},
      {"https://cdn.example.com/ts", "unknown"},
      {"RTMP://cdn.example.com/live/x", "direct"},
      {"rtsp://cam.example.com/x", "direct"},
      {"https://cdn.example.com/a.M3U8", "direct"},
      {"douyin://account/?id=abc_123", "douyin"},
      {"douyin://account/?id=a", "unknown"},
      {"", "unknown"},
      {"https://", "unknown"},
  };
  // Each address goes in raw, so this also covers trimming, a missing scheme and upper-case hosts.
  for (const auto& [in, word] : cases) EXPECT_EQ(detect_platform(in), word) << in;
}

TEST(Platform, NormalisesAndNamesPlatforms) {
  // Trimming covers the ideographic space and the no-break space, which often come along with
  // pasted text.
  EXPECT_EQ(normalize_room_url("\u3000 live.douyin.com/1 \u00a0"), "https://live.douyin.com/1");
  // An address that has its own scheme keeps it as written, capitals included.
  EXPECT_EQ(normalize_room_url("RTMP://x/y"), "RTMP://x/y");
  EXPECT_EQ(normalize_room_url(" douyin://account?id=abc "), "douyin://account?id=abc");
  EXPECT_EQ(normalize_room_url(" \t "), "");
  // An account link whose id fails the check is an ordinary address.
  EXPECT_EQ(normalize_room_url("douyin://account/?id=a"), "douyin://account/?id=a");
  // Its id "a" is too short, so the link is neither a stream nor an account link, despite its
  // unusual scheme.
  EXPECT_FALSE(is_direct_stream_url("douyin://account/?id=a"));
  EXPECT_EQ(douyin_url_kind("douyin://account/?id=a"), DouyinUrlKind::other);
  EXPECT_EQ(display_name("douyin"), "抖音");
  EXPECT_EQ(display_name("bilibili"), "哔哩哔哩");
  // A known platform can lack a display name of its own: acfun gets the generic label, as do an
  // upper-case word and an empty one.
  EXPECT_EQ(display_name("acfun"), "直播平台");
  EXPECT_EQ(display_name("BIGO"), "直播平台");
  EXPECT_EQ(display_name(""), "直播平台");
}

// Paths are matched with their letter case, and a profile needs a non-empty id without escapes. A
// room number must end the path, so a trailing slash makes it "other", while a profile path
// accepts one. The share host counts even without a path.
TEST(Platform, DouyinLinkKinds) {
  const std::pair<std::string_view, DouyinUrlKind> cases[] = {
      {"douyin://account/?id=abc_123", DouyinUrlKind::account_link},
      {"https://www.douyin.com/user/MS4wLj", DouyinUrlKind::profile},
      {"https://www.iesdouyin.com/share/user/MS4wLj?x=1", DouyinUrlKind::profile},
      {"https://example.com/user/MS4wLj", DouyinUrlKind::other},
      {"https://www.douyin.com/user/", DouyinUrlKind::other},
      {"https://www.douyin.com/USER/abc", DouyinUrlKind::other},
      {"https://www.douyin.com/user/a%20b", DouyinUrlKind::other},
      {"https://live.douyin.com/123456", DouyinUrlKind::live_room},
      {"https://live.douyin.com/123456/", DouyinUrlKind::other},
      {"https://live.douyin.com/user/abc/", DouyinUrlKind::profile},
      {"https://v.douyin.com/iAbCdEf/", DouyinUrlKind::share_link},
      {"https://v.douyin.com", DouyinUrlKind::share_link},
      {"not a url at all", DouyinUrlKind::other},
  };
  for (const auto& [in, kind] : cases) EXPECT_EQ(douyin_url_kind(in), kind) << in;
  // A profile id may have up to 512 characters; one more turns the link into "other".
  EXPECT_EQ(douyin_url_kind("https://www.douyin.com/user/" + std::string(512, 'a')),
            DouyinUrlKind::profile);
  EXPECT_EQ(douyin_url_kind("https://www.douyin.com/user/" + std::string(513, 'a')),
            DouyinUrlKind::other);
}

// The /u/ path counts only on the live host, while /profile/ is accepted on the www host too.
TEST(Platform, KuaishouLinkKinds) {
  const std::pair<std::string_view, KuaishouUrlKind> cases[] = {
      {"https://live.kuaishou.com/u/abc", KuaishouUrlKind::live_page},
      {"https://live.kuaishou.com/profile/abc", KuaishouUrlKind::profile},
      {"https://www.kuaishou.com/profile/abc", KuaishouUrlKind::profile},
      {"https://www.kuaishou.com/u/abc", KuaishouUrlKind::other},
      {"https://v.kuaishou.com/AbC", KuaishouUrlKind::share_link},
      {"https://notkuaishou.com/profile/abc", KuaishouUrlKind::other},
      {"", KuaishouUrlKind::other},
  };
  for (const auto& [in, kind] : cases) EXPECT_EQ(kuaishou_url_kind(in), kind) << in;
  // An id of 129 characters is too long to make a live page.
  EXPECT_EQ(kuaishou_url_kind("https://live.kuaishou.com/u/" + std::string(129, 'a')),
            KuaishouUrlKind::other);
}

// A link is rewritten only when its kind is recognised. The douyin room number with a trailing
// slash therefore keeps that slash, and a profile id with an escaped slash stays untouched.
// Account links keep the first id, and a label in front of it is dropped, leaving "ab". A rednote
// room keeps its query, while douyin rooms and share links lose theirs. Text that is no address
// merely gets a scheme in front.
TEST(Platform, CanonicalRoomAddresses) {
  const Pair cases[] = {
      {"  live.douyin.com/123456  ", "https://live.douyin.com/123456"},
      {"http://live.douyin.com/123456?enter=1#x", "https://live.douyin.com/123456"},
      {"live.douyin.com/123456/", "https://live.douyin.com/123456/"},
      {"https://www.iesdouyin.com/share/user/MS4w_x?utm=1", "https://www.douyin.com/user/MS4w_x"},
      {"https://m.douyin.com/user/abc#frag", "https://www.douyin.com/user/abc"},
      {"https://www.douyin.com/user/a%2Fb", "https://www.douyin.com/user/a%2Fb"},
      {"https://v.douyin.com/iAbC/?x=1#y", "https://v.douyin.com/iAbC/"},
      {"douyin://account?id=abc_123", "douyin://account/?id=abc_123"},
      {"DOUYIN://account/?id=abc_123&id=zzz", "douyin://account/?id=abc_123"},
      {"douyin://account/?id=%E6%8A%96%E9%9F%B3%E5%8F%B7%3Aab", "douyin://account/?id=ab"},
      {"douyin://Account/?id=abc_123", "douyin://Account/?id=abc_123"},
      {"https://www.kuaishou.com/profile/user_1", "https://live.kuaishou.com/u/user_1"},
      {"https://m.kuaishou.com/profile/user_1?x", "https://live.kuaishou.com/u/user_1"},
      {"https://live.kuaishou.com/u/user_1", "https://live.kuaishou.com/u/user_1"},
      {"http://v.kuaishou.com/AbC?x=1#y", "https://v.kuaishou.com/AbC"},
      {"http://www.xiaohongshu.com/livestream/1?host_id=2#f",
       "https://www.xiaohongshu.com/livestream/1?host_id=2"},
      {"www.bigo.tv/12345#top", "https://www.bigo.tv/12345"},
      {"https://www.tiktok.com/@Some.User?lang=en", "https://www.tiktok.com/@some.user/live"},
      // Without a scheme, TikTok and BIGO links take the same form as with it.
      {"www.tiktok.com/@Some.User", "https://www.tiktok.com/@some.user/live"},
      {" m.tiktok.com/@some.user/live/ ", "https://www.tiktok.com/@some.user/live"},
      // A share link keeps its room, without the app's query.
      {"https://m.tiktok.com/share/live/7400000000000000042/?language=en",
       "https://m.tiktok.com/share/live/7400000000000000042"},
      {"m.tiktok.com/share/live/7400000000000000042",
       "https://m.tiktok.com/share/live/7400000000000000042"},
      {"bigo.tv/12345", "https://bigo.tv/12345"},
      {"", ""},
      {"not a url", "https://not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonical_room_url(in), out) << in;
  for (const auto& [bare, full] : {Pair{"www.tiktok.com/@Ab", "https://www.tiktok.com/@ab/live"},
                                   Pair{"www.bigo.tv/12345", "https://www.bigo.tv/12345"}}) {
    // Both spellings must end in one key, or the same room could be taken for two sources.
    EXPECT_EQ(identity_key_for_source(canonical_room_url(bare)),
              identity_key_for_source(canonical_room_url(full)))
        << bare;
  }
  // One id of 129 characters is enough to stop the rewrite to the live page, so the profile
  // address comes back unchanged.
  const std::string long_id(129, 'a');
  EXPECT_EQ(canonical_room_url("https://www.kuaishou.com/profile/" + long_id),
            "https://www.kuaishou.com/profile/" + long_id);
}

TEST(Platform, DouyinIdsAndLinks) {
  EXPECT_EQ(douyin_live_room_url(" live.douyin.com/123456 "), "https://live.douyin.com/123456");
  // The trailing slash that survives canonicalising is refused here, because this call accepts
  // only an exact room number path.
  EXPECT_EQ(douyin_live_room_url("live.douyin.com/123456/"), std::nullopt);
  EXPECT_EQ(douyin_sec_uid("https://www.iesdouyin.com/share/user/MS4w_x?u=1"), "MS4w_x");
  // A room address has no user id; the answer is an empty string, whereas the room lookup above
  // returns nullopt.
  EXPECT_EQ(douyin_sec_uid("https://live.douyin.com/1"), "");
  EXPECT_EQ(douyin_profile_url("https://www.douyin.com/user/MS4w_x"), "MS4w_x");
  EXPECT_EQ(douyin_profile_url("https://v.douyin.com/abc"), "");
  // A leading label is removed together with its separator and the spaces after it, whether the
  // colon is full-width or the mark is "#".
  EXPECT_EQ(validate_douyin_account_id("抖音号：  abc.123"), "abc.123");
  EXPECT_EQ(validate_douyin_account_id("Douyin# 小明_01"), "小明_01");
  // Without a separator the word is part of the id, so nothing is cut off.
  EXPECT_EQ(validate_douyin_account_id("douyinabc"), "douyinabc");
  // One character is too few and 65 are too many; addresses and ids with inner spaces are refused
  // as well.
  EXPECT_EQ(validate_douyin_account_id("a"), std::nullopt);
  EXPECT_EQ(validate_douyin_account_id(std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(validate_douyin_account_id("http://x"), std::nullopt);
  EXPECT_EQ(validate_douyin_account_id("ab cd"), std::nullopt);
  // The id is trimmed first and then percent-encoded as UTF-8, so the trailing space does not
  // reach the link.
  EXPECT_EQ(douyin_account_link("小明 "), "douyin://account/?id=%E5%B0%8F%E6%98%8E");
  // Only the first id counts: "a" fails the check, and the valid "abc" after it is not tried.
  EXPECT_EQ(douyin_account_link_id("douyin://account/?id=a&id=abc"), std::nullopt);
  EXPECT_EQ(douyin_account_link_id("douyin://account/x/y?id=abc"), "abc");
}

// One live id gives a short key without leading zeros, so 000123 and 123 are the same room. A
// non-default port, or liveId and id together, falls back to the whole page address. Text that
// cannot be parsed is trimmed and kept as a source key.
TEST(Platform, TaobaoSourceKeys) {
  const Pair cases[] = {
      {"https://tbzb.taobao.com/live?liveId=000123", "taobao|live|123"},
      {"http://tbzb.taobao.com/live/?id=000123", "taobao|live|123"},
      {"https://tbzb.taobao.com:8443/live?liveId=123",
       "taobao|page|https://tbzb.taobao.com:8443/live?liveId=123"},
      {"https://tbzb.taobao.com/live?liveId=1&id=2",
       "taobao|page|https://tbzb.taobao.com/live?liveId=1&id=2"},
      {" not parsed ", "taobao|source|not parsed"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(taobao_source_key(in), key) << in;
}

// Account ids are lower-cased beyond ASCII, so "ÀÉ" becomes "àé", whereas the bigo room name keeps
// its capitals. Page addresses lose query, fragment and trailing slashes, but a bare host keeps
// its single "/". Direct streams keep the query here.
TEST(Platform, IdentityKeysOfSources) {
  const Pair cases[] = {
      {"https://www.bigo.tv/sid/1?h=Room_1", "bigo|account|https://www.bigo.tv/Room_1"},
      {"douyin://account/?id=AbC", "douyin|account-id|abc"},
      {"douyin://account/?id=ÀÉ小", "douyin|account-id|àé小"},
      {"https://www.xiaohongshu.com/user/profile/5F3A5F3A5F3A5F3A5F3A5F3A?x=1",
       "rednote|account|5f3a5f3a5f3a5f3a5f3a5f3a"},
      {"https://cdn.example.com/a.flv?token=1", "direct|https://cdn.example.com/a.flv?token=1"},
      {"https://tbzb.taobao.com/live?liveId=007", "taobao|live|7"},
      {"https://www.huya.com/room//?x=1#y", "huya|https://www.huya.com/room"},
      {"https://www.huya.com/room", "huya|https://www.huya.com/room"},
      {"https://www.huya.com", "huya|https://www.huya.com/"},
      {"live.douyin.com/123?x=1", "douyin|https://live.douyin.com/123"},
      {"https://a b", "unknown|https://a b"},
  };
  for (const auto& [in, key] : cases) EXPECT_EQ(identity_key_for_source(in), key) << in;
}

TEST(Platform, IdentityKeysOfResults) {
  struct Result {
    std::string platform, account_id, live_page_url, stream_url;
  };
  model::Room room;
  room.platform = "douyin";
  room.source = "https://live.douyin.com/123";
  // The blank platform falls back to the room's "douyin", and the account id is trimmed to "42".
  Result result{"  ", " 42 ", "https://live.douyin.com/123?x=1", "https://cdn.x/a.flv?t=1"};
  // The keys run from account to page to stream. The page key appears once although the room
  // source and the live page both reduce to it, and the stream key drops its query.
  EXPECT_EQ(identity_keys_for_result(room, result),
            (std::vector<std::string>{"douyin|account|42", "douyin|https://live.douyin.com/123",
                                      "douyin|stream|https://cdn.x/a.flv"}));
  // The room address has changed but the account has not, so the first key is the same as before
  // and the two results can still be matched.
  Result other{"douyin", "42", "", ""};
  room.source = "https://live.douyin.com/999";
  EXPECT_EQ(identity_keys_for_result(room, other).front(), "douyin|account|42");
}

TEST(Platform, ShareLinks) {
  EXPECT_TRUE(is_share_link("https://v.douyin.com/abc/"));
  EXPECT_TRUE(is_share_link("v.kuaishou.com/abc"));
  EXPECT_TRUE(is_share_link("http://xhslink.com/a/b"));
  EXPECT_FALSE(is_share_link("https://live.douyin.com/1"));
  // An explicit non-default port disqualifies a share host.
  EXPECT_FALSE(is_share_link("https://xhslink.com:8443/a"));
}

TEST(Rednote, AddressRules) {
  using rednote::profile_user_id;
  // The id has 24 characters in capitals; accepted forms return it in lower case, so letter case
  // cannot split one account in two.
  const std::string id = "5F3A5F3A5F3A5F3A5F3A5F3A";
  EXPECT_EQ(profile_user_id("https://www.xiaohongshu.com/user/profile/" + id + "/?a=1#b"),
            "5f3a5f3a5f3a5f3a5f3a5f3a");
  // Empty path segments from doubled slashes are skipped.
  EXPECT_EQ(profile_user_id("https://www.xiaohongshu.com//user//profile/" + id),
            "5f3a5f3a5f3a5f3a5f3a5f3a");
  // The rule is strict: https only, no user part, no foreign port. Port 443 passes below because
  // it is the https default.
  EXPECT_EQ(profile_user_id("http://www.xiaohongshu.com/user/profile/" + id), std::nullopt);
  EXPECT_EQ(profile_user_id("https://u@www.xiaohongshu.com/user/profile/" + id), std::nullopt);
  EXPECT_EQ(profile_user_id("https://www.xiaohongshu.com:444/user/profile/" + id), std::nullopt);
  EXPECT_EQ(profile_user_id("https://www.xiaohongshu.com:443/user/profile/" + id),
            "5f3a5f3a5f3a5f3a5f3a5f3a");
  EXPECT_EQ(profile_user_id("https://xhslink.com/user/profile/" + id), std::nullopt);
  EXPECT_EQ(profile_user_id("https://notxiaohongshu.com/user/profile/" + id), std::nullopt);
  // One character more, 25 in all, is refused rather than cut down to a valid id.
  EXPECT_EQ(profile_user_id("https://www.xiaohongshu.com/user/profile/" + id + "0"), std::nullopt);
  EXPECT_TRUE(rednote::live_room_url("https://www.xiaohongshu.com/livestream/1?host_id=2"));
  EXPECT_FALSE(rednote::live_room_url("https://www.xiaohongshu.com/lives/1"));
  // The scheme is required here; a bare host is not completed first.
  EXPECT_FALSE(rednote::is_short_link("xhslink.com/a"));
  EXPECT_EQ(rednote::account_alias_id("xhs#abc"), "abc");
  EXPECT_EQ(rednote::account_alias_id("XHS：abc"), "abc");
  EXPECT_EQ(rednote::account_alias_id("小红书号 : 123"), "123");
  // The label needs a separator: "#" or a colon of either width, with optional spaces around it.
  EXPECT_EQ(rednote::account_alias_id("小红书号123"), std::nullopt);
  EXPECT_EQ(rednote::account_alias_id("小红书：123"), "123");
  // A label with nothing behind it gives an empty id, which callers must tell apart from nullopt,
  // the answer for text that is no alias.
  EXPECT_EQ(rednote::account_alias_id("rednote#"), "");
}

TEST(SiteLinks, BigoAndTikTokRoomLinks) {
  EXPECT_EQ(bigo::room_id_from_url("bigo.tv/Abc_1"), "Abc_1");
  // A leading language segment is skipped, and the room id is taken from the next one.
  EXPECT_EQ(bigo::room_id_from_url("https://m.bigo.tv/zh-CN/abc"), "abc");
  // Repeated h values are accepted when they agree, even behind an escaped ampersand. Two
  // different values are ambiguous and give nothing, and the sid number alone is not used in their
  // place.
  EXPECT_EQ(bigo::room_id_from_url("https://www.bigo.tv/sid/9?h=x&amp;h=x"), "x");
  EXPECT_EQ(bigo::room_id_from_url("https://www.bigo.tv/sid/9?h=x&h=y"), std::nullopt);
  EXPECT_EQ(bigo::room_id_from_url("https://www.bigo.tv/sid/9"), std::nullopt);
  // "Login" has the shape of a room id but is not taken as one.
  EXPECT_EQ(bigo::room_id_from_url("https://www.bigo.tv/Login"), std::nullopt);
  EXPECT_EQ(bigo::room_id_from_url("https://www.bigo.tv:8080/abc"), std::nullopt);
  EXPECT_EQ(bigo::room_id_from_url("https://x.bigo.tv/abc"), std::nullopt);
  // The fragment is dropped and the scheme becomes https; a foreign host yields nullopt instead of
  // the unchanged address.
  EXPECT_EQ(normalize_bigo_room_url("www.bigo.tv/abc#x"), "https://www.bigo.tv/abc");
  EXPECT_EQ(normalize_bigo_room_url("http://www.bigo.tv/abc"), "https://www.bigo.tv/abc");
  EXPECT_EQ(normalize_bigo_room_url("https://example.com/abc"), std::nullopt);
  // The handle is lower-cased and the live address rebuilt on the www host, whichever accepted
  // form came in.
  auto t = tiktok::parse_room_url(" https://m.tiktok.com/@A_b/live/ ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unique_id, "a_b");
  EXPECT_EQ(t->live_url, "https://www.tiktok.com/@a_b/live");
  // A handle made only of dots is refused, as are the vm host and a path that goes on to a video.
  EXPECT_FALSE(tiktok::parse_room_url("https://www.tiktok.com/@../live"));
  EXPECT_FALSE(tiktok::parse_room_url("https://vm.tiktok.com/@a"));
  EXPECT_FALSE(tiktok::parse_room_url("https://www.tiktok.com/@a/video/1"));

  // The share links linkscout reads (m host only, a room id of at most 20
  // digits: a 64-bit number).
  const std::vector<std::pair<std::string, std::string>> shares = {
      {"https://m.tiktok.com/share/live/7209423610325322522/?language=en", "7209423610325322522"},
      {" http://m.tiktok.com/share/live/7209423610325322522 ", "7209423610325322522"},
      {"https://m.tiktok.com/share/live/" + std::string(20, '9'), std::string(20, '9')},
      {"https://m.tiktok.com/share/live/" + std::string(21, '9'), ""},
      {"https://www.tiktok.com/share/live/7209423610325322522", ""},
      {"https://m.tiktok.com/share/live/", ""},
      {"https://m.tiktok.com/share/live/72094x", ""},
      {"https://m.tiktok.com/share/live/1/2", ""},
      {"https://m.tiktok.com:8443/share/live/1", ""},
      {"https://a@m.tiktok.com/share/live/1", ""},
      {"ftp://m.tiktok.com/share/live/1", ""},
  };
  for (const auto& [link, id] : shares) {
    // An empty id in the table stands for a refusal. Every link, valid or not, must also fail as a
    // handle link, so the two parsers never claim the same address.
    EXPECT_EQ(tiktok::share_room_id(link).value_or(""), id) << link;
    EXPECT_FALSE(tiktok::parse_room_url(link)) << link;
  }
  // Builds the same form that the share link parser reads, without a query.
  EXPECT_EQ(tiktok::share_room_url("1"), "https://m.tiktok.com/share/live/1");
}

}  // namespace
}  // namespace plumacast::resolve
