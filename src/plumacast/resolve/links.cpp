/*
 * Works out a room or profile address for shared Douyin and Kuaishou links, and reads Kuaishou
 * stream entries from JSON. The text searches undo the page's escaping, then go from complete
 * links in the page to ids in the final address, and stop at the first usable one. Douyin links
 * found in a page or a probe are brought to canonical form and count only if douyin_url_kind then
 * gives the wanted kind.
 */
#include "plumacast/resolve/links.hpp"

#include <array>

#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/regex.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

namespace {

// Keeps a dot from matching any character in the patterns: "douyin.com" becomes "douyin\.com".
std::string escaped(std::string_view host) {
  return text::replace_all(host, ".", "\\.");
}

// Compiled once, at the first call. The tail of the pattern runs up to a space, quote or angle
// bracket, so a match keeps the link's query.
const regex::Regex& douyin_profile_pattern() {
  static const auto r = regex::Regex::must(
      "https?://(?:(?:www\\.)?" + escaped(hosts::kDouyinDomain) + "/(?:user|share/user)|www\\." +
          escaped(hosts::kDouyinShareDomain) + "/share/user)/[a-z0-9_.-]+[^\\s\"'<>]*",
      {.caseless = true});
  return r;
}

const regex::Regex& douyin_live_pattern() {
  static const auto r = regex::Regex::must(
      "https?://" + escaped(hosts::kDouyinLiveSite) + "/[a-z0-9_.-]+", {.caseless = true});
  return r;
}

// Group 1 is the id alone, without the quotes around it.
const regex::Regex& douyin_sec_uid_pattern() {
  static const auto r = regex::Regex::must(
      R"(["'](?:sec_uid|sec_user_id|secUid)["']\s*:\s*["']([a-z0-9_.-]+)["'])", {.caseless = true});
  return r;
}

const regex::Regex& kuaishou_live_pattern() {
  static const auto r = regex::Regex::must(
      "https?://" + escaped(hosts::kKuaishouLiveSite) + "/(?:u|profile)/([a-z0-9_.-]+)",
      {.caseless = true});
  return r;
}

// The user goes into the path as it is, so callers check it with is_id_text first.
std::string kuaishou_live_page(std::string_view user) {
  return "https://" + std::string(hosts::kKuaishouLiveSite) + "/u/" + std::string(user);
}

// Only a JSON true counts; a missing key, 1 or "true" is false.
bool is_true(const base::json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A value can be stored as signed and still not be negative, so the unsigned test alone would
// refuse some valid numbers.
bool is_non_negative_integer(const base::json::Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Leaves the bitrate at 0 for the callers to fill in, and keeps the address text as given rather
// than the parsed form.
std::optional<KuaishouStreamEntry> entry_with_url(const base::json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("url");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  auto u = url::Url::parse(text);
  if (!u || (u->scheme() != "http" && u->scheme() != "https")) return std::nullopt;
  return KuaishouStreamEntry{0, text};
}

}  // namespace

std::string unescape_page_text(std::string_view page) {
  std::string s = text::replace_all(page, "\\/", "/");
  s = text::replace_all(s, "\\u002F", "/");
  s = text::replace_all(s, "\\u002f", "/");
  return text::replace_all(s, "&amp;", "&");
}

// Only the first match of each link pattern is tried; if its canonical form is of another kind,
// the search moves on to the next source. A profile link wins over a live room wherever the two
// stand in the page.
std::optional<std::string> douyin_links_in_text(std::string_view final_url, std::string_view page) {
  const std::string s = unescape_page_text(page);
  if (auto m = douyin_profile_pattern().find(s)) {
    std::string c = canonical_room_url(m->group(s, 0));
    if (douyin_url_kind(c) == DouyinUrlKind::profile) return c;
  }
  if (auto m = douyin_live_pattern().find(s)) {
    std::string c = canonical_room_url(m->group(s, 0));
    if (douyin_url_kind(c) == DouyinUrlKind::live_room) return c;
  }
  auto u = url::Url::parse(final_url);
  // Without a readable final address the search ends here, before the ids in the page's scripts.
  if (!u) return std::nullopt;
  for (const auto& [name, value] : u->query_pairs()) {
    if ((text::iequals_ascii(name, "secUid") || text::iequals_ascii(name, "sec_uid") ||
         text::iequals_ascii(name, "sec_user_id")) &&
        text::is_id_text(value, 1, 512)) {
      return douyin_url_from_path(value);
    }
  }
  if (auto m = douyin_sec_uid_pattern().find(s)) return douyin_url_from_path(m->group(s, 1));
  return std::nullopt;
}

// A live link in the page is enough whatever the final host. Otherwise the final address must be
// on a Kuaishou host and show a sign of a live stream before an id is taken from it.
std::optional<std::string> kuaishou_links_in_text(std::string_view final_url,
                                                  std::string_view page) {
  const std::string s = unescape_page_text(page);
  if (auto m = kuaishou_live_pattern().find(s)) {
    if (auto live = kuaishou_live_page_url(m->group(s, 0))) return live;
  }
  auto u = url::Url::parse(final_url);
  if (!u) return std::nullopt;
  if (!hosts::is_kuaishou_family_host(text::ascii_lower(u->host_or_empty()))) return std::nullopt;
  // An id alone does not tell a live page from another page of the same user. The page texts are
  // matched literally, so a space after the colon prevents a match.
  const bool marker = text::ascii_lower(u->path()).find("live") != std::string::npos ||
                      s.find("\"isLiving\":true") != std::string::npos ||
                      s.find("\"living\":true") != std::string::npos ||
                      s.find("\"liveStream\"") != std::string::npos;
  if (!marker) return std::nullopt;
  for (const auto& [name, value] : u->query_pairs()) {
    if ((text::iequals_ascii(name, "fid") || text::iequals_ascii(name, "userid") ||
         text::iequals_ascii(name, "authorid") || text::iequals_ascii(name, "principalid")) &&
        text::is_id_text(value, 1, 128)) {
      return kuaishou_live_page(value);
    }
  }
  const auto& segs = u->path_segments();
  // Only the last non-empty segment is considered: "/fw/live/abc/" skips the empty end and gives
  // "abc". If that is no id, the segments before it are not tried.
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    if (it->empty()) continue;
    if (text::is_id_text(*it, 1, 128)) return kuaishou_live_page(*it);
    return std::nullopt;
  }
  return std::nullopt;
}

// The order of the checks decides the outcome: host, readiness and validity come before any
// address is read. Success without a value means that no candidate was a profile or a live room.
base::Result<std::optional<std::string>> parse_douyin_share_probe(const base::json::Value& probe) {
  const base::json::Value empty = base::json::Value::object();
  const base::json::Value& o = probe.is_object() ? probe : empty;
  std::string host;
  if (auto it = o.find("host"); it != o.end() && it->is_string()) {
    host = text::ascii_lower(it->get_ref<const std::string&>());
  }
  if (!host_has_suffix(host)) return base::fail("抖音分享链接跳转到了非抖音域名");
  if (!is_true(o, "ready")) return base::fail("抖音分享页面仍在加载");
  if (is_true(o, "invalid")) return base::fail("抖音分享链接已经失效");
  // Read before the verification and access checks, so a profile address already reached counts
  // even when the page also reports one of those.
  if (auto it = o.find("href"); it != o.end() && it->is_string()) {
    std::string c = canonical_room_url(it->get_ref<const std::string&>());
    if (douyin_url_kind(c) == DouyinUrlKind::profile) return c;
  }
  if (is_true(o, "verification")) {
    return base::fail("抖音分享网页检测遇到登录或安全验证，暂未取得稳定主播地址");
  }
  if (is_true(o, "accessLimited")) return base::fail("抖音分享页面临时受限，软件将自动重试");
  std::optional<std::string> live;
  if (auto it = o.find("candidates"); it != o.end() && it->is_array()) {
    for (const auto& candidate : *it) {
      if (!candidate.is_string()) continue;
      std::string c = canonical_room_url(candidate.get_ref<const std::string&>());
      const auto kind = douyin_url_kind(c);
      if (kind == DouyinUrlKind::profile) return c;
      // The first live room is only a fallback: the loop goes on, and a profile later in the list
      // is returned instead.
      if (kind == DouyinUrlKind::live_room && !live) live = std::move(c);
    }
  }
  return live;
}

// An entry without a usable address gives nothing, but a missing or unreadable bitrate only leaves
// 0. Both integers and digit texts are read: "2500" and "+2500" give 2500, "2500k" gives 0.
std::optional<KuaishouStreamEntry> kuaishou_page_stream_entry(const base::json::Value& entry) {
  auto out = entry_with_url(entry);
  if (!out) return std::nullopt;
  auto it = entry.find("bitrate");
  if (it == entry.end()) return out;
  if (is_non_negative_integer(*it)) {
    out->bitrate = it->get<std::uint64_t>();
  } else if (it->is_string()) {
    std::string_view s = it->get_ref<const std::string&>();
    if (s.starts_with("+")) s.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !s.empty();
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
      // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX; the digit 6 is refused.
      if (value > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + d;
    }
    // A text that fails partway gives 0, not the digits read so far.
    out->bitrate = ok ? value : 0;
  }
  return out;
}

// Stricter than kuaishou_page_stream_entry: a bitrate given as text is not read and stays 0.
std::optional<KuaishouStreamEntry> kuaishou_probe_stream_entry(const base::json::Value& entry) {
  auto out = entry_with_url(entry);
  if (!out) return std::nullopt;
  if (auto it = entry.find("bitrate"); it != entry.end() && is_non_negative_integer(*it)) {
    out->bitrate = it->get<std::uint64_t>();
  }
  return out;
}

}  // namespace plumacast::resolve
