/*
 * Decides whether a Kuaishou room is live, while limiting how often the site is asked. A check
 * takes the lock, drops old state if the proxy changed, asks the session for the fetch mode, and
 * refuses early during a cool-down. After the spacing wait it reduces the room's source to a live
 * page address, then either probes once with the session or tries the anonymous channels in turn
 * until one gives a usable answer. The outcome is written back to the shared check state, which
 * steers later checks, so that state must only be touched with the lock held.
 */
#include "plumacast/sites/kuaishou/resolver.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "plumacast/base/text.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/resolve/helper.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/share.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/sites/kuaishou/failures.hpp"
#include "plumacast/sites/kuaishou/page_probe.hpp"
#include "plumacast/sites/kuaishou/readers.hpp"
#include "plumacast/sites/kuaishou/session_probe.hpp"

namespace plumacast::sites::kuaishou {

namespace {

using Kind = logins::kuaishou::FetchMode::Kind;
using namespace std::chrono_literals;

// The least gap between two checks, between two channels of one check, and between the home page
// visit and the room page.
constexpr auto kSpacing = 2s;
constexpr auto kFirstChannelCooldown = 60s;
constexpr auto kChannelCooldownCap = 300s;

std::unexpected<KuaishouError> failure(std::string message, std::string cause = {}) {
  return std::unexpected(KuaishouError{std::move(message), std::move(cause)});
}

std::string live_site_root() {
  return "https://" + std::string(resolve::hosts::kKuaishouLiveSite) + "/";
}

std::string paste_hint() {
  return "https://" + std::string(resolve::hosts::kKuaishouLiveSite) + "/u/主播标识";
}

// Sleeps the pause unless a stop comes first.
bool pause(KuaishouChecks& checks, std::stop_token stop, os::Duration d) {
  // False means that a stop ended the wait; callers then give up with the stopped text.
  return checks.clock.sleep_for(std::move(stop), d);
}

void reset_for_proxy(KuaishouCheckState& state, std::string proxy_key) {
  // Replaces the whole state, not just the client: cool-downs, strikes, the preferred channel, the
  // home visit and the time of the last check were all gathered through the old proxy. The new key
  // is stored last, because the assignment before it clears the field.
  state = KuaishouCheckState{};
  state.proxy_key = std::move(proxy_key);
}

std::vector<std::string> page_headers(bool warm_up) {
  std::vector<std::string> headers = {
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
      "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8",
  };
  // The warm-up looks like an address opened directly, without a referrer and with site "none".
  // The room page request names the site root as its referrer, and its "same-origin" value has to
  // agree with that.
  if (!warm_up) headers.push_back("Referer: " + live_site_root());
  headers.push_back("Sec-Fetch-Dest: document");
  headers.push_back("Sec-Fetch-Mode: navigate");
  headers.push_back(warm_up ? "Sec-Fetch-Site: none" : "Sec-Fetch-Site: same-origin");
  headers.push_back("Upgrade-Insecure-Requests: 1");
  return headers;
}

// The HTTP 429 outcomes in a row decide the channel-wide cool-down: 60 s,
// doubled per strike, at most 300 s.
os::Duration channel_cooldown(std::uint32_t strikes) {
  // `strikes` must be at least 1, since the subtraction is unsigned. One to four strikes give 60,
  // 120, 240 and 480 s, the last cut to 300 s. Limiting the doublings to 3 keeps the shift in
  // range however large the count grows.
  const std::uint32_t doublings = std::min<std::uint32_t>(strikes - 1, 3);
  return std::min<os::Duration>(kFirstChannelCooldown * (1u << doublings), kChannelCooldownCap);
}

}  // namespace

KuaishouResult<std::shared_ptr<KuaishouHttpClient>> kuaishou_http_client(
    KuaishouCheckState& state) {
  // The client is created on first use and kept in the state, so later requests share it until a
  // proxy change clears it. A failure stores nothing, and the next call tries again.
  if (state.client) return state.client;
  if (!state.proxy_key.empty()) {
    auto proxy = resolve::net::client_proxy_address(state.proxy_key);
    if (!proxy) return failure("快手检测代理地址无效", proxy.error().message);
  }
  auto client = KuaishouHttpClient::create(state.proxy_key);
  if (!client) return failure("快手检测会话创建失败", client.error().message);
  state.client = std::move(*client);
  return state.client;
}

KuaishouChannels default_kuaishou_channels() {
  KuaishouChannels channels;
  channels.helper = [](const resolve::ResolveHost&, const model::Room& room,
                       const model::Settings& settings, std::stop_token stop) {
    return resolve::run_stream_resolver(room, settings, "kuaishou", std::move(stop));
  };
  // The anonymous probe reads whatever room page the window shows: only a
  // probe on the verified profile insists on the target room.
  channels.probe = [](const resolve::ResolveHost& app, std::string_view page,
                      const model::Settings& settings, const model::Room& room,
                      std::stop_token stop) -> base::Result<model::ResolveResult> {
    const std::string target(page);
    // The callback holds references to this call's locals and parameters, so it may only run
    // before this call returns.
    return resolve::kuaishou_webview_probe(
        std::nullopt, app, target,
        [&](resolve::HiddenWindow& window, std::stop_token check_stop) {
          return sites::kuaishou::probe_target_page(window, false, target, settings.quality,
                                                    room.name, std::move(check_stop));
        },
        settings.proxy, std::move(stop));
  };
  return channels;
}

// One object for the whole process, built on first use. Its lock, cool-downs and HTTP client are
// therefore shared by all callers of this function.
KuaishouChecks& process_kuaishou_checks() {
  // The program's checks borrow the verified profile for session-mode rooms.
  static KuaishouChecks checks(os::real_clock(), default_kuaishou_channels(),
                               sites::kuaishou::verified_services());
  return checks;
}

std::string kuaishou_room_key(std::string_view source) {
  // Different spellings of one room should share a cool-down, so the live page address is
  // preferred as the key. A source that yields none is keyed by its normalised text.
  if (auto page = resolve::kuaishou_live_page_url(source)) return *page;
  return resolve::normalize_room_url(source);
}

KuaishouResult<model::ResolveResult> fetch_kuaishou_live_page(
    KuaishouChecks& checks, const KuaishouHttpClient& client, std::string_view page_url,
    const model::Settings& settings, const model::Room& room, std::stop_token stop) {
  KuaishouCheckState& state = checks.state;
  // The home page is visited before the first room page. A failed visit does not end the check:
  // the room page is still requested, without the pause, and the flag stays false so that the next
  // fetch tries the visit again.
  if (!state.home_visited) {
    resolve::net::RequestOptions warm_up;
    warm_up.headers = page_headers(true);
    warm_up.read_body = false;
    warm_up.stop = stop;
    auto home = client.get(live_site_root(), warm_up);
    state.home_visited = home && home->status >= 200 && home->status <= 299;
    if (state.home_visited && !pause(checks, stop, kSpacing)) {
      return failure(std::string(resolve::kProbeStoppedText));
    }
  }
  resolve::net::RequestOptions request;
  request.headers = page_headers(false);
  request.max_body = kKuaishouPageLimit;
  // The body of an error answer is not read, as the status alone decides the failure below.
  request.read_body_if = [](std::string_view, long status) { return status < 400; };
  request.stop = stop;
  auto response = client.get(page_url, request);
  if (!response) return failure("快手网页连接失败", response.error().message);
  if (response->status >= 400 && response->status <= 599) {
    return failure("快手网页返回异常状态", resolve::net::status_text(response->status));
  }
  if (!response->body) return failure("快手网页读取失败", "网页内容超过 3 MiB 上限或无法读取");
  auto result = parse_kuaishou_page_state(resolve::text::valid_utf8(*response->body), page_url,
                                          settings.quality, room.name);
  // The reader's text becomes the message itself, with no separate cause.
  if (!result) return failure(result.error().message);
  return std::move(*result);
}

KuaishouResult<model::ResolveResult> probe_kuaishou_with_session(
    const resolve::ResolveHost& app, std::string_view page_url, const model::Settings& settings,
    const model::Room& room, logins::kuaishou::Services& session, std::stop_token stop) {
  // The lease ties the reading to the session as it is now. It is checked again after the page was
  // read, because the session can be cleared or changed in the meantime.
  auto lease = session.lease_session_probe(app, settings.proxy);
  if (!lease) return failure("快手会话暂不可用，请完成官方窗口检查后再试");
  const logins::kuaishou::PageProbe probe{std::string(page_url), settings.quality, room.name,
                                          settings.proxy};
  auto outcome = session.check_page(app, *lease, probe, std::move(stop));
  // There are two layers here: an empty outer value means that the check was cancelled, while the
  // inner result holds the page's answer or its error.
  if (!outcome) return failure("快手检测暂未确认，旧授权已取消；不采用旧网页结果");
  // This must come before the answer is used, or a reading made under a cleared session would be
  // reported as current.
  if (!session.session_is_fresh(*lease)) return failure("快手检测暂未确认，授权已清除或变化");
  // The need for verification can show in two ways: as a flag on a successful result, or only in
  // the wording of an error.
  const bool asks_verification =
      outcome->has_value() ? (*outcome)->needs_verification
                           : resolve::mentions_manual_verification(outcome->error().message) ||
                                 resolve::mentions_login_or_verification(outcome->error().message);
  if (asks_verification) session.session_unchanged(*lease);
  if (!*outcome) return failure(outcome->error().message);
  return std::move(**outcome);
}

KuaishouResult<model::ResolveResult> check_kuaishou_room(const resolve::ResolveHost& app,
                                                         const model::Room& room,
                                                         const model::Settings& settings, Kind mode,
                                                         KuaishouChecks& checks,
                                                         std::stop_token stop) {
  KuaishouCheckState& state = checks.state;
  std::string link;
  // A share link has to be expanded over the network first, which is why a client may be needed
  // before any channel runs. Other sources are only rewritten.
  if (resolve::kuaishou_url_kind(room.source) == resolve::KuaishouUrlKind::share_link) {
    auto client = kuaishou_http_client(state);
    if (!client) return std::unexpected(client.error());
    link = resolve::expand_share_link(room.source, (*client)->plain());
  } else {
    link = resolve::canonical_room_url(room.source);
  }
  // The kind is tested again on the rewritten link. A link that is still a share link could not be
  // expanded, which may pass, so its message differs from the one for an address that is no live
  // room.
  switch (resolve::kuaishou_url_kind(link)) {
    case resolve::KuaishouUrlKind::profile:
    case resolve::KuaishouUrlKind::other:
      return failure("该快手地址不是可监控的直播间，请粘贴手机直播分享链接或 " + paste_hint());
    case resolve::KuaishouUrlKind::share_link:
      return failure("快手手机分享链接暂时无法展开；任务已保留，自动值守会继续重试。也可粘贴 " +
                     paste_hint());
    case resolve::KuaishouUrlKind::live_page:
      break;
  }
  const std::string& page = link;
  // Session mode has a single route: its failure is final and does not fall back to the anonymous
  // channels.
  if (mode == Kind::session) {
    return probe_kuaishou_with_session(app, page, settings, room, checks.session, stop);
  }

  KuaishouChannelFailures failures = new_channel_failures();
  // The order is fixed before the loop starts, from the channel that last gave an accepted answer.
  for (const KuaishouChannel channel : kuaishou_channel_order(state.preferred_channel)) {
    // The first channel starts at once; each later one waits, because an earlier one has just
    // failed.
    if (!failures.empty() && !pause(checks, stop, kSpacing)) {
      return failure(std::string(resolve::kProbeStoppedText));
    }
    base::Result<model::ResolveResult> answer;
    switch (channel) {
      case KuaishouChannel::helper: {
        // The helper gets the resolved page address in a copy, so the caller's room keeps its own
        // source.
        model::Room copy = room;
        copy.source = page;
        answer = checks.channels.helper(app, copy, settings, stop);
        break;
      }
      case KuaishouChannel::page: {
        auto client = kuaishou_http_client(state);
        // Failing to create the client ends the whole check, without trying the channels that
        // remain.
        if (!client) return std::unexpected(client.error());
        auto fetched = fetch_kuaishou_live_page(checks, **client, page, settings, room, stop);
        if (fetched) {
          answer = std::move(*fetched);
        } else {
          // The cause is folded into the text here, because a channel failure keeps a single
          // string. A status such as 429 would otherwise be lost from it.
          answer = base::fail(fetched.error().full_text());
        }
        break;
      }
      case KuaishouChannel::probe:
        answer = checks.channels.probe(app, page, settings, room, stop);
        break;
    }
    // Tested before the answer is looked at, so a stop discards even a good answer and is not
    // recorded as a channel failure.
    if (stop.stop_requested()) return failure(std::string(resolve::kProbeStoppedText));
    if (!answer) {
      failures.push_back({channel, answer.error().message});
      continue;
    }
    // A plain "not live" from the helper is no proof of an offline room, so it counts as a failure
    // and the next channel is asked. The page readers, in contrast, report offline only on an
    // explicit sign.
    if (channel == KuaishouChannel::helper && !answer->live && !answer->needs_verification) {
      failures.push_back({channel, "解析器返回未开播，但缺少明确下播证据"});
      continue;
    }
    state.preferred_channel = channel;
    if (answer->live_page_url.empty()) answer->live_page_url = page;
    return std::move(*answer);
  }
  return failure(kuaishou_failure_message(failures));
}

base::Result<model::ResolveResult> resolve_kuaishou(const resolve::ResolveHost& app,
                                                    const model::Room& room,
                                                    const model::Settings& settings,
                                                    std::stop_token stop, KuaishouChecks& checks) {
  // Held until this function returns, waits included, so checks that share this object run one at
  // a time. The admission permit is taken second and, being declared later, is released first.
  auto held = checks.lock.acquire(stop);
  if (!held) return base::fail(std::string(resolve::kProbeStoppedText));
  std::optional<os::Semaphore::Permit> permit;
  if (checks.admission) {
    permit = checks.admission(stop);
    if (!permit || stop.stop_requested())
      return base::fail(std::string(resolve::kProbeStoppedText));
  }
  KuaishouCheckState& state = checks.state;

  const std::string_view proxy_key = base::text::trim(settings.proxy);
  // This has to precede the cool-down and spacing tests below, which would otherwise apply limits
  // earned through another proxy.
  if (proxy_key != state.proxy_key) reset_for_proxy(state, std::string(proxy_key));

  auto mode = checks.session.fetch_mode(app, settings.proxy);
  if (!mode) return base::fail(mode.error());
  // A paused mode returns before any request and leaves the cool-downs and the time of the last
  // check as they are.
  if (mode->kind == Kind::paused) {
    checks.session.log_fetch_mode(app, room, "", "paused", mode->paused_text);
    return base::fail(mode->paused_text);
  }
  const std::string_view mode_word = mode->kind == Kind::session ? "session" : "anonymous";

  const std::string key = kuaishou_room_key(room.source);
  // The channel-wide cool-down is tested before the room's own. Both refuse at once instead of
  // waiting, and a refused check does not move the start of the spacing.
  if (state.channel_cooldown_until && *state.channel_cooldown_until > checks.clock.now()) {
    return base::fail(std::string(kKuaishouChannelCooldownText));
  }
  if (auto cooling = kuaishou_cooldown_message(state.room_cooldowns, key,
                                               checks.session.session_generation(state.proxy_key),
                                               checks.clock.now())) {
    return base::fail(std::move(*cooling));
  }
  if (state.last_check_at) {
    const auto since = checks.clock.now() - *state.last_check_at;
    // Only the rest of the gap is slept: if the last check ended 0.5 s ago, this waits 1.5 s.
    if (since < kSpacing && !pause(checks, stop, kSpacing - since)) {
      return base::fail(std::string(resolve::kProbeStoppedText));
    }
  }

  checks.session.log_fetch_mode(app, room, mode_word, "fetching", "正在获取直播状态");
  auto outcome = check_kuaishou_room(app, room, settings, mode->kind, checks, stop);
  // An abandoned check leaves no trace: no status, no cool-down, no spacing.
  if (stop.stop_requested()) return base::fail(std::string(resolve::kProbeStoppedText));

  if (!outcome) {
    std::string status = "error";
    if (mode->kind == Kind::session) {
      // The failed check may itself have led the session to pause, so the mode is read again to
      // log "verification" instead of a plain error.
      auto again = checks.session.fetch_mode(app, settings.proxy);
      if (again && again->kind == Kind::paused) status = "verification";
    }
    checks.session.log_fetch_mode(app, room, mode_word, status,
                                  os::redact_text(outcome.error().full_text()));
    // The 429 test and the room's cool-down see the message only, while the log and the caller get
    // the full text with its cause.
    const std::string& reason = outcome.error().message;
    const auto now = checks.clock.now();
    if (resolve::is_http_429_text(reason)) {
      // The count stops at its maximum; wrapping to 0 would break the precondition of
      // `channel_cooldown`.
      if (state.rate_limit_strikes < std::numeric_limits<std::uint32_t>::max()) {
        ++state.rate_limit_strikes;
      }
      state.channel_cooldown_until =
          os::deadline_after(now, channel_cooldown(state.rate_limit_strikes));
    }
    // Every failure that gets this far is reported with its reason, not just a 429, under the
    // session generation that the lookup above also uses.
    kuaishou_cooldown_register(state.room_cooldowns, key,
                               checks.session.session_generation(state.proxy_key), reason, now);
    state.last_check_at = now;
    return base::fail(outcome.error().full_text());
  }

  // A room that needs verification still counts as an answered check: it takes the success path
  // below and clears the cool-downs.
  if (outcome->needs_verification) {
    checks.session.log_fetch_mode(app, room, mode_word, "verification",
                                  "需要重新验证，尚未取得可录制直播源");
  } else if (outcome->live) {
    checks.session.log_fetch_mode(app, room, mode_word, "live", "已取得直播源");
  } else {
    checks.session.log_fetch_mode(app, room, mode_word, "offline", "已确认未开播");
  }
  // An answer lifts this room's cool-down and ends the series of 429 strikes, so the next one
  // starts at 60 s again. Other rooms keep their own cool-downs.
  state.room_cooldowns.erase(key);
  state.rate_limit_strikes = 0;
  state.channel_cooldown_until.reset();
  // Taken after the check has finished, so the spacing runs from its end and not from its start.
  state.last_check_at = checks.clock.now();
  return std::move(*outcome);
}

}  // namespace plumacast::sites::kuaishou
