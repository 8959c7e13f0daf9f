/*
 * Turns the text a user enters for a room into a platform word, a link kind, one canonical address
 * and the keys by which two rooms are compared. Text is first trimmed and given a scheme, then
 * parsed, classified by host and path, and rebuilt from the parts that identify the room. The
 * identity keys build on the canonical address, so a change to canonical_room_url also changes
 * which rooms count as the same. It all works on text alone, and the only lasting state is
 * constant tables and two regexes compiled on first use.
 */
#include "plumacast/resolve/platform.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/rednote.hpp"
#include "plumacast/resolve/regex.hpp"
#include "plumacast/resolve/site_links.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve {

using hosts::host_is_or_under;
using hosts::is_kuaishou_family_host;

namespace {

// Runs parallel to kWords: platform_from_word takes the index of a word there and returns the
// entry at that index here.
constexpr std::array<PlatformId, 19> kAll = {
    PlatformId::douyin,  PlatformId::kuaishou, PlatformId::bilibili,  PlatformId::wechat,
    PlatformId::douyu,   PlatformId::huya,     PlatformId::twitch,    PlatformId::tiktok,
    PlatformId::acfun,   PlatformId::yy,       PlatformId::weibo,     PlatformId::zhihu,
    PlatformId::rednote, PlatformId::taobao,   PlatformId::pinduoduo, PlatformId::bigo,
    PlatformId::youtube, PlatformId::direct,   PlatformId::unknown,
};

// platform_word indexes this table by the enumerator's number, so the words must follow the
// numeric order of PlatformId. A new platform needs its entry at the same place in both tables.
constexpr std::array<std::string_view, 19> kWords = {
    "douyin",    "kuaishou", "bilibili", "wechat", "douyu",   "huya",    "twitch",
    "tiktok",    "acfun",    "yy",       "weibo",  "zhihu",   "rednote", "taobao",
    "pinduoduo", "bigo",     "youtube",  "direct", "unknown",
};

bool is_id_segment(std::string_view s) {
  return text::is_id_text(s, 1, 512);
}

std::optional<url::Url> parse_normalized(std::string_view text) {
  return url::Url::parse(normalize_room_url(text));
}

// The Douyin profile id of a path that begins user/X or share/user/X.
std::optional<std::string> profile_segment(const std::vector<std::string>& segs) {
  if (segs.size() >= 2 && segs[0] == "user") return segs[1];
  if (segs.size() >= 3 && segs[0] == "share" && segs[1] == "user") return segs[2];
  return std::nullopt;
}

}  // namespace

// The index is not checked, so the id must be one of the listed enumerators.
std::string_view platform_word(PlatformId id) {
  return kWords[static_cast<std::size_t>(id)];
}

// Exact, case-sensitive match. The word "unknown" gives PlatformId::unknown, whereas a word
// outside the table gives nothing.
std::optional<PlatformId> platform_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return kAll[i];
  }
  return std::nullopt;
}

std::span<const PlatformId> all_platforms() {
  return kAll;
}

std::string normalize_room_url(std::string_view input) {
  const std::string_view t = base::text::trim(input);
  if (t.empty()) return {};
  if (douyin_account_link_id(t)) return std::string(t);
  // Requires "://", not just a colon, so "host:8080/5" is not taken for a text whose scheme is
  // "host" and still gets https.
  static const auto scheme = regex::Regex::must("^[a-z][a-z0-9+.-]*://", {.caseless = true});
  if (scheme.search(t)) return std::string(t);
  return "https://" + std::string(t);
}

bool is_direct_stream_url(std::string_view text) {
  auto u = parse_normalized(text);
  if (!u) return false;
  const auto& s = u->scheme();
  if (s == "rtmp" || s == "rtmps" || s == "rtsp") return true;
  // Only the path is tested: "/a.M3U8?token=1" counts as a stream, while a page with ".flv" in its
  // query does not.
  const std::string path = text::ascii_lower(u->path());
  for (std::string_view ext : {".m3u8", ".flv", ".mp4", ".ts", ".m4a", ".aac", ".mp3"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

std::string detect_platform(std::string_view text) {
  if (douyin_account_link_id(text)) return "douyin";
  // Comes before the host table, so a media file on a platform's own domain is "direct" and not
  // that platform.
  if (is_direct_stream_url(text)) return "direct";
  auto u = parse_normalized(text);
  if (!u) return "unknown";
  const std::string host = text::ascii_lower(u->host_or_empty());
  // The first entry with a matching domain wins, so the table's order matters if domains of two
  // entries ever overlap.
  for (const auto& entry : hosts::platform_table()) {
    for (auto domain : entry.domains) {
      if (resolve::hosts::host_is_or_under(host, domain)) return std::string(entry.word);
    }
  }
  return "unknown";
}

std::string_view display_name(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"huya", "虎牙"},         {"bigo", "BIGO"},      {"douyu", "斗鱼"},      {"direct", "直播流"},
      {"douyin", "抖音"},       {"wechat", "视频号"},  {"twitch", "Twitch"},   {"tiktok", "TikTok"},
      {"taobao", "淘宝"},       {"rednote", "小红书"}, {"youtube", "YouTube"}, {"kuaishou", "快手"},
      {"bilibili", "哔哩哔哩"},
  };
  for (const auto& [w, name] : kNames) {
    if (w == word) return name;
  }
  // Words without an entry, such as "weibo", "yy" or "unknown", share this general name.
  return "直播平台";
}

bool is_douyin_site_host(std::string_view host) {
  return resolve::hosts::host_is_or_under(host, hosts::kDouyinDomain) ||
         resolve::hosts::host_is_or_under(host, hosts::kDouyinShareDomain);
}

bool is_douyin_https_url(const url::Url& u) {
  return u.scheme() == "https" && is_douyin_site_host(text::ascii_lower(u.host_or_empty()));
}

bool is_kuaishou_https_url(const url::Url& u) {
  return u.scheme() == "https" &&
         resolve::hosts::is_kuaishou_family_host(text::ascii_lower(u.host_or_empty()));
}

// The checks run from the most specific host to the most general. Share links and live rooms need
// an exact host, while a profile may be on any host of the Douyin site domains.
DouyinUrlKind douyin_url_kind(std::string_view text) {
  if (douyin_account_link_id(text)) return DouyinUrlKind::account_link;
  auto u = parse_normalized(text);
  if (!u) return DouyinUrlKind::other;
  const std::string host = text::ascii_lower(u->host_or_empty());
  const auto& segs = u->path_segments();
  if (host == hosts::kDouyinShortLinkHost && !segs.empty()) return DouyinUrlKind::share_link;
  // Tested before the profile form, so user/X on the live site is a live room.
  if (host == hosts::kDouyinLiveSite && !segs.empty() && is_id_segment(segs.back())) {
    return DouyinUrlKind::live_room;
  }
  auto id = profile_segment(segs);
  if (id && is_id_segment(*id) && is_douyin_site_host(host)) return DouyinUrlKind::profile;
  return DouyinUrlKind::other;
}

KuaishouUrlKind kuaishou_url_kind(std::string_view text) {
  auto u = parse_normalized(text);
  if (!u) return KuaishouUrlKind::other;
  const std::string host = text::ascii_lower(u->host_or_empty());
  const auto& segs = u->path_segments();
  // Checks the index before it reads, so a short path gives false instead of an access past the
  // end.
  auto user_id = [&](std::size_t i) {
    return segs.size() > i && text::is_id_text(segs[i], 1, 128);
  };
  if (host == hosts::kKuaishouLiveSite && segs.size() >= 2 && segs[0] == "u" && user_id(1)) {
    return KuaishouUrlKind::live_page;
  }
  // Any path on this host is a share link, even profile/X, because the profile test comes later.
  if (host == hosts::kKuaishouShortLinkHost && !segs.empty()) return KuaishouUrlKind::share_link;
  if (resolve::hosts::host_is_or_under(host, hosts::kKuaishouDomain) && segs.size() >= 2 &&
      segs[0] == "profile" && user_id(1)) {
    return KuaishouUrlKind::profile;
  }
  return KuaishouUrlKind::other;
}

// Accepts an account id as people paste it, with or without its label: "抖音号：abc_1" and "douyin:
// abc_1" both give "abc_1". The letter case of the id is kept; identity_key_for_source folds it
// when it compares.
std::optional<std::string> validate_douyin_account_id(std::string_view input) {
  std::string_view s = base::text::trim(input);
  auto drop_separators = [](std::string_view v) {
    while (true) {
      if (v.starts_with(" ") || v.starts_with("#") || v.starts_with(":")) {
        v.remove_prefix(1);
      } else if (v.starts_with("：")) {
        // The full-width colon takes several bytes in UTF-8, so its whole length is removed, not
        // one byte.
        v.remove_prefix(std::string_view("：").size());
      } else {
        return v;
      }
    }
  };
  constexpr std::string_view kWord = "抖音号";
  if (s.starts_with(kWord)) {
    s = base::text::trim(drop_separators(s.substr(kWord.size())));
  } else if (s.starts_with("douyin") || s.starts_with("Douyin") || s.starts_with("DOUYIN")) {
    std::string_view after = s.substr(6);
    // The Latin label is dropped only when a separator follows, because "douyin123" may itself be
    // an id. The Chinese label needs no separator.
    if (after.starts_with(" ") || after.starts_with("#") || after.starts_with(":") ||
        after.starts_with("：")) {
      s = base::text::trim(drop_separators(after));
    }
  }
  // Counted in code points, not bytes: two Chinese characters take 6 bytes but count as 2 and
  // pass.
  const std::size_t n = text::code_point_count(s);
  if (n < 2 || n > 64) return std::nullopt;
  if (s.find("://") != std::string_view::npos) return std::nullopt;
  // Letters and digits of any script pass, besides dot, underscore and hyphen. A space or colon
  // inside the id refuses it, which also stops labels in other spellings, such as "DouYin: abc".
  static const auto allowed = regex::Regex::must(R"(\A[\p{L}\p{N}._-]+\z)");
  if (!allowed.search(s)) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> douyin_account_link(std::string_view account_id) {
  auto id = validate_douyin_account_id(account_id);
  if (!id) return std::nullopt;
  auto u = url::Url::parse("douyin://account/");
  if (!u) return std::nullopt;
  u->set_query_pairs({{"id", *id}});
  return u->serialize();
}

std::optional<std::string> douyin_account_link_id(std::string_view text) {
  auto u = url::Url::parse(base::text::trim(text));
  if (!u || u->scheme() != "douyin" || u->host_or_empty() != "account") return std::nullopt;
  for (const auto& [name, value] : u->query_pairs()) {
    // The first "id" pair decides; if its value is refused, later ones are not tried.
    if (name == "id") return validate_douyin_account_id(value);
  }
  return std::nullopt;
}

std::optional<std::string> douyin_account_id_from_query(std::string_view value) {
  return validate_douyin_account_id(value);
}

// Rebuilds the address from the room segment alone: the live site, https, and that one segment as
// the path. canonical_room_url differs in that it keeps the path of a live room as it was entered.
std::optional<std::string> douyin_live_room_url(std::string_view text) {
  if (douyin_url_kind(text) != DouyinUrlKind::live_room) return std::nullopt;
  auto u = parse_normalized(text);
  if (!u || u->path_segments().empty()) return std::nullopt;
  std::string room;
  for (auto it = u->path_segments().rbegin(); it != u->path_segments().rend(); ++it) {
    if (!it->empty()) {
      room = *it;
      break;
    }
  }
  if (!is_id_segment(room)) return std::nullopt;
  if (!u->set_scheme("https") || !u->set_host(hosts::kDouyinLiveSite)) return std::nullopt;
  u->set_path_segments({room});
  u->set_query(std::nullopt);
  u->set_fragment(std::nullopt);
  return u->serialize();
}

// The kind is checked first because canonical_room_url returns some text for other links too. For
// a profile the canonical path is user/X, also when the input was share/user/X, and X is the
// result; otherwise the result is empty.
std::string douyin_sec_uid(std::string_view text) {
  if (douyin_url_kind(text) != DouyinUrlKind::profile) return {};
  auto u = url::Url::parse(canonical_room_url(text));
  if (!u) return {};
  auto id = profile_segment(u->path_segments());
  if (id && is_id_segment(*id)) return *id;
  return {};
}

// Returns the bare profile id, the piece that douyin_url_from_path takes, or an empty text when
// the source is no profile.
std::string douyin_profile_url(std::string_view source) {
  return douyin_sec_uid(source);
}

// The piece is appended as it stands, without checking or encoding, so the caller must pass a
// valid id. canonical_room_url does so because douyin_url_kind has already tested the segment.
std::string douyin_url_from_path(std::string_view piece) {
  return "https://" + std::string(hosts::kDouyinWebSite) + "/user/" + std::string(piece);
}

// Both accepted forms, u/X and profile/X, carry the user id as the second segment, so they end as
// the same live page address and the same room.
std::optional<std::string> kuaishou_live_page_url(std::string_view text) {
  const std::string n = normalize_room_url(text);
  auto u = url::Url::parse(n);
  if (!u) return std::nullopt;
  const auto kind = kuaishou_url_kind(n);
  const auto& segs = u->path_segments();
  if (kind == KuaishouUrlKind::live_page) {
    if (segs.size() < 2 || segs[0] != "u") return std::nullopt;
  } else if (kind == KuaishouUrlKind::profile) {
    if (segs.size() < 2 || segs[0] != "profile") return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!text::is_id_text(segs[1], 1, 128)) return std::nullopt;
  return "https://" + std::string(hosts::kKuaishouLiveSite) + "/u/" + segs[1];
}

// Accepts BIGO room links and nothing else, whatever the name suggests; canonical_room_url relies
// on the empty result to go on to the other platforms. The query stays and the fragment goes.
std::optional<std::string> normalize_https_url(std::string_view text) {
  if (!bigo::room_id_from_url(text)) return std::nullopt;
  // Links copied out of HTML carry "&amp;" between query pairs; left alone, the next parameter's
  // name would begin with "amp;".
  std::string s = text::replace_all(base::text::trim(text), "&amp;", "&");
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = url::Url::parse(s);
  if (!u || !u->set_scheme("https")) return std::nullopt;
  u->set_fragment(std::nullopt);
  return u->serialize();
}

std::optional<std::string> normalize_bigo_room_url(std::string_view text) {
  return normalize_https_url(text);
}

// The middle word of the key tells how it was found: "live" by a live id, "page" by the parsed
// address, "source" by the trimmed text when it does not parse.
std::string taobao_source_key(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u) return "taobao|source|" + std::string(base::text::trim(text));
  if ((u->scheme() == "http" || u->scheme() == "https") && !u->has_credentials() && !u->port()) {
    // The scheme is changed on a copy, so the page key below still shows the address with its own
    // scheme.
    url::Url copy = *u;
    if (copy.set_scheme("https")) {
      if (auto id = taobao_web::parse_live_id(copy.serialize())) {
        std::size_t first = id->find_first_not_of('0');
        // Leading zeros go, so 00123 and 123 share a key. For an id of zeros only, the fallback to
        // size() gives an empty rest, where substr(npos) would throw.
        return "taobao|live|" + id->substr(first == std::string::npos ? id->size() : first);
      }
    }
  }
  return "taobao|page|" + u->serialize();
}

// Gives the different spellings of one room a single address. The platforms with their own parsers
// come first, each passing on text it does not know, and the general host and path rules follow.
// Text that matches no rule comes back merely normalized, with its query.
std::string canonical_room_url(std::string_view text) {
  if (auto bigo = normalize_https_url(text)) return *bigo;
  if (auto tiktok = tiktok::parse_room_url(text)) return tiktok->live_url;
  // A TikTok link typed without its scheme has the same one canonical form,
  // so the duplicate check sees one room.
  if (auto tiktok = tiktok::parse_room_url(normalize_room_url(text))) return tiktok->live_url;
  if (auto room = tiktok::share_room_id(normalize_room_url(text))) {
    return tiktok::share_room_url(*room);
  }
  if (auto id = douyin_account_link_id(text)) {
    // Rebuilding the link from the id drops any other parameters.
    if (auto link = douyin_account_link(*id)) return *link;
    return std::string(base::text::trim(text));
  }
  const std::string n = normalize_room_url(text);
  auto u = url::Url::parse(n);
  if (!u) return n;
  // The query is kept here, unlike for the share links and live rooms below.
  if (detect_platform(n) == "rednote") {
    u->set_scheme("https");
    u->set_fragment(std::nullopt);
    return u->serialize();
  }
  switch (kuaishou_url_kind(n)) {
    case KuaishouUrlKind::live_page:
    case KuaishouUrlKind::profile:
      return kuaishou_live_page_url(n).value_or(n);
    case KuaishouUrlKind::share_link:
      u->set_scheme("https");
      u->set_query(std::nullopt);
      u->set_fragment(std::nullopt);
      return u->serialize();
    case KuaishouUrlKind::other:
      break;
  }
  switch (douyin_url_kind(n)) {
    case DouyinUrlKind::profile: {
      auto id = profile_segment(u->path_segments());
      // Turns share/user/X into user/X on the web site, so both profile forms agree.
      if (id) return douyin_url_from_path(*id);
      return n;
    }
    case DouyinUrlKind::live_room:
    case DouyinUrlKind::share_link:
      u->set_scheme("https");
      u->set_query(std::nullopt);
      u->set_fragment(std::nullopt);
      return u->serialize();
    default:
      return n;
  }
}

bool is_share_link(std::string_view text) {
  // The Douyin and Kuaishou tests normalize the text themselves, while the Rednote test is given
  // the canonical address.
  return douyin_url_kind(text) == DouyinUrlKind::share_link ||
         kuaishou_url_kind(text) == KuaishouUrlKind::share_link ||
         rednote::is_short_link(canonical_room_url(text));
}

// Two sources with equal keys count as one room. Platforms with a stable account or room id use
// that id, and the others fall back to the canonical address.
std::string identity_key_for_source(std::string_view source) {
  if (auto room = bigo::room_id_from_url(source)) {
    return "bigo|account|https://" + std::string(hosts::kBigoWebSite) + "/" + *room;
  }
  if (auto id = douyin_account_link_id(source))
    return "douyin|account-id|" + text::unicode_lower(*id);
  const std::string c = canonical_room_url(source);
  if (auto user = rednote::profile_user_id(c)) return "rednote|account|" + *user;
  const std::string p = detect_platform(c);
  // A stream address keeps its query in the key, so this test must come before the part that
  // strips it.
  if (is_direct_stream_url(c)) return p + "|" + c;
  if (p == "taobao") return source_key_text(c);
  if (auto u = url::Url::parse(c)) {
    u->set_query(std::nullopt);
    u->set_fragment(std::nullopt);
    // An opaque path has no segments to trim. Otherwise "/123//?a=1" ends as "/123".
    if (!u->has_opaque_path()) {
      auto segs = u->path_segments();
      // Stripping every trailing "/" of the path: trailing empty segments
      // go, and a path left with nothing is "/".
      while (!segs.empty() && segs.back().empty()) segs.pop_back();
      if (segs.empty()) segs.emplace_back();
      u->set_path_segments(std::move(segs));
    }
    return p + "|" + u->serialize();
  }
  return p + "|" + text::ascii_lower(base::text::trim(c));
}

// Lists the keys a checked room can be recognized by, in the order account, page, stream, entered
// source. The source key is added in any case, so the list is never empty.
std::vector<std::string> identity_keys_for_facts(const IdentityFacts& facts) {
  std::string p(base::text::trim(facts.result_platform));
  if (p.empty()) p = std::string(base::text::trim(facts.room_platform));
  std::vector<std::string> keys;
  auto add = [&](std::string key) {
    // A page address and a source that lead to the same key are listed once, at the earlier place.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  if (auto account = base::text::trim(facts.account_id); !account.empty()) {
    add(p + "|account|" + std::string(account));
  }
  if (auto page = base::text::trim(facts.live_page_url); !page.empty()) {
    add(identity_key_for_source(page));
  }
  if (auto stream = base::text::trim(facts.stream_url); !stream.empty()) {
    std::string s = normalize_room_url(stream);
    if (auto u = url::Url::parse(s)) {
      // Stream queries often carry tokens that change, so the stream key leaves them out.
      u->set_query(std::nullopt);
      u->set_fragment(std::nullopt);
      s = u->serialize();
    }
    add(p + "|stream|" + s);
  }
  add(identity_key_for_source(facts.room_source));
  return keys;
}

}  // namespace plumacast::resolve
