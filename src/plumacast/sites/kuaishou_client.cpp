/*
 * Fetches a page over HTTP and follows redirects by hand, so that cookies set by one hop are
 * stored before the next request is built. create makes a client with the usual redirect rule and
 * derives from it the options of a client that follows none; get builds a fresh client from those
 * for each hop. The cookie jar belongs to the object and carries over from one get to the next,
 * while one deadline covers the whole chain of a call.
 */
#include "plumacast/sites/kuaishou_client.hpp"

#include <utility>

#include "plumacast/resolve/url.hpp"

namespace plumacast::platform {

namespace {

// Other 3xx statuses, such as 304, count as final answers and are handed back with the body the
// caller's filter allows.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

net::ClientOptions base_options(std::string_view proxy_key) {
  net::ClientOptions options;
  options.timeout = kKuaishouRequestTimeout;
  options.user_agent = std::string(kKuaishouUserAgent);
  options.proxy = std::string(proxy_key);
  options.redirect = [](const url::Url&, std::size_t requested) {
    return requested <= kKuaishouMaxRedirects;
  };
  return options;
}

}  // namespace

Result<std::shared_ptr<KuaishouHttpClient>> KuaishouHttpClient::create(std::string_view proxy_key) {
  auto plain = net::HttpClient::create(base_options(proxy_key));
  if (!plain) return fail(plain.error());
  // Copied before the client is moved away below.
  net::ClientOptions hop = plain->options();  // the proxy already in the client's form
  hop.redirect = [](const url::Url&, std::size_t) { return false; };
  return std::shared_ptr<KuaishouHttpClient>(
      new KuaishouHttpClient(std::move(hop), std::move(*plain)));
}

Result<net::Response> KuaishouHttpClient::get(std::string_view address,
                                              const net::RequestOptions& request) const {
  auto current = url::Url::parse(address);
  if (!current || (current->scheme() != "http" && current->scheme() != "https")) {
    return fail("请求地址无效，只支持 http 和 https 地址");
  }
  // One budget for the whole chain: with a timeout of T, a first hop that takes T/3 leaves 2T/3
  // for the rest. The timeout is a client option, which is why every hop needs its own client.
  const auto deadline = std::chrono::steady_clock::now() + kKuaishouRequestTimeout;
  for (std::size_t redirects = 0;; ++redirects) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return fail("网络请求超时");
    net::ClientOptions options = hop_;
    options.timeout = remaining;
    auto client = net::HttpClient::create(std::move(options));
    if (!client) return fail(client.error());

    // A fresh copy per hop keeps the Cookie header of one address from piling up on the request to
    // the next.
    net::RequestOptions hop = request;
    const std::string cookie = cookies_.header_for(*current);
    if (!cookie.empty()) hop.headers.push_back("Cookie: " + cookie);
    // A redirect's own body is never wanted.
    hop.read_body_if = [&request](std::string_view final_url, long status) {
      // Asks the caller's filter through request, since hop.read_body_if is this very lambda by
      // now.
      if (is_redirect(status)) return false;
      return !request.read_body_if || request.read_body_if(final_url, status);
    };
    auto response = client->get(current->serialize(), hop);
    if (!response) return response;
    for (const auto& [name, value] : response->headers) {
      // Stored before the redirect decision, so cookies of intermediate and failing answers count
      // too. The match is exact and relies on lower-case header names.
      if (name == "set-cookie") cookies_.store(*current, value);
    }
    // With a limit of N the chain makes at most N + 1 requests; the last redirect is then returned
    // as the response, not as an error. The same goes for a redirect with a missing, unreadable or
    // non-HTTP target, so callers must check the status.
    if (!is_redirect(response->status) || redirects >= kKuaishouMaxRedirects) return response;
    const auto location = response->header("location");
    if (!location) return response;
    auto next = url::Url::parse(*location, *current);
    if (!next || (next->scheme() != "http" && next->scheme() != "https")) return response;
    current = std::move(next);
  }
}

}  // namespace plumacast::platform
