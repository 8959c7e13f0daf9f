#pragma once
// The requests of the platform modules, on the program's HTTP client. The
// proxy is libcurl's own reading of the proxy variables plumacast sets.
//
// Every request: http or https, at most 5 redirects, a body of at most
// 4 MiB, the time-out it is given (at most 12 s by the callers), the body
// decoded as UTF-8 with U+FFFD for bad bytes. Failures carry the texts the
// app classifies:
//   no connection        "网络连接失败：" + libcurl's text
//   time-out             "网络请求超时"
//   HTTP 403 / 429 / ≥400 "平台拒绝访问（HTTP 403）" / "平台请求过于频繁（HTTP 429）" /
//                        "平台请求失败（HTTP N）"
//   bad JSON, too large  "平台返回的数据无法识别"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linkscout/streams/library.hpp"
#include "plumacast/resolve/net.hpp"

namespace linkscout::streams::http {

inline constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

inline constexpr std::string_view kUnreadable = "平台返回的数据无法识别";
inline constexpr std::string_view kRoomUnknown = "直播间不存在";
inline constexpr std::string_view kCaptcha = "平台要求安全验证";
inline constexpr std::string_view kLoginWall = "平台需要登录";
inline constexpr std::string_view kStreamStep = "直播源解析失败：";

struct Request {
  std::string address;
  Timeout timeout = kRequestTimeout;
  Headers headers;                  // sent in this order
  std::optional<std::string> body;  // a POST with this body
  // Cookie text sent only when the address is https on one of these
  // domains; such a request follows no redirect.
  std::optional<std::string> cookies;
  std::span<const std::string_view> cookie_domains;
  // Which redirects to follow (plumacast::resolve::net::rednote_redirect_policy for the
  // Rednote desktop page); none given: any http(s) target, at most 5.
  plumacast::resolve::net::RedirectPolicy redirect;
};

struct Page {
  std::string final_url;  // after the redirects that were followed
  std::string body;
  // The last response's headers, names lower-cased, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
};

plumacast::base::Result<std::string> text(const Request& request);
// The body with the address it came from: a share link's room lies in
// where its redirects end.
plumacast::base::Result<Page> page(const Request& request);
// The body parsed as JSON (repeated keys: the last counts).
plumacast::base::Result<Value> json(const Request& request);

// The time left of a fetch that makes more than one request: each request
// gets what the earlier ones left of the fetch's time-out.
class Deadline {
 public:
  explicit Deadline(Timeout timeout);
  Timeout left() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// `message` with every proxy password and proxy text of the environment
// replaced by "***".
std::string without_secrets(std::string message);

// The value the page's Set-Cookie headers give the cookie `name` (the last
// one counts); none when they set none or a value that is no plain cookie
// text (printable ASCII without spaces, ";" or ",").
std::optional<std::string> set_cookie(const Page& page, std::string_view name);
// The value of the cookie `name` in a Cookie header text.
std::optional<std::string> cookie_value(std::string_view cookies, std::string_view name);
// `cookies` with the cookie `name` set to `value`: replaced where it was,
// else added at the end.
std::string with_cookie(std::string_view cookies, std::string_view name, std::string_view value);

// Whether `host` is `domain` or ends with "." and `domain`.
bool host_in(std::string_view host, std::string_view domain);

}  // namespace linkscout::streams::http
