/*
 * Turns a pasted room address into the key its platform uses, or into an invalid-address failure,
 * without any request. The public functions share one course: parse splits the address, the host
 * is compared, the path segments or query values are matched against the known forms, and the key
 * must pass a check of its characters and length before it is returned. They keep no state and can
 * be called in any order. Most return a bare id or name, while youtube_page returns a whole page
 * address.
 */
#include "linkscout/streams/room_address.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "linkscout/streams/http.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams::room_address {

namespace {

using Segments = std::vector<std::string>;

// The platform name goes before the fixed words, so invalid("BIGO") ends in "BIGO直播间地址无效".
plumacast::base::Result<std::string> invalid(std::string_view platform = {}) {
  return plumacast::base::fail(std::string(http::kStreamStep) + std::string(platform) +
                               "直播间地址无效");
}

// An http(s) address; its path segments without the empty one a trailing
// slash leaves.
struct Address {
  plumacast::resolve::url::Url url;
  // Lower-cased by parse, so the functions below can compare it with == against lower-case names.
  std::string host;
  Segments segments;
  // The first pair of that name wins, so ?v=a&v=b gives "a". A missing name and an empty value
  // both give "", which only and digits refuse.
  std::string query(std::string_view name) const {
    for (const auto& [n, v] : url.query_pairs()) {
      if (n == name) return v;
    }
    return {};
  }
};

// Every trailing empty segment goes, so /abc and /abc/ count the same; an empty one in the middle
// stays and counts. The bare site leaves no segments at all, so callers must test the size before
// they index.
std::optional<Address> parse(std::string_view text) {
  auto u = plumacast::resolve::url::Url::parse(plumacast::base::text::trim(text));
  if (!u || (u->scheme() != "https" && u->scheme() != "http")) return std::nullopt;
  Address a{*u, plumacast::resolve::text::ascii_lower(u->host_or_empty()), u->path_segments()};
  while (!a.segments.empty() && a.segments.back().empty()) a.segments.pop_back();
  return a;
}

// Only `word` is lower-cased, so entries in `words` must be written in lower case or they never
// match.
bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), plumacast::resolve::text::ascii_lower(word)) !=
         words.end();
}

// True for 1 to `max` bytes of ASCII letters, digits and `allowed_extra`. The ranges are spelled
// out so that the locale has no say and bytes of non-ASCII text fail.
bool only(std::string_view s, std::string_view allowed_extra, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           allowed_extra.find(c) != std::string_view::npos;
  });
}

// Limits the length, not the value: 20 is the digit count of the largest unsigned 64-bit number,
// 18446744073709551615. Ids stay text, so nothing can overflow.
bool digits(std::string_view s, std::size_t max = 20) {
  return !s.empty() && s.size() <= max && s.find_first_not_of("0123456789") == s.npos;
}

bool on(const Address& a, std::string_view domain) {
  return http::host_in(a.host, domain);
}

}  // namespace

plumacast::base::Result<std::string> twitch_channel(std::string_view address) {
  auto a = parse(address);
  if (!a || !on(*a, plumacast::resolve::hosts::kTwitchSiteDomain)) return invalid();
  // Shared by the player and the channel form. Lower-casing gives /Foo and /foo the same key.
  const auto login = [](std::string_view name) -> plumacast::base::Result<std::string> {
    // Logins are 1 to 25 letters, digits and "_".
    if (!only(name, "_", 25)) return invalid();
    return plumacast::resolve::text::ascii_lower(name);
  };
  // The embedded player names its channel in ?channel= and has no path; without that value login
  // gets "" and fails.
  if (a->host == "player.twitch.tv") {
    if (!a->segments.empty()) return invalid();
    return login(a->query("channel"));
  }
  if (a->host != "twitch.tv" && a->host != "www.twitch.tv" && a->host != "m.twitch.tv" &&
      a->host != "go.twitch.tv") {
    return invalid();  // clips.twitch.tv and the service hosts
  }
  if (a->segments.size() != 1) return invalid();  // videos, clips, a channel's pages
  // The site's own pages, which no login can take.
  if (one_of(a->segments[0], {"videos", "clip", "directory", "search", "settings", "downloads",
                              "subscriptions", "inventory", "drops", "wallet", "friends",
                              "messages", "turbo", "prime", "jobs", "p", "store", "following"})) {
    return invalid();
  }
  return login(a->segments[0]);
}

plumacast::base::Result<std::string> douyu_room(std::string_view address) {
  auto a = parse(address);
  if (!a || (a->host != "douyu.com" && a->host != "www.douyu.com" && a->host != "m.douyu.com" &&
             a->host != "douyutv.com" && a->host != "www.douyutv.com")) {
    return invalid();
  }
  // Used on topic pages only: for /123?rid=456 the path counts and the room is 123.
  const std::string rid = a->query("rid");
  if (!a->segments.empty() && a->segments[0] == "topic") {
    // A topic page names its room in ?rid=, or in its own number.
    if (digits(rid)) return rid;
    // /topic/abc?rid=99 gives 99 and /topic/123 gives 123, while /topic/abc alone names no room.
    if (a->segments.size() == 2 && digits(a->segments[1])) return a->segments[1];
    return invalid();
  }
  if (a->segments.size() != 1) return invalid();
  const std::string& room = a->segments[0];
  // These names would pass the letters-and-digits check below, so they have to be refused by name.
  // "topic" is listed although it is handled above, because that test is case-sensitive and /Topic
  // gets as far as this one.
  if (one_of(room, {"member", "directory", "search", "g", "cate", "topic", "t", "gapi", "japi",
                    "lapi", "swf_api", "special", "download", "app", "room", "index"})) {
    return invalid();
  }
  // Ids and aliases are letters and digits only: "abc_def" is no room.
  if (!only(room, "", 32)) return invalid();
  return room;
}

plumacast::base::Result<std::string> douyu_topic(std::string_view address) {
  auto a = parse(address);
  if (!a || (a->host != "douyu.com" && a->host != "www.douyu.com" && a->host != "douyutv.com" &&
             a->host != "www.douyutv.com")) {
    return invalid();
  }
  // No address is accepted both here and by douyu_room, which takes a single segment or a path
  // under /topic. A caller can therefore try one after the other in either order.
  if (a->segments.size() != 2 || a->segments[0] != "t" || !only(a->segments[1], "_-", 64)) {
    return invalid();
  }
  return a->segments[1];
}

plumacast::base::Result<std::string> huya_room(std::string_view address) {
  auto a = parse(address);
  if (!a || (a->host != "huya.com" && a->host != "www.huya.com" && a->host != "m.huya.com")) {
    return invalid();
  }
  if (a->segments.size() != 1) return invalid();  // /video/play/…, /g/…, /l/…
  const std::string& room = a->segments[0];
  // Has to come before the key is accepted: "video" or "search" is made of allowed characters and
  // would otherwise be returned as a room.
  if (one_of(room, {"g", "l", "e", "video", "search", "myfollow", "cache.php", "download",
                    "directory", "index.php"})) {
    return invalid();
  }
  if (!only(room, "_", 64)) return invalid();
  return room;
}

plumacast::base::Result<std::string> youtube_page(std::string_view address) {
  const auto bad = [] {
    return plumacast::base::fail(std::string(http::kStreamStep) + "YouTube直播地址无效");
  };
  auto a = parse(address);
  if (!a) return bad();
  // Results are built on this one host, whatever host was pasted, so every form of a video or
  // channel leads to the same page.
  const std::string site = "https://" + std::string(plumacast::resolve::hosts::kYoutubeWebSite);
  const auto video = [&](std::string_view id) -> plumacast::base::Result<std::string> {
    // Video ids: letters, digits, "-" and "_".
    if (!only(id, "-_", 32) || id.size() < 6) return bad();
    return site + "/watch?v=" + std::string(id);
  };
  // An empty `kind` stands for a legacy name: ("channel", "UCx") gives /channel/UCx/live and ("",
  // "abc") gives /abc/live.
  const auto channel_live = [&](std::string_view kind,
                                std::string_view name) -> plumacast::base::Result<std::string> {
    if (!only(name, "-_.", 100)) return bad();
    return site + (kind.empty() ? "" : "/" + std::string(kind)) + "/" + std::string(name) + "/live";
  };
  const Segments& s = a->segments;
  // Tested before the site domain because the short host has its own path form, with the video id
  // as the only segment.
  if (a->host == plumacast::resolve::hosts::kYoutubeShortLinkHost) {
    if (s.size() != 1) return bad();
    return video(s[0]);
  }
  if (!on(*a, plumacast::resolve::hosts::kYoutubeSiteDomain) || s.empty()) return bad();
  // watch_popup is the watch page in a small window.
  if (s.size() == 1 && (s[0] == "watch" || s[0] == "watch_popup")) return video(a->query("v"));
  if (s.size() == 2 && (s[0] == "live" || s[0] == "v" || s[0] == "embed")) {
    // This embed page names a channel in its query. It has to be caught before the video case,
    // since "live_stream" is itself 11 allowed characters and would pass as a video id.
    if (s[0] == "embed" && s[1] == "live_stream") {
      return channel_live("channel", a->query("channel"));
    }
    return video(s[1]);
  }
  const bool live_tail = s.back() == "live";
  // `head` counts the segments before an optional closing "live", so /@abc and /@abc/live both
  // have 1 and /channel/UCx/live has 2. A lone /live has 0 and fails, as does /@abc/videos, whose
  // 2 segments start with no channel kind.
  const std::size_t head = live_tail ? s.size() - 1 : s.size();
  if (head == 1 && s[0].starts_with('@')) {
    // The name is checked without its "@", which `only` would refuse; a bare "@" leaves "" and
    // fails.
    if (!only(std::string_view(s[0]).substr(1), "-_.", 100)) return bad();
    return site + "/" + s[0] + "/live";
  }
  if (head == 2 && (s[0] == "channel" || s[0] == "c" || s[0] == "user")) {
    return channel_live(s[0], s[1]);
  }
  // A legacy address, /<name>, unless it is one of the site's pages: asked
  // for as given, since a legacy user name is no /c/ custom name.
  if (head == 1 && !one_of(s[0], {"watch",    "results",
                                  "feed",     "t",
                                  "playlist", "shorts",
                                  "about",    "account",
                                  "premium",  "gaming",
                                  "music",    "kids",
                                  "signin",   "logout",
                                  "upload",   "hashtag",
                                  "post",     "redirect",
                                  "channel",  "c",
                                  "user",     "embed",
                                  "live",     "v",
                                  "s",        "howyoutubeworks",
                                  "ads",      "creators",
                                  "new",      "yt",
                                  "sw.js",    "watch_popup"})) {
    // /abc and /abc/live both arrive here and give the /abc/live page.
    return channel_live("", s[0]);
  }
  return bad();
}

plumacast::base::Result<std::string> acfun_author(std::string_view address) {
  auto a = parse(address);
  // The segment count is tested before either segment is read; || stops at the first true test, so
  // a short path is never indexed past its end.
  if (!a || a->host != plumacast::resolve::hosts::kAcfunLiveSite || a->segments.size() != 2 ||
      a->segments[0] != "live" || !digits(a->segments[1])) {
    return invalid("AcFun");
  }
  return a->segments[1];
}

plumacast::base::Result<std::string> bigo_room(std::string_view address) {
  auto a = parse(address);
  if (!a || (a->host != "bigo.tv" && a->host != "www.bigo.tv" && a->host != "m.bigo.tv")) {
    return invalid("BIGO");
  }
  const Segments& s = a->segments;
  // An optional language folder (/ja/, /th/, /zh-tw/) before the room.
  const bool language =
      s.size() == 2 && s[0].size() >= 2 && s[0].size() <= 5 && only(s[0], "-", 5) && !digits(s[0]);
  // /ja/abc passes with "ja" as the language. /123/456 does not, because an all-digit first
  // segment is no language, and so 456 is not taken for the room.
  if (s.size() != 1 && !language) return invalid("BIGO");
  const std::string& room = s.back();
  // Checked on the last segment, so the site's pages are refused below a language folder too:
  // /ja/about fails like /about.
  if (one_of(room, {"live", "games", "game", "category", "search", "about", "help", "download",
                    "user", "show", "explore", "index.html"}) ||
      !only(room, "_.-", 64)) {
    return invalid("BIGO");
  }
  return room;
}

plumacast::base::Result<std::string> tiktok_user(std::string_view address) {
  auto a = parse(address);
  if (!a || (a->host != "tiktok.com" && a->host != "www.tiktok.com" &&
             a->host != plumacast::resolve::hosts::kTikTokMobileSite)) {
    return invalid("TikTok");
  }
  const Segments& s = a->segments;
  // The profile and its live page; /@user/video/<id> and the rest are not rooms.
  if (s.empty() || s.size() > 2 || !s[0].starts_with('@') || (s.size() == 2 && s[1] != "live")) {
    return invalid("TikTok");
  }
  // The test above made sure of the "@", so cutting one character is valid; "@" alone leaves ""
  // and is refused. The view points into `a`, hence the copy into a string on return.
  const std::string_view id = std::string_view(s[0]).substr(1);
  if (!only(id, "_.", 64)) return invalid("TikTok");
  return std::string(id);
}

plumacast::base::Result<std::string> tiktok_share_room(std::string_view address) {
  auto a = parse(address);
  // Null when the address did not parse; the test of `a` comes first in the condition below, so
  // the pointer is not followed then.
  const Segments* s = a ? &a->segments : nullptr;
  if (!a || a->host != plumacast::resolve::hosts::kTikTokMobileSite || s->size() != 3 ||
      (*s)[0] != "share" || (*s)[1] != "live" || !digits((*s)[2], 20)) {
    return invalid("TikTok");
  }
  return (*s)[2];
}

plumacast::base::Result<std::string> douyin_web_rid(std::string_view address) {
  auto a = parse(address);
  // Page names such as "hot_live" consist of allowed characters, so they are refused by name as
  // well as by form.
  if (!a || a->host != plumacast::resolve::hosts::kDouyinLiveSite || a->segments.size() != 1 ||
      one_of(a->segments[0], {"category", "search", "hot_live", "download", "favicon.ico"}) ||
      !only(a->segments[0], "_", 64)) {
    return invalid();
  }
  return a->segments[0];
}

plumacast::base::Result<std::string> kuaishou_principal(std::string_view address) {
  auto a = parse(address);
  // Takes exactly /u/<id>, with an id of up to 64 letters, digits, "_" and "-", returned in the
  // case it was given.
  if (!a || a->host != plumacast::resolve::hosts::kKuaishouLiveSite || a->segments.size() != 2 ||
      a->segments[0] != "u" || !only(a->segments[1], "_-", 64)) {
    return invalid("快手");
  }
  return a->segments[1];
}

plumacast::base::Result<std::string> weibo_live(std::string_view address) {
  auto a = parse(address);
  if (!a || !on(*a, plumacast::resolve::hosts::kWeiboSiteDomain)) return invalid();
  // The room page, or the player page that names the live in ?live_id=.
  std::string last = a->query("live_id");
  // The path is read only when ?live_id= is missing or empty; a value there that turns out invalid
  // fails the address without a second try.
  if (last.empty() && a->segments.size() == 5 && a->segments[0] == "l" &&
      a->segments[1] == "wblive" && a->segments[2] == "p" && a->segments[3] == "show") {
    // The colon may be escaped in a path: "1022%3A123" becomes "1022:123", the form checked below.
    last = plumacast::resolve::url::percent_decode(a->segments[4]);
  }
  // Split at the first colon: "1022:123" gives the prefix "1022" and the digits "123". A second
  // colon lands in the digit part and fails there.
  const auto colon = last.find(':');
  if (colon == std::string::npos || last.substr(0, colon) != "1022" ||
      !digits(last.substr(colon + 1), 32)) {
    return invalid();
  }
  return last;
}

plumacast::base::Result<std::string> zhihu_theater(std::string_view address) {
  auto a = parse(address);
  // The id may hold letters as well as digits, up to 32, but no "_" or "-".
  if (!a || !on(*a, plumacast::resolve::hosts::kZhihuSiteDomain) || a->segments.size() != 2 ||
      a->segments[0] != "theater" || !only(a->segments[1], "", 32)) {
    return invalid();
  }
  return a->segments[1];
}

plumacast::base::Result<std::string> yy_room(std::string_view address) {
  auto a = parse(address);
  if (!a || (a->host != "yy.com" && a->host != "www.yy.com" && a->host != "m.yy.com")) {
    return invalid();
  }
  // /<sid> or /<sid>/<ssid>; channel ids are numbers, the site's pages are not.
  const Segments& s = a->segments;
  // The second id must be a number for the address to count, but it is then dropped: /123/456
  // gives "123", the same key as /123.
  if (s.empty() || s.size() > 2 || !digits(s[0]) || (s.size() == 2 && !digits(s[1]))) {
    return invalid();
  }
  return s[0];
}

plumacast::base::Result<std::string> taobao_live(std::string_view address) {
  auto a = parse(address);
  bool ours = false;
  for (std::string_view d : plumacast::resolve::hosts::kTaobaoCookieDomains)
    ours = ours || (a && on(*a, d));
  // Also covers an address that did not parse, since `ours` can only become true with a parsed
  // one; `a` is used without a test from here on.
  if (!ours) return invalid();
  // liveId, or the id of a live page (an item page's id is a product);
  // both given, they must agree.
  std::string path;
  for (const auto& segment : a->segments) path += "/" + segment;
  // Decides whether a plain ?id= may count as a live. Off the live host, "live" anywhere in the
  // path is enough, in lower case only.
  const bool live_page =
      a->host == plumacast::resolve::hosts::kTaobaoLiveHost || path.find("live") != path.npos;
  std::optional<std::string> id;
  // On a live page ?liveId=5&id=5 gives 5 and ?liveId=5&id=6 fails. On other pages `id` is
  // skipped, so the second address gives 5 there.
  for (const auto& [name, value] : a->url.query_pairs()) {
    if (name != "liveId" && (name != "id" || !live_page)) continue;
    // An id that is empty, not a number or all zeros fails the whole address, even when another
    // parameter holds a good one.
    if (!digits(value, 30) || value.find_first_not_of('0') == std::string::npos) return invalid();
    if (id && *id != value) return invalid();
    id = value;
  }
  if (!id) return invalid();
  return *id;
}

// Serves pasted addresses and, through the Rednote resolver, the address a short link ends on.
plumacast::base::Result<std::string> rednote_room(std::string_view address) {
  auto a = parse(address);
  if (!a || !on(*a, plumacast::resolve::hosts::kRednoteSiteDomain)) return invalid("小红书");
  // /livestream/<room>, or the share form with a dynpath folder before it;
  // notes (/explore/, /discovery/item/) and profiles are no rooms.
  const Segments& s = a->segments;
  // /livestream/dynpathAb1/123 and /livestream/123 both give "123". With the folder but no room
  // after it there are two segments, and the digit check refuses the folder name as a room.
  const bool folder = s.size() == 3 && s[1].starts_with("dynpath") && only(s[1], "_-", 64);
  if ((s.size() != 2 && !folder) || s[0] != "livestream" || !digits(s.back(), 32)) {
    return invalid("小红书");
  }
  return s.back();
}

}  // namespace linkscout::streams::room_address
