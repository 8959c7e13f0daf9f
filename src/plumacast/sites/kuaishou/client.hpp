#pragma once
// The one HTTP client of the Kuaishou checks: a desktop browser's user
// agent, the proxy the checks are bound to, 15 s per request, up to 8
// redirects, and a cookie store that lives as long as the client, so the
// visitor cookies of the site's root page go with the later page requests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/resolve/net.hpp"

namespace plumacast::sites::kuaishou {

inline constexpr std::string_view kKuaishouUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/145.0.0.0 Safari/537.36 Edg/145.0.0.0";
inline constexpr std::chrono::seconds kKuaishouRequestTimeout{15};
inline constexpr std::size_t kKuaishouMaxRedirects = 8;

// An error with the message the user reads and the error it arose from.
struct KuaishouError {
  std::string message;
  std::string cause;  // may be empty

  // The message, then ": " and the cause when there is one.
  std::string full_text() const { return cause.empty() ? message : message + ": " + cause; }
};

class KuaishouHttpClient {
 public:
  // `proxy_key`: the trimmed proxy setting, empty for none. Fails with the
  // proxy reader's error.
  static base::Result<std::shared_ptr<KuaishouHttpClient>> create(std::string_view proxy_key);

  // One GET through the cookie store: the cookies of every redirect hop
  // are kept and sent on; 15 s for the whole chain. `request.headers` go
  // out in their order, the cookies after them.
  base::Result<resolve::net::Response> get(std::string_view address,
                                           const resolve::net::RequestOptions& request) const;

  // The same route, user agent and limits without the cookie store, for
  // callers that take a plain client (the share-link expansion).
  const resolve::net::HttpClient& plain() const { return plain_; }

 private:
  KuaishouHttpClient(resolve::net::HttpClient with_cookies, resolve::net::HttpClient plain)
      : with_cookies_(std::move(with_cookies)), plain_(std::move(plain)) {}
  resolve::net::HttpClient with_cookies_;
  resolve::net::HttpClient plain_;
};

}  // namespace plumacast::sites::kuaishou
