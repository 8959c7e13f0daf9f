/*
 * Settles one room's address and reports a live, not-live or unconfirmed answer for it. A
 * live-room address goes straight to the stream helper; a profile address goes down a ladder of
 * sources: the remembered live page, the homepage over HTTP, the helper on the profile, then a
 * probe window. The first definite answer ends the ladder, and when none comes the errors of the
 * last three are joined into one message. The HTTP client and the probe outcomes are shared by the
 * process behind mutexes, while a Check carries the state of a single run, whose address step must
 * come before its profile step.
 */
#include "plumacast/sites/douyin/resolver.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "plumacast/base/text.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_window.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/share.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/douyin/probe.hpp"
#include "plumacast/sites/douyin/profile.hpp"
#include "plumacast/sites/douyin/share_page.hpp"

namespace plumacast::sites::douyin {

namespace {

using namespace std::chrono_literals;
using model::ResolveResult;

constexpr auto kHomepageTimeout = 8s;
constexpr auto kShareTimeout = 12s;
constexpr std::size_t kShareRedirects = 8;
constexpr auto kProbeLimit = 15s;
constexpr std::string_view kHomepageLiveStreamFailedText = "已确认主播开播，但直播流解析暂未成功";
constexpr std::string_view kProbeLiveStreamFailedText =
    "主页辅助检测已经确认开播，但当前直播流解析失败";
// Ends in a colon because the probe's latest progress text is appended to it.
constexpr std::string_view kProbeTimeoutText =
    "抖音主页辅助检测超时，当前状态暂时无法确认，将继续值守；最后检测：";
constexpr std::string_view kNoHelperEvidenceText = "未返回该主播的明确状态证据";

// The mutex guards `current`, which pairs the trimmed proxy text with the client built for it;
// only one route is kept at a time.
struct HomepageClient {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::shared_ptr<const resolve::net::HttpClient>>> current;
};

HomepageClient& homepage_client() {
  static HomepageClient shared;
  return shared;
}

// The client of the route; a new route gets a new client (and cookies),
// a proxy text that cannot be used leaves the stored one as it was.
base::Result<std::shared_ptr<const resolve::net::HttpClient>> homepage_client_for(
    std::string_view proxy) {
  // Trimmed so that the same proxy typed with stray spaces keeps its client and cookies.
  const std::string key(base::text::trim(proxy));
  HomepageClient& shared = homepage_client();
  // Held through the creation below, so two checks arriving with the same new proxy cannot each
  // build a client and split the cookies.
  std::lock_guard lock(shared.mutex);
  if (shared.current && shared.current->first == key) return shared.current->second;
  resolve::net::ClientOptions options;
  options.timeout = kHomepageTimeout;
  options.proxy = key;
  options.redirect = resolve::net::douyin_redirect_policy;
  options.cookies = resolve::net::make_cookie_jar();
  auto client = resolve::net::HttpClient::create(std::move(options));
  if (!client) return base::fail(std::string(kDouyinProxyInvalidText));
  auto made = std::make_shared<const resolve::net::HttpClient>(std::move(*client));
  // Replaces the stored pair. A check still using the earlier client holds its own shared_ptr, so
  // its request can finish.
  shared.current.emplace(key, made);
  return made;
}

// Built anew for each expansion and given no cookie jar, unlike the homepage client, so nothing is
// carried from one share link to the next.
base::Result<resolve::net::HttpClient> share_link_client(std::string_view proxy) {
  resolve::net::ClientOptions options;
  options.timeout = kShareTimeout;
  options.proxy = std::string(base::text::trim(proxy));
  options.redirect = [](const resolve::url::Url&, std::size_t requested) {
    // A count of 8 is still followed; 9 is refused.
    return requested <= kShareRedirects;
  };
  return resolve::net::HttpClient::create(std::move(options));
}

// Joins with a full-width colon: sentence "A" and cause "B" give "A：B".
base::Error with_cause(std::string_view sentence, const base::Error& cause) {
  return base::Error{std::string(sentence) + "：" + cause.message};
}

// Every helper call asks about one chosen address of the room.
base::Result<ResolveResult> ask_helper(const model::Room& room, const model::Settings& settings,
                                       std::string_view address, std::stop_token stop) {
  // The address is swapped in a copy, so the caller's room keeps the source it was saved with.
  model::Room copy = room;
  copy.source = std::string(address);
  auto answer = resolve::run_stream_resolver(copy, settings, "douyin", std::move(stop));
  // Cleaned here because callers put this message into longer texts without cleaning it again.
  if (!answer) return base::fail(without_proxy_secret(answer.error().message, settings.proxy));
  return answer;
}

// Stricter than the live flag alone: a live answer with no stream address, or one that still wants
// verification, counts as a disagreement in profile().
bool streams_ready(const ResolveResult& r) {
  return r.live && !r.stream_url.empty() && !r.needs_verification;
}

// The state of one check. App, room and settings are references and must outlive it;
// resolve_address() has to fill `canonical` before profile() or probe() reads it.
struct Check {
  const resolve::ResolveHost& app;
  const model::Room& room;
  const model::Settings& settings;
  std::stop_token stop;
  std::string canonical;
  // Set only when the address was an account link; profile() then takes the id and the completing
  // facts from it.
  std::optional<ResolveResult> search;
  std::string anchor;

  base::Result<ResolveResult> helper(std::string_view address) const {
    return ask_helper(room, settings, address, stop);
  }
  ResolveResult completed(ResolveResult r, std::string_view canonical_text,
                          std::string_view account, const std::optional<ResolveResult>& p) const {
    return complete_douyin_result(std::move(r), canonical_text, account, p);
  }

  base::Status resolve_address();
  base::Result<ResolveResult> profile();
  Outcome probe();
};

// Rewrites `canonical` step by step: an account link becomes the profile found by search, and a
// share link is expanded over HTTP, then through the share page if that was not enough. Other
// kinds pass through untouched, so the caller still has to check the kind afterwards.
base::Status Check::resolve_address() {
  canonical = resolve::canonical_room_url(room.source);
  if (auto id = resolve::douyin_account_link_id(canonical)) {
    auto found = douyin_search_account(*id, app, settings.proxy, stop);
    if (!found) return base::fail(without_proxy_secret(found.error().message, settings.proxy));
    search = std::move(*found);
    canonical = search->canonical_source;
  }
  if (resolve::douyin_url_kind(canonical) == resolve::DouyinUrlKind::share_link) {
    auto client = share_link_client(settings.proxy);
    if (!client) return base::fail(client.error());
    canonical = resolve::expand_share_link(canonical, *client);
    // Still a share link means the HTTP redirects led nowhere useful, so the slower share page is
    // asked.
    if (resolve::douyin_url_kind(canonical) == resolve::DouyinUrlKind::share_link) {
      auto found = douyin_share_page_address(app, canonical, settings.proxy, stop);
      if (!found) {
        return base::fail(douyin_homepage_error(
            base::Error{without_proxy_secret(found.error().message, settings.proxy)}));
      }
      canonical = std::move(*found);
    }
  }
  return {};
}

// The probe of the profile page: a stored outcome, else one probe window
// when the turn is free. A stopped probe stores nothing.
Outcome Check::probe() {
  SharedHomepageCheckState& shared = homepage_check_state();
  // The lock covers only the look-up, never the window's run, which can take 15 seconds. Binding
  // the proxy comes first because the store step further down compares against the bound one.
  const auto look_up = [&]() -> std::optional<Outcome> {
    std::lock_guard lock(shared.mutex);
    homepage_assist_bind_proxy(shared.state, settings.proxy);
    return homepage_assist_cached(shared.state, canonical, os::real_clock().now());
  };
  if (auto cached = look_up()) return std::move(*cached);
  auto turn = try_douyin_window_lock();
  if (!turn) return base::fail(turn.error());
  // Looked up again because another check may have stored an outcome for this address between the
  // first look and getting the turn.
  if (auto cached = look_up()) return std::move(*cached);

  const auto run = [&]() -> Outcome {
    auto address = resolve::url::Url::parse(canonical);
    if (!address) return base::fail("抖音主播主页地址无效");
    if (!resolve::is_douyin_https_url(*address)) return base::fail("抖音主播主页域名无效");
    auto window = resolve::douyin_webview_window(app, *address, kDouyinProbeTitle, settings.proxy);
    if (!window) return base::fail(window.error());
    // Closes the window on the early ways out of this lambda; the explicit close below ends it as
    // soon as the probe has answered.
    resolve::ProbeWindowGuard guard([w = *window] { w->close(); });
    // Passed to the probe by reference, so on a timeout it tells how far the page got.
    std::string latest(kProbeNotReadyText);
    const auto deadline = os::real_clock().now() + kProbeLimit;
    auto answer = douyin_profile_probe(**window, room.name, latest, deadline, stop);
    guard.close();
    // Two layers: an empty outer answer means the deadline passed, while an inner failure is the
    // probe's own error and is returned as it is.
    if (!answer) return base::fail(std::string(kProbeTimeoutText) + latest);
    if (!*answer) return std::move(*answer);
    return check_douyin_anchor(std::move(**answer), canonical);
  };
  Outcome outcome = run();
  if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));
  // Cleaned before storing, so that a later cache hit cannot bring the proxy password back.
  if (!outcome) outcome = base::fail(without_proxy_secret(outcome.error().message, settings.proxy));
  std::lock_guard lock(shared.mutex);
  // Another check may have bound a different proxy while the window was open. An outcome seen
  // through the old route is then returned to this caller but not stored for the new one.
  if (shared.state.bound_proxy == base::text::trim(settings.proxy)) {
    homepage_assist_store(shared.state, canonical, os::real_clock().now(), outcome);
  }
  return outcome;
}

// Asks the sources in order, checking for a stop between them so that a cancelled check is not
// reported as a failed source.
base::Result<ResolveResult> Check::profile() {
  // The id comes from the address first, then from the account search, and last from the one saved
  // with the room.
  anchor = resolve::douyin_sec_uid(canonical);
  if (anchor.empty() && search && !search->account_id.empty()) anchor = search->account_id;
  if (anchor.empty()) anchor = room.stable_account_id;

  // A room page remembered from an earlier broadcast can give the streams in one call. Only a live
  // answer with a stream counts: anything else may just mean that the streamer has moved to a new
  // room, so the ladder goes on.
  if (auto page = resolve::douyin_live_room_url(room.last_live_page_url)) {
    auto remembered = helper(*page);
    if (remembered && remembered->live && !remembered->stream_url.empty()) {
      return completed(std::move(*remembered), canonical, anchor, search);
    }
    if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));
  }

  auto homepage = fetch_douyin_homepage(canonical, room.name, settings.proxy, stop);
  // From here the homepage has confirmed the broadcast, so a helper failure or a missing stream is
  // returned as an error and never as offline.
  if (homepage && homepage->live) {
    auto streams = helper(homepage->live_page_url);
    if (!streams) return base::fail(with_cause(kHomepageLiveStreamFailedText, streams.error()));
    if (!streams_ready(*streams)) return base::fail(std::string(kDouyinDisagreementText));
    return completed(std::move(*streams), homepage->canonical_source, anchor, *homepage);
  }
  // A homepage answer that is not live is final; neither the helper nor a window is asked.
  if (homepage) return homepage;
  if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));

  auto from_helper = helper(canonical);
  // Not live counts only with profile_state_confirmed; without it the helper merely found nothing,
  // and the probe has to decide.
  if (from_helper && ((from_helper->live && !from_helper->stream_url.empty()) ||
                      (!from_helper->live && from_helper->profile_state_confirmed))) {
    return completed(std::move(*from_helper), canonical, anchor, search);
  }
  if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));

  Outcome probed = probe();
  if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));
  // All three texts are joined, window first, then homepage, then helper. A helper that answered
  // without clear evidence has no error of its own, so a fixed sentence stands in.
  if (!probed) {
    const std::string helper_text =
        from_helper ? std::string(kNoHelperEvidenceText) : from_helper.error().message;
    return base::fail(
        douyin_homepage_error(base::Error{"网页确认：" + probed.error().message + "；公开主页：" +
                                          homepage.error().message + "；解析器：" + helper_text}));
  }
  // The id read by the probe wins over the one worked out beforehand.
  const std::string account = probed->account_id.empty() ? anchor : probed->account_id;
  if (probed->live && !probed->live_page_url.empty()) {
    auto streams = helper(probed->live_page_url);
    if (!streams) return base::fail(with_cause(kProbeLiveStreamFailedText, streams.error()));
    if (!streams_ready(*streams)) return base::fail(std::string(kDouyinDisagreementText));
    return completed(std::move(*streams), probed->canonical_source, account, *probed);
  }
  // With no helper result to build on, the probe's outcome is returned alone.
  if (!from_helper) return probed;
  ResolveResult quiet = std::move(*from_helper);
  quiet.live = false;
  quiet.profile_state_confirmed = true;
  // Stream addresses are dropped along with the live flag, so a result marked not live has nothing
  // to record from.
  quiet.stream_url.clear();
  quiet.backup_urls.clear();
  quiet.message = probed->message;
  return completed(std::move(quiet), probed->canonical_source, account, *probed);
}

}  // namespace

// Never waits, unlike the account search, which queues for the same turn. The caller must keep the
// returned object for as long as its window is in use.
base::Result<DouyinWindowLock::Held> try_douyin_window_lock() {
  auto held = douyin_window_lock().try_acquire();
  if (!held) return base::fail(std::string(kDouyinWindowBusyText));
  return std::move(*held);
}

// Looks for the phrases anywhere in the text, so in a joined message one part is enough: "域名无效"
// from the window probe selects the plain wording for the whole.
base::Error douyin_homepage_error(const base::Error& failure) {
  const std::string& t = failure.message;
  for (std::string_view phrase : {"不存在", "已经失效", "非抖音域名", "地址无效", "域名无效"}) {
    if (t.find(phrase) != std::string::npos) return base::Error{"抖音页面辅助检测：" + t};
  }
  return base::Error{
      "抖音主页检测暂未确认：任务已保存，自动录制设置不受影响；当前状态暂时无法确认，"
      "将继续值守。检测详情：" +
      t};
}

// Returns the text unchanged when the proxy is empty, does not parse or has no credentials. With
// user "bob" and password "p%40s", "bob:p%40s@host" becomes "***@host", and a lone "p@s" becomes
// "***".
std::string without_proxy_secret(std::string text, std::string_view proxy) {
  const std::string_view trimmed = base::text::trim(proxy);
  if (trimmed.empty()) return text;
  auto u = resolve::url::Url::parse(trimmed);
  if (!u || !u->has_credentials()) return text;
  // The user name alone is no secret, and as a bare substring it would eat
  // ordinary words ("u" in "Couldn't"): it goes only with its credential
  // form, the password everywhere.
  const std::string& user = u->username();
  const std::string& password = u->password();
  if (password.empty()) {
    for (const std::string& name : {user, resolve::url::percent_decode(user)})
      text = resolve::text::replace_all(text, "//" + name + "@", "//***@");
    return text;
  }
  // The pair goes before the bare password; the other way round "bob:***@" would be left, and the
  // user name would stay readable.
  for (const std::string& form :
       {user + ":" + password + "@",
        resolve::url::percent_decode(user) + ":" + resolve::url::percent_decode(password) + "@"})
    text = resolve::text::replace_all(text, form, "***@");
  for (const std::string& secret : {password, resolve::url::percent_decode(password)})
    text = resolve::text::replace_all(text, secret, "***");
  return text;
}

// Fetches the page and rejects, in order, transport errors, error statuses, a changed profile id
// and an oversized body; only then is the text scanned for the anchor's state.
base::Result<ResolveResult> fetch_douyin_homepage(std::string_view canonical_address,
                                                  std::string_view room_name,
                                                  std::string_view proxy, std::stop_token stop) {
  auto client = homepage_client_for(proxy);
  if (!client) return base::fail(client.error());
  resolve::net::RequestOptions request;
  request.max_body = sites::douyin::kMaxPageBytes;
  request.stop = std::move(stop);
  auto response = (*client)->get(canonical_address, request);
  if (!response) return base::fail(without_proxy_secret(response.error().message, proxy));
  if (response->status >= 400 && response->status <= 599) {
    return base::fail(resolve::net::status_text(response->status));
  }
  const std::string anchor = resolve::douyin_sec_uid(canonical_address);
  // A redirect to a login page or to another streamer still answers with a good status, so the id
  // in the final address is compared with the requested one.
  if (resolve::douyin_sec_uid(response->final_url) != anchor) {
    return base::fail(std::string(kDouyinHomepageRedirectText));
  }
  // The limit is 3145728 bytes, 3 MiB. A response without a body gets the same message as one
  // whose declared length is over it.
  if ((response->content_length && *response->content_length > sites::douyin::kMaxPageBytes) ||
      !response->body) {
    return base::fail(std::string(kDouyinHomepageTooLargeText));
  }
  // Invalid bytes are replaced instead of failing the page; the temporary string lives until the
  // call returns, so passing it as a view is fine.
  return sites::douyin::fetch_profile_page(base::text::lossy_utf8(*response->body), anchor,
                                           room_name);
}

base::Result<ResolveResult> resolve_douyin(const resolve::ResolveHost& app, const model::Room& room,
                                           const model::Settings& settings, std::stop_token stop) {
  // The empty braces are canonical, search and anchor, in the order Check declares them.
  Check check{app, room, settings, std::move(stop), {}, {}, {}};
  if (auto resolved = check.resolve_address(); !resolved) return base::fail(resolved.error());
  const auto kind = resolve::douyin_url_kind(check.canonical);
  // A live-room address needs no profile: the helper's answer is returned directly, without the
  // homepage or the probe.
  if (kind == resolve::DouyinUrlKind::live_room) return check.helper(check.canonical);
  if (kind != resolve::DouyinUrlKind::profile)
    return base::fail(std::string(kDouyinNotConvertibleText));
  return check.profile();
}

}  // namespace plumacast::sites::douyin
