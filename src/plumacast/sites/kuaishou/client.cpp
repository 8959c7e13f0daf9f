/*
 * Builds two HTTP clients from the same base options and sends the checks' GETs through the one
 * with a cookie jar. Creation succeeds only when both clients could be made.
 */
#include "plumacast/sites/kuaishou/client.hpp"

#include <utility>

#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::kuaishou {

namespace {

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

resolve::net::ClientOptions base_options(std::string_view proxy_key) {
  resolve::net::ClientOptions options;
  options.timeout = kKuaishouRequestTimeout;
  options.user_agent = std::string(kKuaishouUserAgent);
  options.proxy = std::string(proxy_key);
  // A count of 8 is still followed, 9 is refused.
  options.redirect = [](const resolve::url::Url&, std::size_t requested) {
    return requested <= kKuaishouMaxRedirects;
  };
  return options;
}

}  // namespace

base::Result<std::shared_ptr<KuaishouHttpClient>> KuaishouHttpClient::create(
    std::string_view proxy_key) {
  auto plain = resolve::net::HttpClient::create(base_options(proxy_key));
  if (!plain) return base::fail(plain.error());
  // A fresh set of options, so the jar belongs to this client alone and the plain one stays
  // without cookies.
  resolve::net::ClientOptions options = base_options(proxy_key);
  options.cookies = resolve::net::make_cookie_jar();
  auto with_cookies = resolve::net::HttpClient::create(std::move(options));
  if (!with_cookies) return base::fail(with_cookies.error());
  return std::shared_ptr<KuaishouHttpClient>(
      new KuaishouHttpClient(std::move(*with_cookies), std::move(*plain)));
}

base::Result<resolve::net::Response> KuaishouHttpClient::get(
    std::string_view address, const resolve::net::RequestOptions& request) const {
  // Works on a copy, leaving the caller's options untouched; the lambda refers to the original,
  // which outlives the call.
  resolve::net::RequestOptions hop = request;
  // A redirect's own body is never wanted.
  hop.read_body_if = [&request](std::string_view final_url, long status) {
    // Redirects are answered before the caller's own test, which therefore never sees those five
    // statuses. Without such a test the body of any other status is read.
    if (is_redirect(status)) return false;
    return !request.read_body_if || request.read_body_if(final_url, status);
  };
  return with_cookies_.get(address, hop);
}

}  // namespace plumacast::sites::kuaishou
