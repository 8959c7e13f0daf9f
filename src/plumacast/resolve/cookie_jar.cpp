/*
 * Keeps cookies in a mutex-guarded vector, taking them from Set-Cookie text and handing them back
 * as one Cookie header value. A saved cookie is first given a made-up https origin from its own
 * Domain, then goes through the same parsing and checks as a received one. Parsing happens before
 * the lock is taken; expiry, replacement and the size limit are handled together under it.
 * Building a header filters by expiry, scheme, domain and path without changing the store, so an
 * expired cookie stays in memory until a later store reaches the clean-up.
 */
#include "plumacast/resolve/cookie_jar.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "plumacast/resolve/curl_library.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve::net {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Bytes are compared as unsigned, so UTF-8 bytes from 0x80 up are not mistaken for control
// characters where char is signed.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The request host is the cookie domain or a subdomain of it.
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return !is_ip_literal(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The directory of the request path, as cookies without a Path get.
std::string default_path(const url::Url& from) {
  const std::string path = from.path();
  if (path.empty() || path.front() != '/') return "/";
  // "/a/b" gives "/a", while "/a" gives "/" because its last slash is the first character.
  const std::size_t last = path.rfind('/');
  return last == 0 ? "/" : path.substr(0, last);
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The index is in range, since the request path starts with the cookie path and is not equal to
  // it. "/foo" therefore covers "/foo/bar" but not "/foobar".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

}  // namespace

bool CookieJar::store(const url::Url& from, std::string_view set_cookie, Clock::time_point now) {
  const std::string host = text::ascii_lower(from.host_or_empty());
  if (host.empty()) return false;
  std::string_view rest = set_cookie;
  const std::size_t semi = rest.find(';');
  const std::string_view pair = trim_blanks(rest.substr(0, semi));
  rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
  // Only the first equals sign splits the pair, so "a=b=c" is the name "a" with the value "b=c".
  const std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return false;
  Cookie c;
  c.name = std::string(trim_blanks(pair.substr(0, eq)));
  c.value = std::string(trim_blanks(pair.substr(eq + 1)));
  if (c.name.empty() || c.name.size() + c.value.size() > kCookieSizeLimit || has_control(c.name) ||
      has_control(c.value)) {
    return false;
  }
  // Defaults for a cookie that names neither: this host alone and the request's directory. The
  // attributes below may widen or replace them, and a repeated attribute overrides the earlier
  // one.
  c.domain = host;
  c.path = default_path(from);
  std::optional<Clock::time_point> max_age_expiry;
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view attribute = trim_blanks(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const std::size_t aeq = attribute.find('=');
    const std::string key = text::ascii_lower(trim_blanks(attribute.substr(0, aeq)));
    const std::string_view value =
        aeq == std::string_view::npos ? std::string_view() : trim_blanks(attribute.substr(aeq + 1));
    if (key == "domain" && !value.empty()) {
      std::string_view written = value;
      if (written.front() == '.') written.remove_prefix(1);
      std::string domain = text::ascii_lower(written);
      // Only the responding site or a parent of it, never a bare top-level
      // name or an unrelated site.
      if (domain.empty() || domain.find('.') == std::string::npos ||
          !domain_matches(host, domain)) {
        return false;
      }
      c.domain = std::move(domain);
      c.host_only = false;
    } else if (key == "path" && value.starts_with('/')) {
      // A Path that does not start with a slash matches no branch, so the default path stays.
      c.path = std::string(value);
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "max-age" && !value.empty()) {
      long long seconds = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // A number too large for long long still has a clear meaning: a negative one expires the
      // cookie at once, a positive one becomes the longest allowed age. Text such as "10x" is
      // skipped instead.
      if (ec == std::errc::result_out_of_range) {
        seconds = value.front() == '-' ? -1 : std::numeric_limits<int>::max();
      } else if (ec != std::errc() || end != value.data() + value.size()) {
        continue;
      }
      // Far futures are held at about 68 years.
      seconds = std::min<long long>(seconds, std::numeric_limits<int>::max());
      // Zero or less becomes the earliest time point, which the expiry test after the loop treats
      // as past whatever the clock says.
      max_age_expiry =
          seconds <= 0 ? Clock::time_point::min() : now + std::chrono::seconds(seconds);
    } else if (key == "expires" && !value.empty()) {
      // Most cookies come with a response, when the library is loaded anyway.
      const auto& curl = curl_library();
      const std::string date(value);
      // Without the library, or with a date it cannot read, the result is -1 and this attribute
      // sets no expiry.
      const time_t at = curl ? curl->getdate(date.c_str(), nullptr) : -1;
      if (at != -1) c.expires = Clock::from_time_t(at);
    }
  }
  if (max_age_expiry) c.expires = max_age_expiry;  // Max-Age wins over Expires
  // This comes before the clean-up, so a refused Secure cookie leaves a stored one of the same
  // name untouched.
  if (c.secure && from.scheme() != "https") return false;

  std::lock_guard lock(mutex_);
  // Name, domain and path together identify a cookie. Removing the old one first also means that a
  // replacement in a full store pushes out no other cookie.
  std::erase_if(cookies_, [&](const Cookie& old) {
    return (old.expires && *old.expires <= now) ||
           (old.name == c.name && old.domain == c.domain && old.path == c.path);
  });
  // An already expired cookie has done its work by now: the erase above removed its stored
  // counterpart.
  if (c.expires && *c.expires <= now) return false;
  // One removal is enough, as each call adds at most one cookie; the lowest insertion number goes.
  if (cookies_.size() >= kCookieJarLimit) {
    cookies_.erase(
        std::min_element(cookies_.begin(), cookies_.end(),
                         [](const Cookie& a, const Cookie& b) { return a.created < b.created; }));
  }
  // A replacement gets a new number too, so it counts as the newest for both removal and header
  // order.
  c.created = next_++;
  cookies_.push_back(std::move(c));
  return true;
}

bool CookieJar::add(std::string_view set_cookie, Clock::time_point now) {
  std::string_view domain;
  std::string_view rest = set_cookie;
  // Starting at the first semicolon skips the name and value, so a cookie that is itself called
  // "domain" is not read as the attribute.
  for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    const std::string_view attribute = trim_blanks(rest.substr(0, rest.find(';')));
    const std::size_t eq = attribute.find('=');
    if (eq != std::string_view::npos &&
        text::ascii_lower(trim_blanks(attribute.substr(0, eq))) == "domain") {
      domain = trim_blanks(attribute.substr(eq + 1));
    }
  }
  while (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.empty()) return false;
  // The https origin lets Secure cookies through, and its root path becomes the default when the
  // text has no Path.
  auto from = url::Url::parse("https://" + std::string(domain) + "/");
  if (!from || from->host_or_empty().empty()) return false;
  return store(*from, set_cookie, now);
}

std::string CookieJar::header_for(const url::Url& to, Clock::time_point now) const {
  const std::string host = text::ascii_lower(to.host_or_empty());
  const std::string written = to.path();
  const std::string_view path = written.empty() ? std::string_view("/") : written;
  const bool https = to.scheme() == "https";
  std::vector<const Cookie*> hits;
  // Held until the text is built, because the hits point into the vector and a concurrent store
  // could move or erase its elements.
  std::lock_guard lock(mutex_);
  for (const Cookie& c : cookies_) {
    if (c.expires && *c.expires <= now) continue;
    if (c.secure && !https) continue;
    if (c.host_only ? host != c.domain : !domain_matches(host, c.domain)) continue;
    if (!path_matches(path, c.path)) continue;
    hits.push_back(&c);
  }
  // Longer paths first, then older cookies first.
  std::stable_sort(hits.begin(), hits.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    return a->created < b->created;
  });
  std::string out;
  for (const Cookie* c : hits) {
    if (!out.empty()) out += "; ";
    out += c->name;
    out += '=';
    out += c->value;
  }
  return out;
}

// Counts expired cookies that no store call has removed yet.
std::size_t CookieJar::size() const {
  std::lock_guard lock(mutex_);
  return cookies_.size();
}

}  // namespace plumacast::resolve::net
