/*
 * Follows a share link to the page behind it and picks the best address found on the way. Rednote
 * short links leave early for their own client; other share links get one request, judged first by
 * its landing address and then by its body. Each failure falls back to the canonical form of the
 * input.
 */
#include "plumacast/resolve/share.hpp"

#include <optional>

#include "plumacast/resolve/links.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/rednote.hpp"

namespace plumacast::resolve {

std::string expand_share_link(std::string_view link, const net::HttpClient& client) {
  const std::string c = canonical_room_url(link);
  if (rednote::is_short_link(c)) {
    // The short link goes over the route the user chose for this request,
    // never around it.
    auto rednote_client = net::build_http_client_like(client);
    if (!rednote_client) return c;
    return rednote::expand_short_link(*rednote_client, c);
  }
  if (!is_share_link(c)) return c;
  const bool douyin = douyin_url_kind(c) == DouyinUrlKind::share_link;
  const bool kuaishou = !douyin && kuaishou_url_kind(c) == KuaishouUrlKind::share_link;

  net::RequestOptions request;
  request.max_body = net::kShareBodyLimit;
  // The body matters only when the landing address is not already the
  // streamer's own page.
  request.read_body_if = [&](std::string_view final_url, long) {
    // Runs during the request, and has to agree with the checks after it: a landing address
    // accepted there needs no body.
    const std::string f = canonical_room_url(final_url);
    if (douyin) {
      return !(detect_platform(f) == "douyin" && douyin_url_kind(f) == DouyinUrlKind::profile);
    }
    if (kuaishou) return !kuaishou_user_id(f).has_value();
    return false;
  };
  auto response = client.get(c, request);
  if (!response) return c;
  const std::string& r = response->final_url;
  const std::string f = canonical_room_url(r);
  if (douyin) {
    bool known = false;
    if (detect_platform(f) == "douyin") {
      const auto kind = douyin_url_kind(f);
      if (kind == DouyinUrlKind::profile) return f;
      // A recognised Douyin page that is no profile is only second best: the body is searched
      // first, and this address is returned when the body yields nothing.
      known = kind != DouyinUrlKind::other;
    }
    if (response->body) {
      if (auto found = douyin_links_in_text(r, *response->body)) return *found;
    }
    if (known) return f;
  } else if (kuaishou) {
    if (auto user = kuaishou_user_id(f)) return *user;
    if (response->body) {
      if (auto found = kuaishou_links_in_text(r, *response->body)) return *found;
    }
  }
  return c;
}

}  // namespace plumacast::resolve
