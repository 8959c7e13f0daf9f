/*
 * Sorts Rednote links into short links, profile pages and live rooms, and runs the live check on
 * top of that sorting. The check first settles on one address, following a short link over the
 * network if needed, then refuses profiles and anything without a live-room segment. Only then
 * does it ask the stream helper, whose answer is kept if it holds a usable live stream. Page rules
 * refuse short-link hosts, so an unexpanded short link ends as having no live room.
 */
#include "plumacast/resolve/rednote.hpp"

#include <vector>

#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve::rednote {

namespace {
bool is_short_host(std::string_view host) {
  for (auto h : hosts::kRednoteShortLinkHosts) {
    if (host == h) return true;
  }
  return false;
}

// https Rednote page that is no short link.
std::optional<url::Url> page_url(std::string_view text) {
  auto u = url::Url::parse(text);
  if (!u || !is_https_rednote_url(*u) || is_short_host(u->host_or_empty())) return std::nullopt;
  return u;
}
}  // namespace

bool is_rednote_host(std::string_view host) {
  const std::string_view site = hosts::kRednoteSiteDomain;
  if (host == site) return true;
  // A subdomain needs at least one character and a dot before the site domain. For a domain of 10
  // characters the host must have 12 or more, and the dot test rejects a longer name that merely
  // ends in the same letters.
  if (host.size() > site.size() + 1 && host.ends_with(site) &&
      host[host.size() - site.size() - 1] == '.') {
    return true;
  }
  return is_short_host(host);
}

bool is_https_rednote_url(const url::Url& u) {
  return u.scheme() == "https" && u.username().empty() && u.password().empty() &&
         (!u.port() || *u.port() == 443) && u.host() && is_rednote_host(*u.host());
}

bool is_short_link(std::string_view text) {
  auto u = url::Url::parse(text);
  return u && is_https_rednote_url(*u) && is_short_host(u->host_or_empty());
}

bool is_hex_id24(std::string_view text) {
  if (text.size() != 24) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> profile_user_id(std::string_view text) {
  auto u = page_url(text);
  if (!u) return std::nullopt;
  std::vector<std::string> pieces;
  // Empty segments are dropped, so a trailing or doubled slash does not change the count of three;
  // a further real segment does, and the link is then no profile.
  for (const auto& s : u->path_segments()) {
    if (!s.empty()) pieces.push_back(s);
  }
  if (pieces.size() != 3 || pieces[0] != "user" || pieces[1] != "profile" ||
      !is_hex_id24(pieces[2])) {
    return std::nullopt;
  }
  return text::ascii_lower(pieces[2]);
}

std::optional<std::string> account_alias_id(std::string_view input) {
  static constexpr std::string_view kPrefixes[] = {"小红书号", "小红书", "xhs", "rednote"};
  const std::string_view s = base::text::trim(input);
  // For "小红书号:123" the first prefix matches, leaving ":123" and so the id "123". A prefix with no
  // separator after it moves on to the next one, so "xhsabc" gives no value, while "xhs:" gives an
  // empty id.
  for (auto prefix : kPrefixes) {
    if (!text::istarts_with_ascii(s, prefix)) continue;
    std::string_view rest = base::text::trim(s.substr(prefix.size()));
    // trim() also took trailing blanks; only the leading ones matter here,
    // and the id is trimmed at the end anyway.
    std::string_view separator;
    if (rest.starts_with("#") || rest.starts_with(":")) {
      separator = rest.substr(0, 1);
    } else if (rest.starts_with("：")) {
      // The full-width colon takes several bytes in UTF-8, so its length is measured rather than
      // taken as 1.
      separator = rest.substr(0, std::string_view("：").size());
    } else {
      continue;
    }
    return std::string(base::text::trim(rest.substr(separator.size())));
  }
  return std::nullopt;
}

std::optional<std::string> live_room_url(std::string_view text) {
  auto u = page_url(text);
  if (!u) return std::nullopt;
  for (const auto& s : u->path_segments()) {
    // The segment must match whole and in this case, at any position in the path.
    if (s == "live" || s == "livestream") return u->serialize();
  }
  return std::nullopt;
}

std::string expand_short_link(const net::HttpClient& client, std::string_view text) {
  if (!is_short_link(text)) return std::string(text);
  net::RequestOptions request;
  request.read_body = false;
  auto response = client.get(text, request);
  if (!response) return std::string(text);
  auto final_url = url::Url::parse(response->final_url);
  // Landing on another host, another short link or some other Rednote page counts as not expanded,
  // and the text as given is returned.
  if (final_url && is_https_rednote_url(*final_url) &&
      (profile_user_id(response->final_url) || live_room_url(response->final_url))) {
    return resolve::canonical_room_url(response->final_url);
  }
  return std::string(text);
}

base::Result<model::ResolveResult> check_room(const resolve::ResolveHost& /*app*/,
                                              const model::Room& room,
                                              const model::Settings& settings,
                                              std::stop_token stop) {
  std::string address;
  if (is_short_link(room.source)) {
    auto client = net::build_http_client(settings);
    if (!client) return base::fail(client.error());
    address = expand_short_link(*client, room.source);
  } else {
    address = resolve::canonical_room_url(room.source);
  }
  // Tested ahead of the live-room rule so that a profile gets its own message; it would fail that
  // rule too.
  if (profile_user_id(address)) return base::fail(std::string(kProfileMonitoringOffText));
  const auto live_room = live_room_url(address);
  if (!live_room) return base::fail(std::string(kNoLiveRoomText));

  // The helper is asked with a copy, so the caller's room keeps its source.
  model::Room asked = room;
  asked.source = *live_room;
  auto result = resolve::run_stream_resolver(asked, settings, "rednote", std::move(stop));
  if (!result) return result;
  // The streamer's id is the one the live-room address carries; the helper's
  // own account id is never kept.
  result->account_id.clear();
  if (auto u = url::Url::parse(*live_room)) {
    for (const auto& [key, value] : u->query_pairs()) {
      // The first host_id of valid form wins; malformed ones are passed over, and with none the
      // account id stays empty.
      if (key == "host_id" && is_hex_id24(value)) {
        result->account_id = text::ascii_lower(value);
        break;
      }
    }
  }
  // A room that is not live is reported as a failure, not as an offline result, so a success from
  // here carries a live stream address.
  if (!result->live || result->stream_url.empty() || result->needs_verification) {
    return base::fail(std::string(kNoUsableStreamText));
  }
  return result;
}

}  // namespace plumacast::resolve::rednote
