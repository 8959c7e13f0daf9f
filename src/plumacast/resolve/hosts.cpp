/*
 * Ties each platform word to its site domains and decides whether a host belongs to a domain. The
 * table and the arrays behind its spans are constants with static storage, so the span handed out
 * stays valid for the whole run. The Kuaishou family test applies the same suffix rule to the main
 * domain and then the further ones.
 */
#include "plumacast/resolve/hosts.hpp"

namespace plumacast::resolve::hosts {

namespace {
constexpr std::string_view kDouyin[] = {kDouyinDomain, kDouyinShareDomain};
constexpr std::string_view kKuaishou[] = {kKuaishouDomain};
// Only the live site: other pages of the main Bilibili site are no rooms.
constexpr std::string_view kBilibili[] = {"live.bilibili.com", "b23.tv"};
// The second domain covers the first by the suffix rule.
constexpr std::string_view kWechat[] = {"channels.weixin.qq.com", "weixin.qq.com"};
constexpr std::string_view kDouyu[] = {"douyu.com"};
constexpr std::string_view kHuya[] = {"huya.com"};
constexpr std::string_view kTwitch[] = {"twitch.tv"};
constexpr std::string_view kTikTok[] = {kTikTokSiteDomain};
constexpr std::string_view kAcfun[] = {"acfun.cn"};
constexpr std::string_view kYy[] = {"yy.com"};
constexpr std::string_view kWeibo[] = {"weibo.com", "weibo.cn"};
constexpr std::string_view kZhihu[] = {"zhihu.com"};
constexpr std::string_view kRednote[] = {kRednoteSiteDomain, kRednoteShortLinkHosts[0],
                                         kRednoteShortLinkHosts[1]};
constexpr std::string_view kTaobao[] = {"taobao.com", "m.tb.cn"};
constexpr std::string_view kPinduoduo[] = {"pinduoduo.com", "yangkeduo.com"};
constexpr std::string_view kBigo[] = {kBigoSiteDomain};
constexpr std::string_view kYoutube[] = {"youtube.com", "youtu.be"};

// No domain lies at or under one of another row, so a host matches one word at most; a new row
// that overlaps would make the order matter.
constexpr PlatformDomains kTable[] = {
    {"douyin", kDouyin},   {"kuaishou", kKuaishou}, {"bilibili", kBilibili},
    {"wechat", kWechat},   {"douyu", kDouyu},       {"huya", kHuya},
    {"twitch", kTwitch},   {"tiktok", kTikTok},     {"acfun", kAcfun},
    {"yy", kYy},           {"weibo", kWeibo},       {"zhihu", kZhihu},
    {"rednote", kRednote}, {"taobao", kTaobao},     {"pinduoduo", kPinduoduo},
    {"bigo", kBigo},       {"youtube", kYoutube},
};
}  // namespace

std::span<const PlatformDomains> platform_table() {
  return kTable;
}

// The comparison is case-sensitive. The dot keeps out look-alikes: for "huya.com", "live.huya.com"
// has "." at index 4 and matches, while "nothuya.com" has "t" at index 2 and does not.
bool host_is_or_under(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool is_kuaishou_family_host(std::string_view host) {
  if (host_is_or_under(host, kKuaishouDomain)) return true;
  for (auto d : kKuaishouFurtherDomains) {
    if (host_is_or_under(host, d)) return true;
  }
  return false;
}

}  // namespace plumacast::resolve::hosts
