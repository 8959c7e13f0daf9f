#pragma once
// The streaming platforms' public host names, in one place. Every address
// rule of the program names hosts by their role (the Douyin live site, the
// Kuaishou short-link host, ...) and reads the value from here.

#include <array>
#include <span>
#include <string_view>

namespace plumacast::resolve::hosts {

// Platform detection: the platform word and its site domains, in the order
// detection walks them. A host matches a domain when it equals it or ends
// with "." followed by it.
struct PlatformDomains {
  std::string_view word;
  std::span<const std::string_view> domains;
};
std::span<const PlatformDomains> platform_table();
// Whether host is domain or a name below it ("a.b.domain").
bool host_is_or_under(std::string_view host, std::string_view domain);
// Kuaishou's own domain or one of its further ones (host in lower case).
bool is_kuaishou_family_host(std::string_view host);

// Douyin.
inline constexpr std::string_view kDouyinDomain = "douyin.com";
inline constexpr std::string_view kDouyinShareDomain = "iesdouyin.com";
inline constexpr std::string_view kDouyinWebSite = "www.douyin.com";
inline constexpr std::string_view kDouyinLiveSite = "live.douyin.com";
inline constexpr std::string_view kDouyinShortLinkHost = "v.douyin.com";
inline constexpr std::string_view kDouyinAppApiHost = "webcast.amemv.com";

// Kuaishou.
inline constexpr std::string_view kKuaishouDomain = "kuaishou.com";
inline constexpr std::string_view kKuaishouLiveSite = "live.kuaishou.com";
inline constexpr std::string_view kKuaishouShortLinkHost = "v.kuaishou.com";
// The account pages (log-in of the official window).
inline constexpr std::string_view kKuaishouPassportHost = "passport.kuaishou.com";
// Further domains whose pages belong to Kuaishou (share landing pages).
inline constexpr std::array<std::string_view, 2> kKuaishouFurtherDomains = {"gifshow.com",
                                                                            "chenzhongtech.com"};

// Rednote (小红书).
inline constexpr std::string_view kRednoteSiteDomain = "xiaohongshu.com";
inline constexpr std::string_view kRednoteWebSite = "www.xiaohongshu.com";
inline constexpr std::array<std::string_view, 2> kRednoteShortLinkHosts = {"xhslink.com",
                                                                           "xhslink.cn"};

// BIGO Live.
inline constexpr std::string_view kBigoSiteDomain = "bigo.tv";
inline constexpr std::string_view kBigoWebSite = "www.bigo.tv";
inline constexpr std::string_view kBigoMobileSite = "m.bigo.tv";
inline constexpr std::string_view kBigoApiHost = "ta.bigo.tv";

// TikTok.
inline constexpr std::string_view kTikTokSiteDomain = "tiktok.com";
inline constexpr std::string_view kTikTokWebSite = "www.tiktok.com";
inline constexpr std::string_view kTikTokMobileSite = "m.tiktok.com";
inline constexpr std::string_view kTikTokLiveApiHost = "webcast.tiktok.com";

// Taobao Live.
inline constexpr std::string_view kTaobaoLiveHost = "tbzb.taobao.com";
inline constexpr std::string_view kTaobaoApiHost = "h5api.m.taobao.com";
// The domains the user's Taobao cookies may go to.
inline constexpr std::array<std::string_view, 2> kTaobaoCookieDomains = {"taobao.com", "tmall.com"};
inline constexpr std::string_view kTaobaoSiteDomain = "taobao.com";
inline constexpr std::string_view kTmallSiteDomain = "tmall.com";
inline constexpr std::string_view kTaobaoLoginHost = "login.taobao.com";
inline constexpr std::string_view kTmallLoginHost = "login.tmall.com";
// Where Taobao's pages load their request SDK from.
inline constexpr std::string_view kTaobaoStaticHost = "g.alicdn.com";
// The hosts whose pages count as Taobao's own in the official window.
inline constexpr std::array<std::string_view, 11> kTaobaoPageHosts = {
    "taobao.com",         "www.taobao.com",    "www.tmall.com",      "i.taobao.com",
    "my.taobao.com",      kTaobaoLiveHost,     kTaobaoLoginHost,     kTmallLoginHost,
    "login.m.taobao.com", "login.m.tmall.com", "passport.taobao.com"};

// AcFun.
inline constexpr std::string_view kAcfunSiteDomain = "acfun.cn";
inline constexpr std::string_view kAcfunLiveSite = "live.acfun.cn";
inline constexpr std::string_view kAcfunVisitorHost = "id.app.acfun.cn";
inline constexpr std::string_view kAcfunLiveApiHost = "api.kuaishouzt.com";

// YouTube.
inline constexpr std::string_view kYoutubeSiteDomain = "youtube.com";
inline constexpr std::string_view kYoutubeWebSite = "www.youtube.com";
inline constexpr std::string_view kYoutubeShortLinkHost = "youtu.be";

// Huya (虎牙).
inline constexpr std::string_view kHuyaSiteDomain = "huya.com";
inline constexpr std::string_view kHuyaWebSite = "www.huya.com";

// Douyu (斗鱼).
inline constexpr std::string_view kDouyuSiteDomain = "douyu.com";
inline constexpr std::string_view kDouyuWebSite = "www.douyu.com";

// YY.
inline constexpr std::string_view kYySiteDomain = "yy.com";
inline constexpr std::string_view kYyWebSite = "www.yy.com";
inline constexpr std::string_view kYyStreamHost = "stream-manager.yy.com";

// Twitch.
inline constexpr std::string_view kTwitchSiteDomain = "twitch.tv";
inline constexpr std::string_view kTwitchWebSite = "www.twitch.tv";
inline constexpr std::string_view kTwitchGqlHost = "gql.twitch.tv";
inline constexpr std::string_view kTwitchPlaylistHost = "usher.ttvnw.net";

// Weibo (微博).
inline constexpr std::string_view kWeiboSiteDomain = "weibo.com";
inline constexpr std::string_view kWeiboWebSite = "weibo.com";
inline constexpr std::string_view kWeiboPassportHost = "passport.weibo.com";

// Zhihu (知乎).
inline constexpr std::string_view kZhihuSiteDomain = "zhihu.com";
inline constexpr std::string_view kZhihuWebSite = "www.zhihu.com";
inline constexpr std::string_view kZhihuApiHost = "api.zhihu.com";

// WeChat Channels: the only hosts a watched live stream may come from, the
// owner's video domain and two live-play domains of its delivery network.
// A host matches a domain when it equals it or ends with "." and it.
inline constexpr std::array<std::string_view, 3> kWechatMediaDomains = {
    "video.qq.com", "liveplay.myqcloud.com", "livepull.myqcloud.com"};

// Group-bot webhooks: WeCom, DingTalk, Feishu and Lark.
inline constexpr std::string_view kWecomBotHost = "qyapi.weixin.qq.com";
inline constexpr std::string_view kDingtalkBotHost = "oapi.dingtalk.com";
inline constexpr std::string_view kFeishuBotHost = "open.feishu.cn";
inline constexpr std::string_view kLarkBotHost = "open.larksuite.com";

}  // namespace plumacast::resolve::hosts
