/*
 * Resolves a TikTok room by asking its page and API addresses for the live state, then probing
 * candidate stream addresses until one proves usable. resolve_room takes a permit, gets the shared
 * client and runs check_room under a time limit; a login wall or an API refusal may lead to a
 * second run through the installed login check. check_room gathers the replies into one page state
 * and decides from it, with probe_stream handling the requests. An offline answer has to be
 * confirmed by a later check. The public client, its cool-down, the confirmations and the permits
 * are process-wide.
 */
#include "plumacast/sites/tiktok/check.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "plumacast/base/text.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/tiktok/media.hpp"
#include "plumacast/sites/tiktok/sources.hpp"

namespace plumacast::sites::tiktok {

namespace {

using Cat = TikTokFailureCategory;
using std::unexpected;

constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(20);
constexpr std::size_t kMaxRedirectRequests = 6;  // the first request and 5 redirects

// One anonymous client for the proxy used last. Proxy, client and cool-down belong together under
// the mutex: moving to another proxy replaces the client and ends the cool-down.
struct PublicChannel {
  std::mutex mutex;
  std::optional<std::string> proxy;
  SharedClient client;
  std::optional<os::SteadyTime> cool_down_until;
};
PublicChannel& channel() {
  static PublicChannel c;
  return c;
}

// Offline sightings by room key. The age of first confirms a room as offline; last serves expiry
// and eviction.
struct Confirmations {
  std::mutex mutex;
  struct Seen {
    os::SteadyTime first, last;
  };
  std::map<std::string, Seen> entries;
};
Confirmations& confirmations() {
  static Confirmations c;
  return c;
}

std::mutex g_authorized_mutex;
AuthorizedCheck g_authorized;

// Returns a copy, so the long check runs without the lock and a replacement installed meanwhile
// does not destroy the function being called.
AuthorizedCheck authorized_check() {
  std::lock_guard lock(g_authorized_mutex);
  return g_authorized;
}

// At most two rooms are resolved at once across all threads; resolve_room does not queue for a
// permit.
std::counting_semaphore<2>& check_permits() {
  static std::counting_semaphore<2> permits(2);
  return permits;
}

bool on_site(std::string_view host) {
  return host == resolve::hosts::kTikTokSiteDomain ||
         (host.size() > resolve::hosts::kTikTokSiteDomain.size() &&
          host.ends_with(resolve::hosts::kTikTokSiteDomain) &&
          host[host.size() - resolve::hosts::kTikTokSiteDomain.size() - 1] == '.');
}

// The target address is ignored and only the count limits the chain: 5 still permits another hop,
// 6 does not. probe_stream judges the final address of page and API replies afterwards.
bool any_web_redirect(const resolve::url::Url&, std::size_t requested) {
  return requested < kMaxRedirectRequests;
}

// One configuration for the public and the authorised clients; only the
// cookie store differs (none for the public one).
std::optional<SharedClient> build_client(
    std::string_view proxy, std::shared_ptr<resolve::net::CookieJar> cookies = nullptr) {
  resolve::net::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.user_agent = std::string(kUserAgent);
  options.proxy = std::string(proxy);
  options.redirect = any_web_redirect;
  options.cookies = std::move(cookies);
  auto client = resolve::net::HttpClient::create(std::move(options));
  if (!client) return std::nullopt;
  return std::make_shared<const resolve::net::HttpClient>(std::move(*client));
}

// Lets ffmpeg open the address and looks for a video frame in its progress output. Success is an
// empty string, since only the fact matters to the caller.
TikTokResult<std::string> ffmpeg_probe(const ProbeRequest& r) {
  if (!accept_media_address(r.address)) {
    return unexpected(TikTokFailure{"TK 媒体地址无效", Cat::cannot_check});
  }
  // ffmpeg reads only an "http://" proxy and silently goes direct with any
  // other: a probe over a line the user did not choose proves nothing.
  const std::string_view proxy = base::text::trim(r.proxy);
  if (!proxy.empty() && !proxy.starts_with("http://")) {
    return unexpected(
        TikTokFailure{std::string(sites::tiktok::kProxyNotHttpText), Cat::cannot_check});
  }
  constexpr std::string_view kNoFfmpeg =
      "TK 视频核验需要有效的录制组件，请检查 FFmpeg 路径或重新安装软件";
  std::filesystem::path ffmpeg;
  // The settings may be null, and then the sidecar ffmpeg is looked up. A configured path that is
  // not a regular file is an error and does not fall back to the sidecar.
  const std::string_view configured =
      r.settings ? base::text::trim(r.settings->ffmpeg_path) : std::string_view();
  if (!configured.empty()) {
    // With an error_code, a path that cannot be examined reads as false instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(configured, ec)) {
      return unexpected(TikTokFailure{std::string(kNoFfmpeg), Cat::cannot_check});
    }
    ffmpeg = configured;
  } else {
    auto found = os::sidecar_path("ffmpeg");
    if (!found) return unexpected(TikTokFailure{std::string(kNoFfmpeg), Cat::cannot_check});
    ffmpeg = *found;
  }
  os::SidecarFailure why;
  auto out = os::run_sidecar(ffmpeg, sites::tiktok::probe_args(r.address), kProbeTimeout, proxy,
                             r.stop, &why);
  if (!out) {
    // Says nothing about whether the room is live: check_room counts the failure against this
    // address and goes on to the next candidate.
    return unexpected(TikTokFailure{
        "TK 视频源核验未完成，尚未确认有效画面；保留任务稍后重试",
        why.kind == os::SidecarFailureKind::timeout ? Cat::timeout : Cat::invalid_response});
  }
  if (finish::progress_has_video_frame(out->exit_code == 0, out->stderr_bytes)) return "";
  return unexpected(sites::tiktok::classify_probe_failure(out->stderr_bytes));
}

// Runs the check on its own thread so that the 35 s limit (on `clock`)
// holds whatever the requests do; at the limit it is stopped and joined.
template <class F>
TikTokResult<CheckSuccess> run_limited(os::Clock& clock, std::stop_token outer, F&& check) {
  std::stop_source check_stop;
  std::stop_callback forward(outer, [&check_stop] { check_stop.request_stop(); });
  std::mutex mutex;
  std::condition_variable_any finished;
  std::optional<TikTokResult<CheckSuccess>> answer;
  // Declared last, so every way out joins the worker before the mutex, the condition and the
  // answer it refers to are destroyed.
  std::jthread worker([&, token = check_stop.get_token()] {
    // Runs without the lock; holding it here would keep the waiting thread from waking at the
    // limit.
    auto result = check(token);
    std::lock_guard lock(mutex);
    answer = std::move(result);
    finished.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    // An outer stop does not end this wait directly. It is forwarded to the check, and the check's
    // answer ends the wait.
    if (clock.wait_for(lock, finished, {}, kCheckLimit, [&] { return answer.has_value(); })) {
      return std::move(*answer);
    }
  }
  // An answer that still arrives during the join is dropped; once the limit has passed the result
  // is a timeout.
  check_stop.request_stop();
  worker.join();
  return unexpected(TikTokFailure{std::string(kTimeoutText), Cat::timeout});
}

// Texts a, b, c with n = 2 give "a；b"; an empty list gives an empty string.
std::string join_first(const std::vector<std::string>& texts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < n; ++i) {
    if (i) out += "；";
    out += texts[i];
  }
  return out;
}

}  // namespace

TikTokResult<SharedClient> anonymous_client(std::string_view proxy, os::Clock& clock) {
  auto& c = channel();
  std::lock_guard lock(c.mutex);
  // The stored proxy is optional because an empty string is a valid value, the direct line, and
  // must differ from a channel not yet set up. A client still cooling down is refused before any
  // request goes out.
  if (c.proxy && *c.proxy == proxy && c.client) {
    if (c.cool_down_until && clock.now() < *c.cool_down_until) {
      return unexpected(TikTokFailure{"TK 通道正在冷却，避免高频请求", Cat::rate_limited});
    }
    c.cool_down_until.reset();
    return c.client;
  }
  if (!proxy.empty()) {
    auto u = resolve::url::Url::parse(proxy);
    if (!u) return unexpected(TikTokFailure{"软件 HTTP 代理格式无效", Cat::cannot_check});
    if ((u->scheme() != "http" && u->scheme() != "https") || !u->host() || u->host()->empty()) {
      return unexpected(TikTokFailure{"TK 检测和录制需要 HTTP 代理地址", Cat::cannot_check});
    }
  }
  // The channel is written only after the client exists, so an invalid proxy leaves the earlier
  // client and its cool-down in place.
  auto client = build_client(proxy);
  if (!client) return unexpected(TikTokFailure{"软件 HTTP 代理格式无效", Cat::cannot_check});
  c.proxy = std::string(proxy);
  c.client = *client;
  c.cool_down_until.reset();
  return c.client;
}

// Built anew on each call and kept out of the channel, so a login's cookies never end up in the
// shared public client.
TikTokResult<SharedClient> authorized_client(std::string_view proxy,
                                             std::shared_ptr<resolve::net::CookieJar> cookies) {
  auto client = build_client(proxy, std::move(cookies));
  if (client) return *client;
  if (!proxy.empty()) {
    return unexpected(TikTokFailure{"TK 授权检测 HTTP 代理无效", Cat::cannot_check});
  }
  return unexpected(TikTokFailure{"TK 授权会话创建失败", Cat::network});
}

void start_cool_down(std::string_view proxy, os::Clock& clock) {
  auto& c = channel();
  std::lock_guard lock(c.mutex);
  // If the channel has moved to another proxy since the failing check began, the new line is not
  // made to cool down for the old one.
  if (c.proxy && *c.proxy == proxy && c.client) c.cool_down_until = clock.now() + kCoolDown;
}

// Page and API requests return their body and must end on the site itself. A live source only has
// to answer with a fitting status and type, or pass the ffmpeg probe, and returns an empty string.
TikTokResult<std::string> probe_stream(const ProbeRequest& r) {
  const bool source = r.kind == TikTokRequestKind::live_source;
  if (source && r.video_check) return ffmpeg_probe(r);
  const std::string label(request_label(r.kind));
  resolve::net::RequestOptions options;
  options.headers = {"referer: " + site_root(), "accept-language: en-US,en;q=0.9"};
  // Bytes 0 to 1023 are 1024 bytes, enough to see whether the source answers. A server that
  // ignores the range replies 200 instead of 206, and both are accepted below.
  if (source) options.headers.push_back("range: bytes=0-1023");
  options.guard_connections = source;
  options.read_body = !source;
  options.max_body = kMaxPageBytes;
  options.stop = r.stop;
  if (!source) {
    options.read_body_if = [](std::string_view, long status) {
      return status >= 200 && status <= 299;
    };
  }
  auto reply = r.client->get(r.address, options);
  if (!reply) {
    // A timeout is recognised only by this word in the client's message; if that wording changes,
    // timeouts are reported as network failures.
    const bool timeout = reply.error().message.find("超时") != std::string::npos;
    return unexpected(TikTokFailure{
        label + (timeout ? "访问超时" : "连接失败") + "；请检查 TK 可访问线路及软件 HTTP 代理",
        timeout ? Cat::timeout : Cat::network});
  }
  // The final address is judged before the status, because a login page or a foreign page can well
  // answer 200.
  if (!source) {
    auto final_url = resolve::url::Url::parse(reply->final_url);
    if (final_url && final_url->path().starts_with("/login")) {
      return unexpected(TikTokFailure{"平台将请求明确跳转至登录页", Cat::login_required});
    }
    if (!final_url || !final_url->host() || !on_site(*final_url->host())) {
      return unexpected(TikTokFailure{"请求被跳转至非 TK 页面", Cat::access_denied});
    }
  }
  const long status = reply->status;
  const std::string status_text = label + "返回 HTTP " + std::to_string(status);
  if (status < 200 || status > 299) {
    Cat cat = Cat::network;
    // A 401 from a live source stays a network failure, so check_room can try the next candidate;
    // login_required would end the whole check there.
    if (status == 401) cat = source ? Cat::network : Cat::login_required;
    if (status == 403) cat = Cat::access_denied;
    if (status == 429) cat = Cat::rate_limited;
    return unexpected(
        TikTokFailure{status == 429 ? status_text + "，已降低 TK 请求频率" : status_text, cat});
  }
  if (source) {
    // Other successes, such as 204, carry no media that could be recorded.
    if (status != 200 && status != 206) {
      return unexpected(TikTokFailure{status_text, Cat::invalid_response});
    }
    // A reply without a content type passes; only a declared web page is turned down.
    const auto type = reply->header("content-type");
    if (type && type->find("text/html") != std::string::npos) {
      return unexpected(TikTokFailure{"直播源返回网页而非媒体数据", Cat::invalid_response});
    }
    return "";
  }
  if ((reply->content_length && *reply->content_length > kMaxPageBytes) || !reply->body) {
    return unexpected(TikTokFailure{"返回数据超过安全读取上限", Cat::invalid_response});
  }
  return resolve::text::valid_utf8(*reply->body);
}

TikTokResult<CheckSuccess> check_room(const CheckInput& in) {
  CheckSuccess out;
  TikTokPageState& state = out.state;
  std::vector<RequestPlan> plans;
  // A share link names the room but not its owner, so it starts with the room info alone.
  // Otherwise the page is asked first and the user API second.
  const bool share = in.unique_id.empty() && !in.room_id.empty();
  if (share) {
    plans.push_back(room_info_request(in.room_id));
  } else {
    plans.push_back({in.live_url, TikTokRequestKind::page, ""});
    plans.push_back(user_room_request(in.unique_id));
  }
  out.unique_id = in.unique_id;
  std::vector<std::string> collected;
  bool api_refused = false;
  const auto stops_check = [](Cat c) {
    return c == Cat::rate_limited || c == Cat::access_denied || c == Cat::login_required ||
           c == Cat::cannot_check;
  };
  // The list can grow inside the loop, so its size is read again on each pass and the plan is
  // copied: push_back may move the elements and leave a reference dangling.
  for (std::size_t i = 0; i < 3 && i < plans.size(); ++i) {
    const RequestPlan plan = plans[i];
    ProbeRequest req{plan.address, plan.kind, in.client, in.settings, in.proxy, false, in.stop};
    std::optional<TikTokFailure> failure;
    auto body = probe_stream(req);
    if (!body) {
      failure = body.error();
    } else if (plan.kind == TikTokRequestKind::page) {
      failure = read_page_state(*body, out.unique_id, state);
    } else {
      // The owner's name has to be set first, because read_api_reply takes it as the name the
      // reply is read for.
      if (share) out.unique_id = share_room_owner(*body, plan.room_id);
      failure = read_api_reply(*body, plan, out.unique_id, state);
    }
    if (failure) {
      // These categories end the check even if an earlier reply already gave a state. Other
      // failures are only collected, and the next request follows.
      if (stops_check(failure->category)) return unexpected(*failure);
      collected.push_back(std::string(request_label(plan.kind)) + "：" + failure->message);
      if (failure->category == Cat::api_refused) api_refused = true;
    }
    // Stops once the state is settled: offline alone, or live alone with at least one candidate.
    // Live without candidates goes on, since the next reply may bring a stream address.
    if ((state.offline_seen && !state.live_seen) ||
        (state.live_seen && !state.offline_seen && !state.candidates.empty())) {
      break;
    }
    // This makes the third request, and only for a room asked for by name. The room id may come
    // from the page, so it can follow even when the user API failed.
    if (plan.kind == TikTokRequestKind::backup_user_api && !state.room_id.empty()) {
      plans.push_back(room_info_request(state.room_id));
    }
  }
  if (state.conflict())
    return unexpected(TikTokFailure{"检测通道返回了冲突状态", Cat::invalid_response});
  if (state.live_seen) {
    int probes = 0;
    const auto ordered = source_cache_prune(out.unique_id, state.room_id, in.proxy,
                                            order_candidates(state, in.quality), in.clock->now());
    for (const auto& c : ordered) {
      // Candidates 0 and 1 are probed; the third leaves the loop before any request is made.
      if (probes++ == 2) break;
      ProbeRequest req{
          c.url,  TikTokRequestKind::live_source, in.client, in.settings, in.proxy, in.video_check,
          in.stop};
      auto probed = probe_stream(req);
      if (probed) {
        remember_verified_source(out.unique_id, state.room_id, in.proxy, c.url, in.clock->now());
        out.stream_url = c.url;
        return out;
      }
      // Returned before the failure is counted, because a rate limit or a login wall is not held
      // against this one address.
      if (probed.error().category == Cat::rate_limited ||
          probed.error().category == Cat::login_required) {
        return unexpected(probed.error());
      }
      count_source_failure(out.unique_id, state.room_id, in.proxy, c.url, in.clock->now());
      collected.push_back("直播源：" + probed.error().message);
    }
  } else if (state.offline_seen) {
    // Offline is a success with an empty stream address; resolve_room still asks for confirmation.
    return out;
  }
  // Reached when no clear state was found, or when the room is live but no source passed. Both are
  // failures, so neither can be taken for the end of a broadcast.
  std::string message;
  if (!collected.empty()) {
    message = join_first(collected, 4);
  } else if (state.live_seen) {
    message = "已确认开播，但没有取得可访问的直播源；不判定下播";
  } else {
    message = "未取得与目标主播匹配的明确直播状态；不判定下播，也不认定必须登录";
  }
  // A refusal by the API in any of the requests keeps its category, because resolve_room tries the
  // saved login for it.
  return unexpected(TikTokFailure{message, api_refused ? Cat::api_refused : Cat::invalid_response});
}

// Live is believed at once and clears the key. Offline needs a later sighting at least 5 s after
// the first: sightings at 0, 3 and 6 s give false, false, true.
bool confirm_state(const std::string& key, bool live, os::SteadyTime now) {
  auto& c = confirmations();
  std::lock_guard lock(c.mutex);
  // Expiry comes before the lookup, so a key last seen more than 300 s ago starts over and an old
  // sighting cannot confirm a new one.
  std::erase_if(c.entries,
                [now](const auto& e) { return now - e.second.last > std::chrono::seconds(300); });
  if (live) {
    c.entries.erase(key);
    return true;
  }
  if (auto it = c.entries.find(key); it != c.entries.end()) {
    it->second.last = now;
    return now - it->second.first >= std::chrono::seconds(5);
  }
  // The key seen longest ago makes room, which keeps the map at 256 entries or fewer. The map is
  // not empty here, so oldest is a valid iterator.
  if (c.entries.size() >= 256) {
    auto oldest = std::min_element(
        c.entries.begin(), c.entries.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    c.entries.erase(oldest);
  }
  c.entries.emplace(key, Confirmations::Seen{now, now});
  return false;
}

void install_authorized_check(AuthorizedCheck check) {
  std::lock_guard lock(g_authorized_mutex);
  g_authorized = std::move(check);
}

// Called when a check fails or is refused, so the offline sightings that confirm each other have
// no failed check between them.
void forget_confirmation(const std::string& key) {
  auto& c = confirmations();
  std::lock_guard lock(c.mutex);
  c.entries.erase(key);
}

base::Result<model::ResolveResult> resolve_room(const model::Room& room,
                                                const model::Settings& settings, os::Clock& clock,
                                                std::stop_token stop) {
  auto address = resolve::tiktok::parse_room_url(room.source);
  const auto share = address ? std::nullopt : resolve::tiktok::share_room_id(room.source);
  if (!address && !share) return base::fail(invalid_room_link_text());
  const std::string unique_id = address ? address->unique_id : "";
  const std::string live_url =
      address ? address->live_url : resolve::tiktok::share_room_url(*share);
  const resolve::net::ProxyRoute line = resolve::net::tiktok_proxy_route(settings.proxy);
  if (line.message) {
    return base::fail(login_required_message({std::string(*line.message), Cat::cannot_check}));
  }
  const std::string on_line = "；线路：" + std::string(line.label);
  const bool video = is_video_mode(room, settings);
  // A share room is its broadcast: it never shares a count with the
  // streamer's own address.
  const std::string key = (address ? unique_id : "share/" + *share) + "\n" + line.proxy;
  // Does not wait: a third room at the same time gets the busy text and loses its offline
  // sighting.
  if (!check_permits().try_acquire()) {
    forget_confirmation(key);
    return base::fail(std::string(kBusyText));
  }
  // Gives the permit back on every return below. It is declared after the acquisition, so the busy
  // return releases nothing.
  struct Release {
    ~Release() { check_permits().release(); }
  } release;

  auto client = anonymous_client(line.proxy, clock);
  if (!client) {
    forget_confirmation(key);
    return base::fail(login_required_message(client.error()) + on_line);
  }
  // The stop token stays empty here; each run copies the input and puts in the token of its own
  // time limit.
  CheckInput input{*client,   unique_id,  live_url,         share.value_or(""),
                   &settings, line.proxy, settings.quality, video,
                   {},        &clock};
  TikTokResult<CheckSuccess> outcome = run_limited(clock, stop, [&input](std::stop_token token) {
    CheckInput in = input;
    in.stop = std::move(token);
    return check_room(in);
  });
  // A wall or a refusal of the API may give way to the saved login.
  bool authorised_success = false;
  if (!outcome && (outcome.error().category == Cat::login_required ||
                   outcome.error().category == Cat::api_refused)) {
    if (AuthorizedCheck authorized = authorized_check()) {
      std::optional<TikTokResult<CheckSuccess>> with_login;
      // The second run gets a full time limit of its own. Its worker still reads the first outcome
      // when no login is usable, so the result goes into a separate variable and replaces outcome
      // only after the worker has been joined.
      auto limited =
          run_limited(clock, stop, [&](std::stop_token token) -> TikTokResult<CheckSuccess> {
            CheckInput in = input;
            // The login check brings its own client, so the public one is not handed over.
            in.client = nullptr;
            in.stop = std::move(token);
            with_login = authorized(in, authorised_success);
            if (!with_login) return unexpected(outcome.error());
            return std::move(*with_login);
          });
      outcome = std::move(limited);
    }
  }
  if (!outcome) {
    forget_confirmation(key);
    // By now outcome may come from the login check, so its rate limit or denial also makes the
    // public client on this line cool down.
    if (outcome.error().category == Cat::rate_limited ||
        outcome.error().category == Cat::access_denied) {
      start_cool_down(line.proxy, clock);
    }
    return base::fail(login_required_message(outcome.error()) + on_line);
  }
  const TikTokPageState& state = outcome->state;
  // An unconfirmed offline state is returned as a failure with the pending text, so the caller
  // does not see an offline result yet.
  if (!confirm_state(key, state.live_seen, clock.now()))
    return base::fail(std::string(kPendingOfflineText));
  model::ResolveResult r;
  r.platform = "tiktok";
  r.live = state.live_seen;
  r.stream_url = outcome->stream_url;
  for (auto& b : stream_candidates(state, settings.quality, video)) {
    // The probed address is already the main one; the other candidates are kept in their order as
    // backups.
    if (b != r.stream_url) r.backup_urls.push_back(std::move(b));
  }
  r.room_name = state.nickname.empty() ? room.name : state.nickname;
  r.account_id = resolve::text::ascii_lower(outcome->unique_id);
  r.avatar_url = state.avatar_url;
  // A share room keeps its link (it follows that broadcast only); its page
  // is the owner's live page when the owner's name is a room name.
  r.live_page_url = live_url;
  if (!address) {
    if (auto owner = resolve::tiktok::parse_room_url("https://" +
                                                     std::string(resolve::hosts::kTikTokWebSite) +
                                                     "/@" + outcome->unique_id + "/live")) {
      r.live_page_url = owner->live_url;
    }
  }
  r.canonical_source = live_url;
  // For room 123 this gives "tiktok:123". An offline room, or a live one whose id was not found,
  // gets no session id.
  if (r.live && !state.room_id.empty()) r.live_session_id = "tiktok:" + state.room_id;
  const char* said = !r.live              ? "已连续确认 TK 主播未开播"
                     : authorised_success ? "TK 授权会话已取得可录制直播源"
                                          : "TK 公开直播源检测成功";
  r.message = said + on_line;
  return r;
}

}  // namespace plumacast::sites::tiktok
