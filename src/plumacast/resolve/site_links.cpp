/*
 * Reads room ids out of BIGO, TikTok and Taobao Live addresses. Each recogniser parses the link,
 * compares scheme, host and path with the exact forms it accepts, and checks the id's characters
 * and length before returning it. Anything else gives nothing, so a caller can try the recognisers
 * on arbitrary links.
 */
#include "plumacast/resolve/site_links.hpp"

#include <algorithm>
#include <vector>

#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

namespace {
// Path pieces without the empty ones.
std::vector<std::string> non_empty_segments(const url::Url& u) {
  // Doubled and trailing slashes thus make no difference: "/en//123/" gives {"en", "123"}.
  std::vector<std::string> out;
  for (const auto& s : u.path_segments()) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

bool plain_web_url(const url::Url& u) {
  return (u.scheme() == "http" || u.scheme() == "https") && !u.has_credentials() && !u.port();
}
}  // namespace

namespace bigo {

bool is_room_id(std::string_view id) {
  // "." and ".." pass as id text but mean a directory step in a path, so they are excluded by
  // hand.
  return text::is_id_text(id, 1, 128) && id != "." && id != "..";
}

std::optional<std::string> room_id_from_url(std::string_view link) {
  std::string s = text::replace_all(base::text::trim(link), "&amp;", "&");
  for (std::string_view host :
       {hosts::kBigoWebSite, hosts::kBigoSiteDomain, hosts::kBigoMobileSite}) {
    // A link pasted without its scheme gets one, as the parser needs it. The size test keeps
    // s[host.size()] in range, and the required "/" stops a longer host name with the same
    // beginning from matching.
    if (s.size() > host.size() && s.compare(0, host.size(), host) == 0 && s[host.size()] == '/') {
      s = "https://" + s;
      break;
    }
  }
  auto u = url::Url::parse(s);
  if (!u || !plain_web_url(*u)) return std::nullopt;
  const std::string host = u->host_or_empty();
  if (host != hosts::kBigoSiteDomain && host != hosts::kBigoMobileSite &&
      host != hosts::kBigoWebSite) {
    return std::nullopt;
  }
  static constexpr std::string_view kLanguages[] = {"en", "zh", "zh-CN", "zh-TW", "vi", "th",
                                                    "ja", "ko", "id",    "ms",    "ar", "tr",
                                                    "pt", "es", "fr",    "de",    "ru"};
  const auto pieces = non_empty_segments(*u);
  std::string candidate;
  if (pieces.size() == 1) {
    candidate = pieces[0];
  } else if (pieces.size() == 2 && pieces[0] == "sid" && is_room_id(pieces[1])) {
    // In the "sid" form the second piece is only checked; the id comes from "h". A repeated "h"
    // must agree: "h=5&h=5" gives "5", "h=5&h=6" gives nothing.
    std::optional<std::string> h;
    for (const auto& [name, value] : u->query_pairs()) {
      if (name != "h") continue;
      if (h && *h != value) return std::nullopt;
      h = value;
    }
    if (!h) return std::nullopt;
    candidate = *h;
  } else if (pieces.size() == 2 && std::find(std::begin(kLanguages), std::end(kLanguages),
                                             pieces[0]) != std::end(kLanguages)) {
    candidate = pieces[1];
  } else {
    return std::nullopt;
  }
  if (!is_room_id(candidate)) return std::nullopt;
  // Pages of the site that have the same shape as a room address. The comparison ignores case, so
  // "/Login" is refused too, while a real id is returned as written.
  static constexpr std::string_view kPages[] = {"sid",
                                                "show",
                                                "live",
                                                "login",
                                                "gaming",
                                                "connector",
                                                "agreement.html",
                                                "mobileloginpage",
                                                "privacypolicy.html"};
  const std::string lower = text::ascii_lower(candidate);
  if (std::find(std::begin(kPages), std::end(kPages), lower) != std::end(kPages)) {
    return std::nullopt;
  }
  return candidate;
}

}  // namespace bigo

namespace tiktok {

// Takes "/@name" and "/@name/live" and builds one live address for both: "/@Some.Name" gives the
// unique_id "some.name", so spellings that differ only in case compare equal.
std::optional<RoomAddress> parse_room_url(std::string_view link) {
  auto u = url::Url::parse(base::text::trim(link));
  if (!u || !plain_web_url(*u)) return std::nullopt;
  const std::string host = u->host_or_empty();
  if (host != hosts::kTikTokSiteDomain && host != hosts::kTikTokWebSite &&
      host != hosts::kTikTokMobileSite) {
    return std::nullopt;
  }
  const auto pieces = non_empty_segments(*u);
  if (pieces.size() != 1 && !(pieces.size() == 2 && pieces[1] == "live")) return std::nullopt;
  std::string_view first = pieces[0];
  if (first.empty() || first[0] != '@') return std::nullopt;
  std::string_view name = first.substr(1);
  if (!text::is_id_text(name, 1, 128) || name == "." || name == "..") return std::nullopt;
  RoomAddress room;
  room.unique_id = text::ascii_lower(name);
  room.live_url = "https://" + std::string(hosts::kTikTokWebSite) + "/@" + room.unique_id + "/live";
  return room;
}

std::optional<std::string> share_room_id(std::string_view link) {
  auto u = url::Url::parse(base::text::trim(link));
  if (!u || !plain_web_url(*u) || u->host_or_empty() != hosts::kTikTokMobileSite) {
    return std::nullopt;
  }
  const auto pieces = non_empty_segments(*u);
  if (pieces.size() != 3 || pieces[0] != "share" || pieces[1] != "live") return std::nullopt;
  // A room id is a 64-bit number.
  const std::string& id = pieces[2];
  // 20 digits is the length of 18446744073709551615, the largest unsigned 64-bit value. The id
  // stays text and is never converted.
  if (id.empty() || id.size() > 20 || id.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return id;
}

std::string share_room_url(std::string_view room_id) {
  return "https://" + std::string(hosts::kTikTokMobileSite) + "/share/live/" + std::string(room_id);
}

}  // namespace tiktok

namespace taobao_web {

std::optional<std::string> parse_live_id(std::string_view address) {
  auto u = url::Url::parse(base::text::trim(address));
  if (!u || u->scheme() != "https" || u->host_or_empty() != hosts::kTaobaoLiveHost) {
    return std::nullopt;
  }
  std::string path = u->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path != "/live" || u->has_credentials() || u->port()) return std::nullopt;
  // "liveId" and "id" are read as one parameter. The first one seen is validated, and later ones
  // must equal it as text: "id=12&liveId=12" gives "12", "id=12&liveId=13" gives nothing. With
  // neither present the result stays empty.
  std::optional<std::string> first;
  for (const auto& [name, value] : u->query_pairs()) {
    if (name != "liveId" && name != "id") continue;
    if (!first) {
      if (value.empty() || value.size() > 30) return std::nullopt;
      bool nonzero = false;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        nonzero = nonzero || c != '0';
      }
      if (!nonzero) return std::nullopt;
      first = value;
    } else if (value != *first) {
      return std::nullopt;
    }
  }
  return first;
}

}  // namespace taobao_web

}  // namespace plumacast::resolve
