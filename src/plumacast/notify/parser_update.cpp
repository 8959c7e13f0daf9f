/*
 * Decides whether the installed helper is out of date by fetching a JSON manifest and comparing
 * version numbers. parser_check drives the sequence: validate_parser_source takes the manifest
 * address from the settings, restricts where it may point and turns the answer into a checked
 * ParserManifest, then installed_parser_version supplies the other side of the comparison. The
 * outcome goes to the caller, to the shared status in the core and to the event log. An error in
 * either step returns before the shared status is touched, so the previous result stays in place.
 */
#include "plumacast/notify/parser_update.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "plumacast/base/time.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::notify {
namespace {

constexpr std::size_t kManifestLimit = 64 * 1024;

// 64 hex digits spell the 32 bytes of a SHA-256 digest. Both letter cases pass and the text is
// handed on unchanged, so a comparison with a computed digest has to ignore case.
bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

std::array<std::uint64_t, 4> parse_version(std::string_view text) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::array<std::uint64_t, 4> out{0, 0, 0, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    std::uint64_t n = 0;
    bool overflow = false;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently:
      // 18446744073709551615 still fits, one more turns the piece into 0.
      if (n > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + d;
    }
    out[i] = overflow ? 0 : n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

resolve::net::RedirectPolicy parser_redirect_policy(std::string manifest_host) {
  return [host = std::move(manifest_host)](const resolve::url::Url& target, std::size_t requested) {
    return target.scheme() == "https" && target.host_or_empty() == host && requested < 5;
  };
}

base::Result<ParserManifest> validate_parser_source(core::CoreState& core) {
  // The store lock ends with this lambda, so it is not held during the name lookup and a request
  // that may take 20 seconds.
  base::Result<model::Settings> settings = [&] {
    auto lock = core.store.lock();
    return store::load_settings(*lock);
  }();
  if (!settings) return base::fail(settings.error());
  auto source = resolve::url::Url::parse(os::trim_white_space(settings->parser_manifest_url));
  if (!source || !source->host()) return base::fail("解析器更新源地址无效");
  if (source->scheme() != "https") return base::fail("解析器更新源必须使用 HTTPS");
  const std::string host = source->host_or_empty();
  // An update source on this machine or its network would let any local
  // program (or any device on the network) hand out the helper; the
  // shared refusal also knows the IPv6 forms of those addresses, and a name
  // counts by what it resolves to.
  if (resolve::net::resolves_to_local_network(host))
    return base::fail("解析器更新源不能指向本机地址");

  resolve::net::ClientOptions options;
  options.timeout = std::chrono::seconds(20);
  options.redirect = parser_redirect_policy(host);
  auto client = resolve::net::HttpClient::create(std::move(options));
  if (!client) return base::fail(client.error());
  resolve::net::RequestOptions request;
  request.max_body = kManifestLimit;
  request.read_body_if = [](std::string_view, long status) { return status < 400; };
  auto response = client->get(source->serialize(), request);
  if (!response) return base::fail(response.error());
  // Comes before the body test so that an HTTP error is reported with its code and not as a
  // malformed manifest.
  if (response->status >= 400)
    return base::fail("网络请求失败：HTTP " + std::to_string(response->status));
  if (!response->body) return base::fail("解析器更新清单格式无效");
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and
  // fails the next test.
  const auto doc = nlohmann::json::parse(*response->body, nullptr, false);
  if (!doc.is_object()) return base::fail("解析器更新清单格式无效");
  ParserManifest manifest;
  for (auto [key, field] :
       {std::pair{"version", &manifest.version}, std::pair{"url", &manifest.url},
        std::pair{"sha256", &manifest.sha256}}) {
    auto it = doc.find(key);
    // get<std::string>() throws on another JSON type, so a bare number for "version" has to be
    // refused here.
    if (it == doc.end() || !it->is_string()) return base::fail("解析器更新清单格式无效");
    *field = it->get<std::string>();
  }
  auto download = resolve::url::Url::parse(manifest.url);
  if (!download || !download->host()) return base::fail("解析器下载地址无效");
  if (download->scheme() != "https") return base::fail("解析器下载地址必须使用 HTTPS");
  if (download->host_or_empty() != host)
    return base::fail("解析器下载地址必须与更新清单使用同一域名");
  if (os::trim_white_space(manifest.version).empty() || !hex64(manifest.sha256))
    return base::fail("解析器更新清单格式无效");
  return manifest;
}

base::Result<std::string> installed_parser_version(core::CoreState& core) {
  auto lock = core.store.lock();
  auto stored = store::get_app_state(*lock, "parser_version");
  if (!stored) return base::fail(stored.error());
  return stored->value_or(std::string(kDefaultParserVersion));
}

base::Result<model::ParserStatus> parser_check(core::CoreState& core) {
  auto manifest = validate_parser_source(core);
  if (!manifest) return base::fail(manifest.error());
  auto installed = installed_parser_version(core);
  if (!installed) return base::fail(installed.error());
  model::ParserStatus status;
  status.current_version = std::move(*installed);
  status.latest_version = manifest->version;
  status.update_available =
      parse_version(manifest->version) > parse_version(status.current_version);
  status.checked_at = base::timefmt::now_rfc3339();
  status.message = status.update_available ? "发现解析器 " + manifest->version + "，可以独立更新"
                                           : std::string("当前解析器已经是最新版");
  {
    // This mutex and the store lock are taken one after the other, not nested, so there is no lock
    // order between them to keep.
    std::lock_guard lock(core.parser_status.mutex);
    core.parser_status.value = status;
  }
  {
    auto lock = core.store.lock();
    (void)store::append_event_log(*lock, "info", "parser_check", "", "", status.message,
                                  manifest->version);
  }
  return status;
}

}  // namespace plumacast::notify
