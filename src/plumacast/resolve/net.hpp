#pragma once
// Proxy routes and the HTTP client of stream resolution.
//
// Every client request is bounded: a total time-out for the whole redirect
// chain, a cap on every body read (a body over the cap is not kept, also when
// the server declares no length or streams forever), a redirect rule that
// decides each hop, and only http and https anywhere in the chain.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve::net {

// ---- proxy routes -------------------------------------------------------------

inline constexpr std::string_view kLabelSetting = "软件 HTTP 代理";
inline constexpr std::string_view kLabelEnvironment = "环境变量代理";
inline constexpr std::string_view kLabelDirect = "系统直连／VPN 全局线路";

struct ProxyRoute {
  std::string proxy;  // empty: direct connection
  std::string_view label;
  std::optional<std::string_view> message;  // only when no usable route exists

  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// The `proxy` setting, else the first usable proxy environment variable
// (https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY, all_proxy, ALL_PROXY),
// else direct. On this system the environment is the system proxy.
ProxyRoute tiktok_proxy_route(std::string_view proxy_setting);

// The same decision, then only a plain "http://host[:port]" proxy passes.
base::Result<std::string> bigo_proxy_route(std::string_view proxy_setting);

// ---- HTTP client --------------------------------------------------------------

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131 Safari/537.36";
inline constexpr std::size_t kShareBodyLimit = 2 * 1024 * 1024;

// Decides one redirect hop: the target (already resolved, http or https) and
// how many addresses the chain has requested so far, the first included.
using RedirectPolicy = std::function<bool(const url::Url& target, std::size_t requested)>;

// https Rednote targets while fewer than five addresses were requested.
bool rednote_redirect_policy(const url::Url& target, std::size_t requested);
// https targets on a Douyin site domain, same count limit.
bool douyin_redirect_policy(const url::Url& target, std::size_t requested);

// A cookie store that clients share: what one reply sets is sent with the
// next requests of every client that holds the same store.
class CookieJar;
std::shared_ptr<CookieJar> make_cookie_jar();
// Adds one cookie as a Set-Cookie text that names its Domain (a saved
// session handed to a client); false when the store refuses it.
bool add_cookie(CookieJar& jar, std::string_view set_cookie);

struct ClientOptions {
  std::chrono::milliseconds timeout{8000};  // whole chain, body included
  std::string user_agent{kUserAgent};
  // Empty: the environment's proxy variables apply. Otherwise the proxy for
  // every request and scheme, replacing the environment (no_proxy included).
  std::string proxy;
  RedirectPolicy redirect = rednote_redirect_policy;
  std::shared_ptr<CookieJar> cookies;  // none: no cookies kept or sent
};

struct RequestOptions {
  bool read_body = true;
  std::size_t max_body = kShareBodyLimit;
  // Asked once the final response's head has arrived (its address and
  // status): false leaves the body unread.
  std::function<bool(std::string_view final_url, long status)> read_body_if;
  std::vector<std::string> headers;  // "Name: value"
  std::stop_token stop;
  // When set, the body of a 2xx final response goes here piece by piece
  // instead of into memory, `max_body` counting what was handed over (the
  // piece that crosses the cap is cut at it, then the transfer stops); false
  // stops the transfer and drops the body. `Response::body` is then an empty
  // text once the whole body went through. Other statuses are kept as usual.
  std::function<bool(std::string_view piece)> body_sink;
  // For a stream address a platform gave: every connection of the chain is
  // checked by the address it is made to (local_host.hpp) and goes direct,
  // or, through the client's proxy, each hop's host by its lookup here. A
  // refusal fails with kLocalStreamRefused.
  bool guard_connections = false;
  // The sink wants the body's first `max_body` bytes only: a longer body,
  // declared or not, is read up to the cap and the transfer stops there.
  bool sink_takes_prefix = false;
};

struct Response {
  long status = 0;
  std::string final_url;                        // after the redirects that were followed
  std::optional<std::uint64_t> content_length;  // as declared by the server
  // Header names lower-cased, in the order received (last response only).
  std::vector<std::pair<std::string, std::string>> headers;
  // Nothing when not asked for, declared or found larger than the cap, or
  // when reading it failed.
  std::optional<std::string> body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

class HttpClient {
 public:
  // Fails when the proxy text is not an accepted proxy address.
  static base::Result<HttpClient> create(ClientOptions options);

  // One GET. A failed connection, a time-out or a cancellation fails; a
  // redirect the rule does not follow is the final response.
  base::Result<Response> get(std::string_view address, const RequestOptions& request = {}) const;
  // One POST of `body` (its content type among the request's headers). A
  // 301, 302 or 303 redirect goes on as a GET, 307 and 308 as the same POST.
  base::Result<Response> post(std::string_view address, std::string_view body,
                              const RequestOptions& request = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(ClientOptions options) : options_(std::move(options)) {}
  base::Result<Response> perform(std::string_view address, const RequestOptions& request,
                                 std::optional<std::string_view> body) const;
  ClientOptions options_;
};

// The proxy text as the client uses it: "http://" added to a text without a
// scheme, port 1080 for a SOCKS address without one. Refused: white space or
// control characters anywhere, a leading "-" (of the text or the host), a
// path, query or fragment. The settings save asks the same.
base::Result<std::string> client_proxy_address(std::string_view proxy_setting);

// 8 s, the fixed user agent, the Rednote redirect rule, no cookies, and the
// `proxy` setting when it is not blank.
base::Result<HttpClient> build_http_client(const model::Settings& settings);

// The same defaults over another client's proxy (the route the user chose
// for that request).
base::Result<HttpClient> build_http_client_like(const HttpClient& route);

// "HTTP 429 Too Many Requests": the code with its standard reason phrase,
// since HTTP/2 carries none and servers may send none; the code alone when
// it has no standard phrase.
std::string status_text(long status);

#ifdef PLUMACAST_TEST_HOOKS
// Test builds only: lets the platforms' host names reach loopback servers.
namespace test_hooks {
struct Transport {
  std::vector<std::string> connect_to;  // "host:port:127.0.0.1:port" (curl CONNECT_TO)
  std::string ca_file;                  // trust anchors for the loopback TLS server
};
void set_transport(Transport transport);
}  // namespace test_hooks
#endif

}  // namespace plumacast::resolve::net
