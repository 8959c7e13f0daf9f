#include "linkscout/streams/http.hpp"

#include <cstdlib>

#include "plumacast/base/text.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams::http {

namespace {

constexpr std::size_t kMaxChain = 6;  // the first address and 5 redirects

std::string status_message(long status) {
  if (status == 403) return "平台拒绝访问（HTTP 403）";
  if (status == 429) return "平台请求过于频繁（HTTP 429）";
  return "平台请求失败（HTTP " + std::to_string(status) + "）";
}

bool cookies_allowed(const Request& request) {
  auto u = plumacast::resolve::url::Url::parse(plumacast::base::text::trim(request.address));
  if (!u || u->scheme() != "https" || u->has_credentials()) return false;
  const std::string host = u->host_or_empty();
  for (std::string_view domain : request.cookie_domains) {
    if (host_in(host, domain)) return true;
  }
  return false;
}

bool plain_cookie_text(std::string_view value) {
  for (char c : value) {
    if (c <= ' ' || c >= 127 || c == ';' || c == ',' || c == '"' || c == '\\') return false;
  }
  return true;
}

// The name=value pairs of a Cookie header text, in order.
std::vector<std::pair<std::string_view, std::string_view>> cookie_pairs(std::string_view cookies) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!cookies.empty()) {
    const std::size_t end = cookies.find(';');
    std::string_view item = plumacast::base::text::trim(cookies.substr(0, end));
    cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    pairs.emplace_back(plumacast::base::text::trim(item.substr(0, eq)), item.substr(eq + 1));
  }
  return pairs;
}

}  // namespace

std::optional<std::string> set_cookie(const Page& page, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [header, value] : page.headers) {
    if (header != "set-cookie") continue;
    const std::string_view line = value;
    const std::string_view first = line.substr(0, line.find(';'));
    const std::size_t eq = first.find('=');
    if (eq == std::string_view::npos || plumacast::base::text::trim(first.substr(0, eq)) != name) {
      continue;
    }
    const std::string_view cookie = plumacast::base::text::trim(first.substr(eq + 1));
    found = plain_cookie_text(cookie) ? std::optional<std::string>(cookie) : std::nullopt;
  }
  return found;
}

std::optional<std::string> cookie_value(std::string_view cookies, std::string_view name) {
  for (const auto& [key, value] : cookie_pairs(cookies)) {
    if (key == name) return std::string(value);
  }
  return std::nullopt;
}

std::string with_cookie(std::string_view cookies, std::string_view name, std::string_view value) {
  std::string out;
  bool replaced = false;
  for (const auto& [key, old] : cookie_pairs(cookies)) {
    if (!out.empty()) out += "; ";
    out.append(key).append("=");
    if (key == name && !replaced) {
      out += value;
      replaced = true;
    } else {
      out += old;
    }
  }
  if (!replaced) {
    if (!out.empty()) out += "; ";
    out.append(name).append("=").append(value);
  }
  return out;
}

bool host_in(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string without_secrets(std::string message) {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string proxy(plumacast::base::text::trim(value));
    if (proxy.empty()) continue;
    auto u = plumacast::resolve::url::Url::parse(proxy);
    if (!u) u = plumacast::resolve::url::Url::parse("http://" + proxy);
    if (u && !u->password().empty()) {
      message = plumacast::resolve::text::replace_all(message, u->password(), "***");
      message = plumacast::resolve::text::replace_all(
          message, plumacast::resolve::url::percent_decode(u->password()), "***");
    }
    if (u && u->has_credentials())
      message = plumacast::resolve::text::replace_all(message, proxy, "***");
  }
  return message;
}

Deadline::Deadline(Timeout timeout) : end_(std::chrono::steady_clock::now() + timeout) {}

Timeout Deadline::left() const {
  const auto left = std::chrono::duration_cast<Timeout>(end_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : Timeout(0);
}

plumacast::base::Result<std::string> text(const Request& request) {
  auto fetched = page(request);
  if (!fetched) return plumacast::base::fail(fetched.error());
  return std::move(fetched->body);
}

plumacast::base::Result<Page> page(const Request& request) {
  if (request.timeout.count() <= 0) return plumacast::base::fail("网络请求超时");
  plumacast::resolve::net::ClientOptions options;
  options.timeout = request.timeout;
  const bool with_cookies =
      request.cookies && !request.cookies->empty() && cookies_allowed(request);
  if (with_cookies) {
    options.redirect = [](const plumacast::resolve::url::Url&, std::size_t) { return false; };
  } else if (request.redirect) {
    options.redirect = request.redirect;
  } else {
    options.redirect = [](const plumacast::resolve::url::Url&, std::size_t requested) {
      return requested < kMaxChain;
    };
  }
  auto client = plumacast::resolve::net::HttpClient::create(std::move(options));
  if (!client) return plumacast::base::fail(without_secrets(client.error().message));
  plumacast::resolve::net::RequestOptions opts;
  opts.max_body = kBodyLimit;
  for (const auto& [name, value] : request.headers) opts.headers.push_back(name + ": " + value);
  if (with_cookies) opts.headers.push_back("Cookie: " + *request.cookies);
  auto response = request.body ? client->post(request.address, *request.body, opts)
                               : client->get(request.address, opts);
  if (!response) {
    std::string message = response.error().message;
    constexpr std::string_view kFailed = "网络请求失败：";
    if (message.starts_with(kFailed)) {
      message = "网络连接失败：" + message.substr(kFailed.size());
    }
    return plumacast::base::fail(without_secrets(std::move(message)));
  }
  if (response->status >= 400) return plumacast::base::fail(status_message(response->status));
  if (response->status < 200 || response->status >= 300 || !response->body) {
    return plumacast::base::fail(std::string(kUnreadable));
  }
  return Page{response->final_url, plumacast::base::text::lossy_utf8(*response->body),
              std::move(response->headers)};
}

plumacast::base::Result<Value> json(const Request& request) {
  auto body = text(request);
  if (!body) return plumacast::base::fail(body.error());
  auto parsed = plumacast::base::json::parse(*body, plumacast::base::json::Repeats::last_wins);
  if (!parsed) return plumacast::base::fail(std::string(kUnreadable));
  return std::move(*parsed);
}

}  // namespace linkscout::streams::http
