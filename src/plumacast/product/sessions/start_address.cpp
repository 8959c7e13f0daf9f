/*
 * Decides whether an address belongs to the Douyin domain, picks a numeric piece out of a path and
 * builds window labels. The functions keep no state and compare plain ASCII, independent of the
 * locale.
 */
#include "plumacast/product/sessions/start_address.hpp"

#include <algorithm>

#include "plumacast/base/ids.hpp"
#include "plumacast/resolve/hosts.hpp"

namespace plumacast::product::sessions {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_douyin_url(const resolve::url::Url& address) {
  if (address.scheme() != "https" || !address.host()) return false;
  const std::string& host = *address.host();
  const std::string_view domain = resolve::hosts::kDouyinDomain;
  if (ascii_iequal(host, domain)) return true;
  // The dot before the suffix marks a real subdomain. For a domain "a.com", "x.a.com" has it at
  // index 1 and passes, while "bba.com" has a "b" there and fails.
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::string> first_numeric_segment(std::string_view text) {
  // "a//42/7" skips "a" and the empty piece, then returns "42".
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view piece = text.substr(0, slash);
    if (!piece.empty() &&
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::string(piece);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return std::nullopt;
}

std::string observer_window_label(std::string_view recording_id) {
  std::string id;
  for (char c : recording_id) {
    if (id.size() == 16) break;
    if (is_ascii_alnum(c)) id += c;
  }
  return "douyin-product-" + id + "-" + base::ids::new_uuid_v4().substr(0, 8);
}

}  // namespace plumacast::product::sessions
