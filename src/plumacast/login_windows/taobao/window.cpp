/*
 * Opens the official Taobao window, watches it until the page confirms a login and passes that
 * confirmation on to be committed. open_taobao_login starts a new attempt, takes the gate,
 * replaces any old window and spawns confirm_login_task, which looks at the page round after
 * round. check_taobao_login makes the same look once, on request. Slow steps run without the state
 * mutex, so the attempt is compared again afterwards and work for an outdated attempt is dropped.
 * open_window prepares the window settings that the hidden session checks also use.
 */
#include "plumacast/login_windows/taobao/window.hpp"

#include <sys/stat.h>

#include <chrono>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/taobao_web.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/taobao/page.hpp"

namespace plumacast::login_windows::taobao {

namespace {

using namespace std::chrono_literals;
using resolve::LoginWindowRef;

constexpr std::string_view kTitle = "泰萨直播录屏 · 淘宝登录";
// 300 rounds with a 2 s pause give the user at least ten minutes to sign in.
constexpr int kRounds = 300;
constexpr auto kRoundPause = 2s;
constexpr auto kGateWait = 8s;
// 40 looks of 50 ms allow an old window about 2 s to disappear.
constexpr int kCloseLooks = 40;
constexpr auto kCloseLookPause = 50ms;
constexpr std::string_view kConsentText = "请确认授权本机淘宝官方窗口会话";
constexpr std::string_view kClearingText = "淘宝会话正在清除";
constexpr std::string_view kOpenGateText = "淘宝旧检测尚在收尾，请稍后重试";
constexpr std::string_view kOpenCancelledText = "淘宝页面打开已取消";
constexpr std::string_view kPageOpenText = "淘宝官方页面未能打开，请重试";
constexpr std::string_view kOpenFailedText = "淘宝官方窗口未能打开，请重新打开或退出会话";
constexpr std::string_view kNoWindowsOpenText = "当前运行环境没有界面窗口，无法打开淘宝官方窗口";
constexpr std::string_view kCheckNoIdText = "请填写淘宝网页直播间地址";
constexpr std::string_view kCheckGateText = "淘宝网页仍在处理，请稍后检查";
constexpr std::string_view kCheckChangedText = "淘宝目标或代理已变化，请先重新打开官方窗口";
constexpr std::string_view kCheckNoWindowText = "请先打开淘宝官方窗口";

// Each evaluation returns at once with the stage and whether a confirmation is fresh; the request
// goes on in promises and a later evaluation picks up its result. The record on `window` carries
// the progress between evaluations and is lost when the page reloads. The next request waits until
// 15 s after the last start and, unless confirmed, 5 s after its end: started at 0 s and failed at
// 12 s, it runs again at 17 s. A request pending for over 32 s is given up and retried 8 s later.
constexpr std::string_view kLoginCheckScript = R"JS((() => {
  const key = Symbol.for("revuzoz-recorder.taobao.login-check");
  const sdkKey = Symbol.for("revuzoz-recorder.taobao.login-sdk");
  const operation = __OPERATION__;
  const now = () => Date.now();
  let r = window[key];
  if (!r || r.operation !== operation) {
    r = {operation: operation, stage: "loading", pending: false, started: 0, completed: 0,
         nextAt: 0, attempt: 0};
    window[key] = r;
  }
  const fresh = () => {
    const t = now();
    return r.stage === "confirmed" && r.completed > 0 && t >= r.completed &&
        t - r.completed < 12000;
  };
  const answer = () => JSON.stringify({stage: r.stage, fresh: fresh()});
  if (fresh()) return answer();
  if (r.pending && now() - r.started > 32000) {
    r.pending = false;
    r.stage = "retrying";
    r.completed = now();
    r.nextAt = now() + 8000;
  }
  const requestFn = () => {
    const sdk = window.lib && window.lib.mtop;
    return sdk && typeof sdk.request === "function" ? sdk.request : null;
  };
  if (!r.pending && now() >= r.nextAt) {
    const n = r.attempt + 1;
    r.attempt = n;
    r.pending = true;
    r.started = now();
    r.stage = requestFn() ? "checking" : "loading";
    const active = () => window[key] === r && r.pending && r.attempt === n &&
        now() - r.started <= 32000;
    const finish = (stage) => {
      if (!active()) return;
      r.stage = stage;
      r.pending = false;
      r.completed = now();
      r.nextAt = Math.max(r.started + 15000, r.completed + (stage === "confirmed" ? 0 : 5000));
    };
    const failureStage = (reply) => {
      const ret = reply && Array.isArray(reply.ret) ? reply.ret.join(" ") : "";
      if (/FAIL_SYS_USER_VALIDATE|RGV587|CAPTCHA/i.test(ret)) return "verification";
      if (/SESSION_EXPIRED|USER_NOT_LOGIN|LOGIN_REQUIRED/i.test(ret)) return "signed_out";
      return "retrying";
    };
    const within = (p, ms) => Promise.race([
      Promise.resolve(p),
      new Promise((yes, no) => setTimeout(() => no(new Error("timeout")), ms))]);
    const loadSdk = () => {
      if (requestFn()) return Promise.resolve(requestFn());
      const prev = window[sdkKey];
      if (prev && !prev.failed) return prev.promise;
      const t = now();
      const cooling = !!prev && t - prev.started < 60000;
      if (cooling && prev.attempts >= 2) return Promise.reject(new Error("sdk refused"));
      const record = {attempts: (cooling ? prev.attempts : 0) + 1, started: t, failed: false,
                      promise: null};
      record.promise = (async () => {
        if (typeof window.__fetch_preload_scripts__ === "function") {
          try { await within(window.__fetch_preload_scripts__(), 2000); } catch (e) {}
        }
        if (!requestFn()) {
          await new Promise((yes, no) => {
            const s = document.createElement("script");
            s.async = true;
            s.crossOrigin = "anonymous";
            s.src = "https://__STATIC_HOST__/mtb/lib-mtop/2.7.2/mtop.js";
            let done = false;
            const end = (ok) => {
              if (done) return;
              done = true;
              clearTimeout(timer);
              if (ok) { yes(); } else { s.remove(); no(new Error("sdk load failed")); }
            };
            const timer = setTimeout(() => end(false), 7000);
            s.onload = () => end(true);
            s.onerror = () => end(false);
            (document.head || document.documentElement).appendChild(s);
          });
        }
        const fn = requestFn();
        if (!fn) throw new Error("sdk missing");
        return fn;
      })();
      record.promise.catch(() => { record.failed = true; });
      window[sdkKey] = record;
      return record.promise;
    };
    loadSdk().then((fn) => {
      if (!active()) return;
      r.stage = "checking";
      let sent;
      try {
        sent = fn.call(window.lib.mtop, {api: "mtop.user.getUserSimple", v: "1.0", data: {},
                                         ecode: 1, sessionOption: "AutoLoginOnly",
                                         jsonpIncPrefix: "liblogin", timeout: 10000});
      } catch (e) {
        finish("retrying");
        return;
      }
      Promise.resolve(sent).then((reply) => {
        const ret = reply && reply.ret;
        const ok = Array.isArray(ret) && ret.length > 0 &&
            ret.every((x) => typeof x === "string" && x.startsWith("SUCCESS::"));
        if (!ok) { finish(failureStage(reply)); return; }
        const id = reply.data ? String(reply.data.userNumId) : "";
        finish(/^[1-9]\d*$/.test(id) ? "confirmed" : "signed_out");
      }, (reason) => finish(failureStage(reason)));
    }, () => finish("retrying"));
  }
  return answer();
})())JS";

std::string origin_of(const resolve::url::Url& address) {
  std::string origin = address.scheme() + "://" + address.host_or_empty();
  if (address.port()) origin += ":" + std::to_string(*address.port());
  return origin;
}

// The page's values are untyped: a missing key, the number 1 and the text "true" all count as
// false.
bool is_true(const base::json::Value& v, const char* key) {
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// An address that does not parse gives the same empty answer as a page outside Taobao.
std::optional<resolve::url::Url> taobao_page(const std::string& uri) {
  auto address = resolve::url::Url::parse(uri);
  if (!address || !sites::taobao::is_taobao_page(*address)) return std::nullopt;
  return address;
}

// Creates the profile folder if needed, then requires a real directory on the same file system as
// its parent.
base::Status check_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat own {};
  // lstat does not follow a link, so a link in the folder's place is seen as a link. The error
  // from create_directories is used only if nothing can be found here.
  if (::lstat(folder.c_str(), &own) != 0) {
    return base::fail(ec ? ec.message()
                         : std::error_code(errno, std::generic_category()).message());
  }
  if (S_ISLNK(own.st_mode) || !S_ISDIR(own.st_mode))
    return base::fail(std::string(kFolderInvalidText));
  struct stat parent {};
  // A device number unlike the parent's means something is mounted on the folder. If the parent
  // cannot be read, this comparison is skipped.
  if (::stat(folder.parent_path().c_str(), &parent) == 0 && parent.st_dev != own.st_dev) {
    return base::fail(std::string(kFolderReparseText));
  }
  return {};
}

// What one look at the page gave: the stage word, a confirmation ready to
// commit, or (for the check command) the failure that ends it.
struct PageLook {
  // Copied into the state's phase, from which pending_row picks the text for the user.
  std::string stage;
  std::optional<Observation> confirmed;
  // The confirmation task ignores this and looks again in the next round; the check command
  // returns it to its caller.
  std::optional<base::Error> failure;
};

// The observer must not be null. The function takes no lock, since the script calls may be slow,
// and it leaves the shared state to its callers.
PageLook look_at_page(core::CoreState& core, resolve::LoginWindow& window,
                      const sites::taobao::ObserverRef& observer, std::uint64_t attempt) {
  PageLook out;
  auto uri = window.current_uri();
  if (!uri) {
    out.stage = "retrying";
    out.failure = uri.error();
    return out;
  }
  const auto first = taobao_page(*uri);
  // No script is run on a page outside Taobao; the user may be partway through a redirect.
  if (!first) {
    out.stage = "redirecting";
    return out;
  }
  const std::string origin = origin_of(*first);
  // Read before the scripts run, so the comparison at the end covers the whole time they took.
  const std::uint64_t operation = sites::taobao::current_operation(*observer);
  auto state = window.evaluate_json(sites::taobao::page_state_script());
  if (!state || !state->is_object()) {
    out.stage = "retrying";
    out.failure = base::Error{std::string(kPageNotReadyText)};
    return out;
  }
  // Tested before "loaded", so a verification page is reported even if it does not count as
  // loaded.
  if (is_true(*state, "verification")) {
    out.stage = "verification";
    return out;
  }
  if (!is_true(*state, "loaded")) {
    out.stage = "loading";
    return out;
  }
  auto probe = window.evaluate_json(login_check_for(attempt, operation));
  if (!probe) {
    out.stage = "retrying";
    out.failure = probe.error();
    return out;
  }
  const auto stage = probe->is_object() ? probe->find("stage") : probe->end();
  // A reply that is not an object, or has no text stage, is taken as still loading.
  out.stage = probe->is_object() && stage != probe->end() && stage->is_string()
                  ? stage->get<std::string>()
                  : "loading";
  // A confirmation that has gone stale keeps its stage word but yields nothing to commit; the
  // script asks again in a later round.
  if (out.stage != "confirmed" || !probe->is_object() || !is_true(*probe, "fresh")) return out;
  // The page must not have moved between the two looks.
  if (sites::taobao::current_operation(*observer) != operation) return out;
  auto again = window.current_uri();
  if (!again) {
    out.failure = again.error();
    return out;
  }
  const auto second = resolve::url::Url::parse(*again);
  if (!second || !sites::taobao::is_same_page(origin, *second)) return out;
  // The time is taken after the second look, and commit_confirmed_login measures the
  // confirmation's age from it.
  out.confirmed = Observation{origin, operation, core.clock->now()};
  return out;
}

// The room address travels as the redirectURL parameter of the login page.
std::string login_page_for(const std::string& room) {
  auto page = resolve::url::Url::parse("https://" + std::string(resolve::hosts::kTaobaoLoginHost) +
                                       "/member/login.jhtml");
  page->set_query_pairs({{"redirectURL", room}});
  return page->serialize();
}

// The state keeps one general text while the caller gets the precise error. If a newer attempt has
// begun, its state is left alone.
void opening_failed(std::uint64_t attempt) {
  std::lock_guard lock(shared().mutex);
  auto& s = shared().state;
  if (s.attempt != attempt) return;
  s.logging_in = false;
  s.needs_verification = s.approval.has_value();
  s.last_error = std::string(kOpenFailedText);
}

}  // namespace

// Prepares a spec without opening anything. It fails on an unusable profile folder or proxy,
// before a window exists.
base::Result<resolve::LoginWindowSpec> open_window(const resolve::ResolveHost& app,
                                                   std::string_view label, std::string_view proxy) {
  resolve::LoginWindowSpec spec;
  spec.label = std::string(label);
  // Starting on a blank page lets the caller store its observer before the real page is loaded.
  spec.first_uri = "about:blank";
  spec.site_name = "淘宝";
  auto folder = profile_dir(app);
  if (!folder) return std::unexpected(folder.error());
  if (auto ok = check_folder(*folder); !ok) return std::unexpected(ok.error());
  spec.data_dir = *folder;
  const std::string_view trimmed = base::text::trim(proxy);
  // An empty proxy is accepted and passed on as empty text.
  if (!trimmed.empty()) {
    auto parsed = resolve::url::Url::parse(trimmed);
    if (!parsed) return base::fail(std::string(kProxyInvalidText));
    // Only a plain http proxy without a user name or password is accepted.
    if (parsed->scheme() != "http" || parsed->has_credentials()) {
      return base::fail(std::string(kProxyKindText));
    }
  }
  spec.proxy = std::string(trimmed);
  // The callback captures nothing, so it can outlive this call. An address that cannot be parsed
  // is refused.
  spec.allow_navigation = [](std::string_view uri) {
    auto address = resolve::url::Url::parse(uri);
    return address && sites::taobao::is_allowed_navigation(*address);
  };
  return spec;
}

// The host is used when the page has no request function of its own and the script has to load the
// library.
std::string login_check_script() {
  return resolve::text::replace_all(std::string(kLoginCheckScript), "__STATIC_HOST__",
                                    resolve::hosts::kTaobaoStaticHost);
}

// Attempt 7 and operation 3 give the id "7-3", put in as a quoted JSON string so that it is a
// valid script literal. A new id makes the script start a new record, and late replies to the old
// record are then ignored.
std::string login_check_for(std::uint64_t attempt, std::uint64_t operation) {
  const std::string id = std::to_string(attempt) + "-" + std::to_string(operation);
  return resolve::text::replace_all(login_check_script(), "__OPERATION__",
                                    base::json::Value(id).dump());
}

// Having no old window is a success. Otherwise it waits until the label is free, so that the new
// window can take it.
base::Status close_old_window(core::CoreState& core) {
  auto window = logins::find(kWindowLabel);
  if (!window) return {};
  if (auto closed = window->close(); !closed) return closed;
  // Drops this function's own reference before looking whether the window is gone.
  window.reset();
  for (int look = 0; look < kCloseLooks; ++look) {
    // Looking before sleeping means that a window closed at once costs no wait.
    if (!logins::find(kWindowLabel)) return {};
    core.clock->sleep_for({}, kCloseLookPause);
  }
  return base::fail(std::string(kOldWindowText));
}

// Takes its arguments by value because it runs on after open_taobao_login has returned. It ends on
// a stop, an outdated attempt, a missing window, a successful commit or the last round.
void confirm_login_task(std::shared_ptr<core::CoreState> core, std::uint64_t attempt,
                        std::string proxy, std::string source, std::stop_token stop) {
  for (int round = 0; round < kRounds; ++round) {
    // Sleeping first gives the page time to load. On a stop or exit the state is left as it is.
    if (!core->clock->sleep_for(stop, kRoundPause) || core->exiting) return;
    if (!attempt_is_current(attempt)) return;
    auto window = logins::find(kWindowLabel);
    if (!window) {
      std::lock_guard lock(shared().mutex);
      confirmation_ended(shared().state, attempt, false);
      return;
    }
    sites::taobao::ObserverRef observer;
    {
      // The reference is copied under the lock and used after it, so a reset by another thread
      // cannot take the observer away during the look.
      std::lock_guard lock(shared().mutex);
      observer = shared().state.page_observer;
    }
    // Another command may have reset it since the attempt was tested; the next round then finds
    // out whether this attempt still counts.
    if (!observer) continue;
    PageLook look = look_at_page(*core, *window, observer, attempt);
    {
      std::lock_guard lock(shared().mutex);
      auto& s = shared().state;
      // The look may have taken long enough for a new login to start, and its phase must not be
      // overwritten.
      if (!attempt_is_current_of(s, attempt)) return;
      s.phase = look.stage;
    }
    if (!look.confirmed) continue;
    // Called without the lock, because the commit takes the mutex itself.
    auto committed =
        commit_confirmed_login(*core, *window, observer, *look.confirmed, attempt, proxy, source);
    if (committed) return;
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    // A failed commit is not final: the next round looks again with the same attempt.
    if (attempt_is_current_of(s, attempt)) s.phase = "retrying";
  }
  const bool still_open = logins::find(kWindowLabel) != nullptr;
  std::lock_guard lock(shared().mutex);
  // Reached when the rounds ran out. With the window still open, this also records the timeout
  // text.
  confirmation_ended(shared().state, attempt, still_open);
}

// `login` chooses between the login page and the room page as the first target. The call returns
// once the window is shown; the confirmation follows in the background.
base::Result<model::SessionStatus> open_taobao_login(std::shared_ptr<core::CoreState> core,
                                                     bool consent, const std::string& source,
                                                     bool login) {
  if (!consent) return base::fail(std::string(kConsentText));
  const auto room = resolve::taobao_web::canonical_live_url(source);
  if (!room) {
    return base::fail("请选择淘宝网页直播间地址，例如 https://" +
                      std::string(resolve::hosts::kTaobaoLiveHost) + "/live?liveId=直播编号");
  }
  if (auto loaded = ensure_loaded(*core->app); !loaded) return std::unexpected(loaded.error());
  auto setting = logins::setting(*core);
  if (!setting) return std::unexpected(setting.error());
  const std::string proxy(base::text::trim(*setting));

  bool login_page = false;
  std::uint64_t attempt = 0;
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    // A session that needs verification is verified on the room page.
    login_page = login && !s.needs_verification;
    // Refused before anything is changed, so the clearing under way keeps its attempt.
    if (s.clearing) return base::fail(std::string(kClearingText));
    // Raised before waiting for the gate: a session check holding the gate sees its attempt
    // outdated and can finish early, and an older confirmation task stops.
    attempt = ++s.attempt;
    s.logging_in = true;
    s.phase = "login";
    s.needs_verification = false;
    s.last_error.clear();
    // The canonical address is stored, since the commit and the check command compare their source
    // with it exactly.
    s.source_address = *room;
    s.page_observer.reset();
  }
  // For use once the attempt has been taken: it ends the pending login in the state and passes the
  // error on.
  auto failed = [attempt](base::Error e) -> base::Result<model::SessionStatus> {
    opening_failed(attempt);
    return std::unexpected(std::move(e));
  };

  auto permit = request_gate().acquire_for(kGateWait, {}, *core->clock);
  if (!permit) return failed(base::Error{std::string(kOpenGateText)});
  // Another login may have begun during the wait. In that case `failed` changes nothing and just
  // returns the error.
  if (!attempt_is_current(attempt)) return failed(base::Error{std::string(kOpenCancelledText)});
  if (auto closed = close_old_window(*core); !closed) return failed(closed.error());

  auto observer = sites::taobao::new_observer(*room, *core->clock);
  if (!observer) return failed(observer.error());
  auto spec = open_window(*core->app, kWindowLabel, proxy);
  if (!spec) return failed(spec.error());
  spec->title = std::string(kTitle);
  spec->width = 1080;
  spec->height = 760;
  // The callback holds its own reference to the observer, so it works for as long as the window
  // keeps it.
  spec->navigation_started = [o = *observer] { sites::taobao::begin_operation(*o); };
  auto host = logins::host();
  if (!host) return failed(base::Error{std::string(kNoWindowsOpenText)});
  auto window = host->open(*spec);
  if (!window) return failed(window.error());
  (void)(*window)->set_muted(true);
  // From here on a failure must also close the window that was just opened.
  const auto abandon = [&](std::string_view text) {
    (void)(*window)->close();
    return failed(base::Error{std::string(text)});
  };
  if (!attempt_is_current(attempt)) return abandon(kOpenCancelledText);
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    // Records the proxy this window was opened with; a later change of the setting then blocks
    // both the check and the commit.
    s.window_proxy_digest = logins::proxy_digest(proxy);
    // Stored before the first navigation, so the observer is in place when the page starts to
    // load.
    s.page_observer = *observer;
  }
  const std::string target = login_page ? login_page_for(*room) : *room;
  // Evaluated from left to right: the window is shown only after the navigation was accepted, and
  // the first failure abandons the login.
  if (!(*window)->navigate(target) || !(*window)->show() || !(*window)->focus()) {
    return abandon(kPageOpenText);
  }
  // The task gets copies of its values and does not hold the gate, so check_taobao_login can run
  // while it waits.
  core::background_tasks().spawn("taobao-login-confirmation",
                                 [core, attempt, proxy, source = *room](std::stop_token stop) {
                                   confirm_login_task(core, attempt, proxy, source, stop);
                                 });
  return status(*core->app, proxy);
}

// Looks at the page now instead of waiting for the next round. It starts no new attempt and works
// with the one the open window belongs to.
base::Result<model::SessionStatus> check_taobao_login(core::CoreState& core,
                                                      const std::string& source) {
  if (auto loaded = ensure_loaded(*core.app); !loaded) return std::unexpected(loaded.error());
  const auto room = resolve::taobao_web::canonical_live_url(source);
  if (!room) return base::fail(std::string(kCheckNoIdText));
  // Taken before the state is read, so a login that is still opening its window can finish first.
  auto permit = request_gate().acquire_for(kGateWait, {}, *core.clock);
  if (!permit) return base::fail(std::string(kCheckGateText));
  auto setting = logins::setting(core);
  if (!setting) return std::unexpected(setting.error());
  const std::string proxy(base::text::trim(*setting));

  std::uint64_t attempt = 0;
  sites::taobao::ObserverRef observer;
  {
    std::lock_guard lock(shared().mutex);
    const auto& s = shared().state;
    // The window must have been opened for this same room and proxy; otherwise its login would be
    // stored for the wrong target.
    if (s.clearing || s.source_address != *room ||
        s.window_proxy_digest != logins::proxy_digest(proxy)) {
      return base::fail(std::string(kCheckChangedText));
    }
    // A commit or an ended confirmation resets the observer, so the user is asked to open the
    // window again.
    if (!s.page_observer) return base::fail(std::string(kCheckNoWindowText));
    attempt = s.attempt;
    observer = s.page_observer;
  }
  auto window = logins::find(kWindowLabel);
  if (!window) return base::fail(std::string(kCheckNoWindowText));
  auto uri = window->current_uri();
  if (!uri) return std::unexpected(uri.error());
  // On a page outside Taobao there is nothing to ask, so the current status is returned and the
  // phase stays as it was.
  if (!taobao_page(*uri)) return status(*core.app, proxy);

  PageLook look = look_at_page(core, *window, observer, attempt);
  if (look.failure) return std::unexpected(*look.failure);
  if (look.confirmed) {
    // The background task may hold a confirmation of its own. The first commit raises the attempt,
    // so the other cannot store an approval as well.
    return commit_confirmed_login(core, *window, observer, *look.confirmed, attempt, proxy, *room);
  }
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    // The phase is written only if no newer login or clearing has started during the look.
    if (attempt_is_current_of(s, attempt)) s.phase = look.stage;
  }
  return status(*core.app, proxy);
}

}  // namespace plumacast::login_windows::taobao
