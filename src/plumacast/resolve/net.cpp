#include "plumacast/resolve/net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "plumacast/resolve/cookie_jar.hpp"
#include "plumacast/resolve/curl_library.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/rednote.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve::net {

namespace {

constexpr std::size_t kMaxRedirectChain = 5;  // addresses requested, the first included
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

ProxyRoute decide_route(std::string_view proxy_setting) {
  const std::string_view setting = base::text::trim(proxy_setting);
  if (!setting.empty()) return {std::string(setting), kLabelSetting, std::nullopt};
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::text::is_valid_utf8(value)) continue;
    const std::string_view trimmed = base::text::trim(value);
    if (!trimmed.empty()) return {std::string(trimmed), kLabelEnvironment, std::nullopt};
  }
  return {std::string(), kLabelDirect, std::nullopt};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer collects. The callbacks run on the calling thread.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  const RequestOptions* request = nullptr;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t header_bytes = 0;
  std::string body;
  bool body_wanted = true;
  bool body_dropped = false;  // not wanted, over the cap, or refused by the sink
  bool sinking = false;       // this response's body goes to the request's sink
  std::uint64_t sunk = 0;
  bool headers_too_large = false;
  bool refused_peer = false;  // a guarded request met a local address
};

// The guard of a platform's stream address: the address a connection is
// about to be made to, after every lookup curl did, redirects included.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    HostAddress a;
    bool known = false;
    if (address->family == AF_INET &&
        address->addrlen >= static_cast<unsigned int>(sizeof(sockaddr_in))) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr,
                  4);
      known = true;
    } else if (address->family == AF_INET6 &&
               address->addrlen >= static_cast<unsigned int>(sizeof(sockaddr_in6))) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr,
                  16);
      known = true;
    }
    if (!known || is_refused_stream_address(a, test_loopback_streams_allowed())) {
      t->refused_peer = true;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The head of a response is complete: decide on its body now, before
    // waiting for any of it.
    long status = 0;
    t->curl->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;
    if (t->body_wanted && t->request->read_body_if) {
      t->body_wanted = t->request->read_body_if(t->url, status);
    }
    curl_off_t declared = -1;
    t->curl->easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    const bool prefix = t->request->sink_takes_prefix && t->request->body_sink;
    if (!t->body_wanted ||
        (!prefix && declared >= 0 && static_cast<std::uint64_t>(declared) > t->request->max_body)) {
      t->body_dropped = true;
      return 0;
    }
    // Only a body that is the answer goes to the sink, never that of a
    // redirect hop or an error page.
    t->sinking = t->request->body_sink && status >= 200 && status < 300;
    return n;
  }
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx one before it is forgotten).
    t->headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = text::ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->body_wanted) {
    t->body_dropped = true;
    return 0;
  }
  curl_off_t declared = -1;
  t->curl->easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  const std::size_t cap = t->request->max_body;
  if (t->sinking) {
    if (!t->request->sink_takes_prefix && declared >= 0 &&
        static_cast<std::uint64_t>(declared) > cap) {
      t->body_dropped = true;
      return 0;
    }
    // The sink sees every byte up to the cap, however the server cut its
    // body into pieces; the piece that crosses the cap is cut there and
    // the transfer stops.
    const std::size_t room = cap - std::min<std::uint64_t>(t->sunk, cap);
    const std::size_t take = std::min(n, room);
    const bool more = take > 0 && t->request->body_sink(std::string_view(data, take));
    t->sunk += take;
    if (!more || take < n) {
      t->body_dropped = true;
      return 0;
    }
    return n;
  }
  if ((declared >= 0 && static_cast<std::uint64_t>(declared) > cap) || t->body.size() + n > cap) {
    t->body_dropped = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop.stop_requested() ? 1 : 0;
}

#ifdef PLUMACAST_TEST_HOOKS
std::mutex g_hooks_mutex;
test_hooks::Transport g_hooks;
#endif

struct EasyDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct ListDeleter {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};

}  // namespace

std::shared_ptr<CookieJar> make_cookie_jar() {
  return std::make_shared<CookieJar>();
}

bool add_cookie(CookieJar& jar, std::string_view set_cookie) {
  return jar.add(set_cookie);
}

ProxyRoute tiktok_proxy_route(std::string_view proxy_setting) {
  return decide_route(proxy_setting);
}

base::Result<std::string> bigo_proxy_route(std::string_view proxy_setting) {
  ProxyRoute route = decide_route(proxy_setting);
  if (route.message) return base::fail(std::string(*route.message));
  if (route.proxy.empty()) return std::string();
  auto u = url::Url::parse(route.proxy);
  if (!u) return base::fail("BIGO" + std::string(route.label) + "格式无效，请检查设置");
  if (u->scheme() != "http" || !u->host() || !u->username().empty() || !u->password().empty() ||
      u->path() != "/" || u->query() || u->fragment()) {
    return base::fail("BIGO 请使用不含账号密码的 HTTP 代理地址");
  }
  return route.proxy;
}

bool rednote_redirect_policy(const url::Url& target, std::size_t requested) {
  return requested < kMaxRedirectChain && rednote::is_https_rednote_url(target);
}

bool douyin_redirect_policy(const url::Url& target, std::size_t requested) {
  return requested < kMaxRedirectChain && resolve::is_douyin_https_url(target);
}

std::optional<std::string> Response::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

base::Result<std::string> client_proxy_address(std::string_view proxy_setting) {
  const std::string text(base::text::trim(proxy_setting));
  // The address parser would drop tabs and line breaks and read a space as
  // the end; what a helper or a child receives is the text itself, so the
  // text must be the address and nothing else. A leading "-" would read as
  // an option to a child.
  const bool stray = std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  auto u = url::Url::parse(text);
  if (!u || !u->host() || u->host()->empty()) u = url::Url::parse("http://" + text);
  if (stray || text.starts_with('-') || !u || !u->host() || u->host()->empty() ||
      u->host()->starts_with('-') || (u->path() != "/" && !u->path().empty()) || u->query() ||
      u->fragment()) {
    return base::fail("代理地址无效，请在“设置 → HTTP 代理”填写形如 http://127.0.0.1:7890 的地址");
  }
  const std::string& scheme = u->scheme();
  const bool socks =
      scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
  if (scheme != "http" && scheme != "https" && !socks) {
    return base::fail("代理地址的类型不受支持，请使用 HTTP、HTTPS 或 SOCKS 代理");
  }
  std::string address = u->serialize();
  if (socks && !u->port() && scheme != "socks4") {
    // Non-special schemes keep the host as written; the port goes right
    // after the authority.
    const std::size_t host_start = address.find("//") + 2;
    const std::size_t path_start = address.find_first_of("/?#", host_start);
    address.insert(path_start == std::string::npos ? address.size() : path_start, ":1080");
  }
  return address;
}

base::Result<HttpClient> HttpClient::create(ClientOptions options) {
  if (!base::text::trim(options.proxy).empty()) {
    auto address = client_proxy_address(options.proxy);
    if (!address) return base::fail(address.error());
    options.proxy = std::move(*address);
  } else {
    options.proxy.clear();
  }
  if (!options.redirect) {
    options.redirect = [](const url::Url&, std::size_t requested) {
      return requested < kMaxRedirectChain;
    };
  }
  return HttpClient(std::move(options));
}

base::Result<Response> HttpClient::get(std::string_view address,
                                       const RequestOptions& request) const {
  return perform(address, request, std::nullopt);
}

base::Result<Response> HttpClient::post(std::string_view address, std::string_view body,
                                        const RequestOptions& request) const {
  return perform(address, request, body);
}

base::Result<Response> HttpClient::perform(std::string_view address, const RequestOptions& request,
                                           std::optional<std::string_view> body) const {
  auto current = url::Url::parse(base::text::trim(address));
  if (!current || (current->scheme() != "http" && current->scheme() != "https")) {
    return base::fail("请求地址无效，只支持 http 和 https 地址");
  }
  const auto& loaded = curl_library();
  if (!loaded) return base::fail("网络请求创建失败：" + loaded.error().message);
  const CurlLibrary* curl = &*loaded;
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::size_t requested = 0;
  while (true) {
    ++requested;
    // The request's headers in their order, then the cookies the store holds
    // for this hop's address (an earlier hop may just have set them).
    curl_slist* list = nullptr;
    std::vector<std::string> lines = request.headers;
    if (options_.cookies) {
      const std::string cookie = options_.cookies->header_for(*current);
      if (!cookie.empty()) lines.push_back("Cookie: " + cookie);
    }
    for (const auto& h : lines) {
      curl_slist* next = curl->slist_append(list, h.c_str());
      if (next == nullptr) {
        curl->slist_free_all(list);
        return base::fail("网络请求创建失败");
      }
      list = next;
    }
    const std::unique_ptr<curl_slist, ListDeleter> headers(list, ListDeleter{curl});
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return base::fail("网络请求超时");
    std::unique_ptr<CURL, EasyDeleter> easy(curl->easy_init(), EasyDeleter{curl});
    if (!easy) return base::fail("网络请求创建失败");
    CURL* c = easy.get();
    Transfer t;
    t.curl = curl;
    t.easy = c;
    t.request = &request;
    t.body_wanted = request.read_body;
    char error[CURL_ERROR_SIZE] = {0};
    const std::string target = current->serialize();
    t.url = target;
    // Through a proxy the connection is the proxy's to make: each hop's host
    // is checked here by its own lookup instead.
    if (request.guard_connections && !options_.proxy.empty() &&
        (!current->host() || is_refused_resolved_stream_host(*current->host()))) {
      return base::fail(std::string(kLocalStreamRefused));
    }
    curl->easy_setopt(c, CURLOPT_URL, target.c_str());
    curl->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(remaining.count()));
    curl->easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl->easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl->easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl->easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl->easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl->easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl->easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl->easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (headers) curl->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (body) {
      curl->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl->easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }
    if (!options_.proxy.empty()) {
      curl->easy_setopt(c, CURLOPT_PROXY, options_.proxy.c_str());
      // The setting replaces the environment entirely, no_proxy included.
      curl->easy_setopt(c, CURLOPT_NOPROXY, "");
    } else if (request.guard_connections) {
      // Direct, so the address checked is the stream's own, not a proxy's
      // from the environment.
      curl->easy_setopt(c, CURLOPT_PROXY, "");
    }
    if (request.guard_connections && options_.proxy.empty()) {
      curl->easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
      curl->easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    }
#ifdef PLUMACAST_TEST_HOOKS
    std::unique_ptr<curl_slist, ListDeleter> connect_to(nullptr, ListDeleter{curl});
    std::string ca_file;
    {
      std::lock_guard lock(g_hooks_mutex);
      for (const auto& entry : g_hooks.connect_to) {
        if (curl_slist* next = curl->slist_append(connect_to.get(), entry.c_str())) {
          (void)connect_to.release();
          connect_to.reset(next);
        }
      }
      ca_file = g_hooks.ca_file;
    }
    if (connect_to) curl->easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    if (!ca_file.empty()) curl->easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
#endif
    const CURLcode rc = curl->easy_perform(c);
    const bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && t.body_dropped;
    if (rc != CURLE_OK && !stopped_on_purpose) {
      if (t.refused_peer) return base::fail(std::string(kLocalStreamRefused));
      if (rc == CURLE_ABORTED_BY_CALLBACK) return base::fail("网络请求已取消");
      if (rc == CURLE_OPERATION_TIMEDOUT) return base::fail("网络请求超时");
      if (t.headers_too_large) return base::fail("网络请求失败：响应头过大");
      std::string detail = error[0] != '\0' ? error : curl->easy_strerror(rc);
      return base::fail("网络请求失败：" + detail);
    }
    if (options_.cookies) {
      for (const auto& [name, value] : t.headers) {
        if (name == "set-cookie") options_.cookies->store(*current, value);
      }
    }
    Response response;
    curl->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t declared = -1;
    curl->easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared >= 0) response.content_length = static_cast<std::uint64_t>(declared);
    response.final_url = target;
    response.headers = std::move(t.headers);
    if (is_redirect(response.status)) {
      if (auto location = response.header("location")) {
        auto next = url::Url::parse(*location, *current);
        if (next && (next->scheme() == "http" || next->scheme() == "https") &&
            options_.redirect(*next, requested)) {
          current = std::move(next);
          if (response.status != 307 && response.status != 308) body.reset();
          continue;
        }
      }
    }
    if (request.read_body && !t.body_dropped) response.body = std::move(t.body);
    return response;
  }
}

base::Result<HttpClient> build_http_client(const model::Settings& settings) {
  ClientOptions options;
  options.proxy = std::string(base::text::trim(settings.proxy));
  return HttpClient::create(std::move(options));
}

base::Result<HttpClient> build_http_client_like(const HttpClient& route) {
  ClientOptions options;
  options.proxy = route.options().proxy;
  return HttpClient::create(std::move(options));
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return "HTTP " + std::to_string(status) + " " + std::string(phrase);
  }
  return "HTTP " + std::to_string(status);
}

#ifdef PLUMACAST_TEST_HOOKS
void test_hooks::set_transport(resolve::net::test_hooks::Transport transport) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(transport);
}
#endif

}  // namespace plumacast::resolve::net
