/*
 * Signs in to BIGO through a browser window and undoes that sign-in. open_login opens the window
 * and starts confirmation_task, which polls the page until it reports a signed-in account, saves
 * an approval record and closes the window; logout removes the record and wipes the profile
 * folder. They share logins::shared(), guarded by its mutex, and operation_lock keeps an opening,
 * a confirmation pass and a log-out from overlapping. The generation number marks one sign-in
 * attempt, so a task left over from an earlier one can tell that it has been superseded.
 */
#include "plumacast/login_windows/bigo_window.hpp"

#include <chrono>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/login_common.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/site_links.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/bigo/check.hpp"
#include "plumacast/sites/bigo/studio.hpp"

namespace plumacast::login_windows {

namespace {

using namespace std::chrono_literals;
using resolve::LoginWindowRef;

constexpr std::string_view kTitle = "泰萨直播录屏 · BIGO官方登录";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0.0.0 Safari/537.36";
// An edit that changes the string's length stops the build.
static_assert(kUserAgent.size() == 91);
constexpr std::string_view kBadLink = "BIGO链接无效：请粘贴主播网页地址或包含 h 参数的完整分享链接";
// The longest a log-out waits for a running page check before it gives up with nothing removed.
constexpr auto kPageCheckWait = 40s;
constexpr std::string_view kClearIncompleteText =
    "BIGO旧会话已停用，但本机清除尚未完成，请再次点击退出";
constexpr std::string_view kClearDroppedText = "BIGO 会话清除已取消";

// Makes a JavaScript array literal for the two scripts below. They look the page's host up with
// indexOf, so a host must equal an entry in full; a subdomain does not match by itself.
std::string hosts_array() {
  return "['" + std::string(resolve::hosts::kBigoSiteDomain) + "','" +
         std::string(resolve::hosts::kBigoWebSite) + "','" +
         std::string(resolve::hosts::kBigoMobileSite) + "']";
}

std::string home_page() {
  return "https://" + std::string(resolve::hosts::kBigoWebSite) + "/";
}

std::filesystem::path profile_folder(const resolve::ResolveHost& app) {
  return app.app_data_dir() / logins::kProfileFolder;
}

// The page script has already tested the account's form; its answer is tested again here, by the
// rule for room ids, before it can enter a record.
bool account_ok(const base::json::Value& v) {
  return v.is_string() && resolve::bigo::is_room_id(v.get<std::string>());
}

// A missing key or a value that is not a boolean reads as false. For "ready" and "logged_in" that
// blocks the confirmation; for "login_required" it does not.
bool is_true(const base::json::Value& page, const char* key) {
  return page.contains(key) && page.at(key).is_boolean() && page.at(key).get<bool>();
}

}  // namespace

// Clicks the site's login button for the user, once. The script looks every 500 ms for at most 40
// tries, about 20 seconds, and stops early when the store already reports a login. The button must
// have a visible box, and an exception while the page is still loading just leaves the work to the
// next try.
std::string login_button_script() {
  return R"JS((function () {
  if (window.top !== window || location.protocol !== 'https:' ||
      )JS" +
         hosts_array() + R"JS(.indexOf(location.hostname) < 0) return;
  var tries = 0;
  var timer = setInterval(function () {
    tries++;
    try {
      var store = window.$nuxt && window.$nuxt.$store;
      if (store && store.getters && store.getters.isLogin === true) { clearInterval(timer); return; }
      var button = document.querySelector('.head-right__login__btn');
      if (button && button.getClientRects().length > 0) {
        clearInterval(timer);
        button.click();
        return;
      }
    } catch (e) {}
    if (tries >= 40) clearInterval(timer);
  }, 500);
})();)JS";
}

// Returns the state as JSON text for evaluate_json. The strict comparisons make fields that are
// not there yet count as not ready. The account is left empty unless the login is confirmed, and
// an empty account fails the pattern, so logged_in also implies a usable id. On another host the
// answer is just ready: false, which confirmation_task takes as a reason to try again.
std::string page_state_script() {
  return R"JS((function () {
  if (location.protocol !== 'https:' || )JS" +
         hosts_array() + R"JS(.indexOf(location.hostname) < 0)
    return JSON.stringify({ready: false});
  var store = window.$nuxt && window.$nuxt.$store;
  var state = (store && store.state) || {};
  var info = state.userInfo || {};
  var account = info.bigo_id == null ? '' : String(info.bigo_id);
  var ready = document.readyState === 'complete' && state.userInfoReady === true &&
      state.userInfoCheckFailed === false;
  var login = ready && !!store && !!store.getters && store.getters.isLogin === true;
  return JSON.stringify({
    ready: ready,
    logged_in: login && /^[A-Za-z0-9_.-]{1,128}$/.test(account),
    account_id: login ? account : '',
    login_required: state.streamLoginRequired === true || state.forceLoginRequired === true
  });
})())JS";
}

base::Result<LoginWindowRef> open_window(const resolve::ResolveHost& app, std::string_view proxy,
                                         std::string_view source) {
  const std::string digest = logins::proxy_digest(proxy);
  // The proxy is handed over when a window is opened, so an open window is reused only if it was
  // opened under the same proxy and still shows an allowed page. Otherwise it is closed and a new
  // one is made. A reused window stays on its current page; `source` is not loaded into it.
  if (auto existing = logins::find(logins::kWindowLabel)) {
    bool same = false;
    {
      std::lock_guard lock(logins::shared().mutex);
      same = logins::shared().state.window_proxy_digest == digest;
    }
    // With another proxy the page is not asked for, since the window will be closed whatever it
    // shows.
    auto uri = same ? existing->current_uri() : base::Result<std::string>(std::string());
    if (same && !uri) return base::fail(uri.error());
    if (same && sites::bigo::is_allowed_navigation(*uri)) {
      if (auto st = logins::bring_forward(*existing); !st) return base::fail(st.error());
      return existing;
    }
    if (auto st = existing->close(); !st) return base::fail(st.error());
  }
  if (app.app_data_dir().empty()) return base::fail("无法确定应用数据目录");
  std::string start = home_page();
  // A blank source opens the site's home page; one that cannot be normalised ends here, before a
  // window is created.
  if (!base::text::trim(source).empty()) {
    auto normal = resolve::normalize_https_url(source);
    if (!normal) return base::fail(std::string(kBadLink));
    start = *normal;
  }
  if (!resolve::url::Url::parse(start)) return base::fail(std::string(kBadLink));

  auto spec =
      logins::official_spec(logins::kWindowLabel, kTitle, profile_folder(app), start, kUserAgent);
  spec.proxy = std::string(base::text::trim(proxy));
  spec.allow_navigation = sites::bigo::is_allowed_navigation;
  spec.site_name = "BIGO";
  spec.document_start_scripts = {login_button_script()};
  auto host = logins::host();
  if (!host) return base::fail("BIGO登录窗口未能打开，请检查 WebView2 运行环境后重试");
  auto window = host->open(spec);
  if (!window) return base::fail("BIGO登录窗口未能打开，请检查 WebView2 运行环境后重试");
  {
    // Recorded once the window exists, because confirmation_task later compares the current proxy
    // with the one this window was opened under.
    std::lock_guard lock(logins::shared().mutex);
    logins::shared().state.window_proxy_digest = digest;
  }
  logins::disable_password_autosave(**window);
  if (auto st = logins::present_new(**window); !st) return base::fail(st.error());
  return *window;
}

void confirmation_task(std::uint64_t generation, std::shared_ptr<core::CoreState> core,
                       std::stop_token stop) {
  // Stays true only when the passes are used up. The breaks clear it, so a closed window or a
  // program that is ending stops the sign-in without the unconfirmed message.
  bool ran_out = true;
  for (int pass = 0; pass < logins::kConfirmationPasses; ++pass) {
    if (!core->clock->sleep_for(stop, logins::kConfirmationPause) || core->exiting) {
      ran_out = false;
      break;
    }
    {
      std::lock_guard lock(logins::shared().mutex);
      // Another number means that the state now belongs to a newer attempt, so the task leaves
      // without touching it.
      if (logins::shared().state.generation != generation) return;
    }
    if (!logins::find(logins::kWindowLabel)) {
      ran_out = false;
      break;
    }
    // Taken anew in each pass and given back at its end, so a log-out or a new opening can get in
    // during the pauses.
    auto permit = logins::operation_lock().acquire(stop);
    if (!permit) {
      ran_out = false;
      break;
    }
    {
      std::lock_guard lock(logins::shared().mutex);
      const auto& st = logins::shared().state;
      // The state may have changed during the wait for the lock, so it is read again. `continue`
      // leaves it to the next pass to decide whether the task has to end.
      if (core->exiting || st.generation != generation || !st.logging_in || st.clearing) continue;
    }
    auto window = logins::find(logins::kWindowLabel);
    if (!window) continue;
    auto uri = window->current_uri();
    if (!uri || !sites::bigo::is_allowed_navigation(*uri) || !uri->starts_with("https://"))
      continue;
    auto page = window->evaluate_json(page_state_script());
    if (!page || !page->is_object()) continue;
    // A page that is still loading or not signed in is no failure; it is looked at again after the
    // next pause.
    if (!is_true(*page, "ready") || !is_true(*page, "logged_in") ||
        is_true(*page, "login_required") || !page->contains("account_id") ||
        !account_ok(page->at("account_id")))
      continue;
    auto proxy = logins::bigo_address(*core);
    if (!proxy) continue;
    bool saved = false;
    {
      std::lock_guard lock(logins::shared().mutex);
      auto& st = logins::shared().state;
      // Tested once more because the mutex was free while the page answered. From here until the
      // record is stored it stays held, so the test and the change cannot be separated.
      if (st.generation != generation || !st.logging_in || st.clearing) continue;
      const std::string digest = logins::proxy_digest(*proxy);
      // If the proxy setting was changed after the window opened, this session was made under
      // another address and gets no approval.
      if (digest != st.window_proxy_digest) continue;
      logins::Approval record{1, true, logins::unix_seconds(logins::clock()), digest,
                              page->at("account_id").get<std::string>()};
      auto path = logins::cache_path(*core->app);
      // The file is written before the memory state changes. If the save fails, logging_in stays
      // set and the next pass tries again.
      if (!path || !logins::save_cache(*path, record)) continue;
      st.record = std::move(record);
      st.logging_in = false;
      st.failed = false;
      st.last_error.clear();
      // Retires this attempt's number, so nothing still carrying it can change the finished state.
      st.generation += 1;
      saved = true;
    }
    // The window is closed after the mutex has been released.
    if (saved) {
      (void)window->close();
      return;
    }
  }
  std::lock_guard lock(logins::shared().mutex);
  auto& st = logins::shared().state;
  if (st.generation != generation) return;
  st.logging_in = false;
  if (ran_out) st.last_error = std::string(logins::kUnconfirmedText);
}

base::Result<model::LoginStatus> open_login(std::shared_ptr<core::CoreState> core, bool consent,
                                            const std::string& source) {
  // Consent, the stored record, the link and the proxy are checked before the state is touched, so
  // a refusal here leaves a running attempt alone.
  if (!consent) return base::fail("请本人点击 BIGO登录，完成官方登录后启用会话");
  if (auto st = logins::load_cache(*core->app); !st) return base::fail(st.error());
  if (!base::text::trim(source).empty()) {
    auto id = resolve::bigo::room_id_from_url(source);
    if (!id || !resolve::url::Url::parse("https://" + std::string(resolve::hosts::kBigoWebSite) +
                                         "/" + *id))
      return base::fail(std::string(kBadLink));
  }
  auto proxy = logins::bigo_address(*core);
  if (!proxy) return base::fail(proxy.error());
  // Held until the window is open, so neither a log-out nor an older confirmation pass can act on
  // a half-opened sign-in.
  auto permit = logins::operation_lock().acquire({});
  if (!permit) return base::fail("BIGO会话正在清除，请稍后重试");
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(logins::shared().mutex);
    auto& st = logins::shared().state;
    if (st.clearing) return base::fail("BIGO会话正在清除，请稍后重试");
    // The new number makes the confirmation task of an earlier attempt leave at its next check.
    generation = ++st.generation;
    st.logging_in = true;
    st.last_error.clear();
  }
  auto window = open_window(*core->app, *proxy, source);
  if (!window) {
    std::lock_guard lock(logins::shared().mutex);
    auto& st = logins::shared().state;
    // The failure is recorded only if this attempt is still the current one.
    if (st.generation == generation) {
      st.logging_in = false;
      st.last_error = window.error().message;
    }
    return base::fail(window.error());
  }
  // The confirmation task needs this lock in its passes, so it is given back before that task
  // starts.
  permit->release();
  core::background_tasks().spawn(
      "bigo-login-confirmation",
      [core, generation](std::stop_token stop) { confirmation_task(generation, core, stop); });
  return logins::status(*core->app, *proxy);
}

namespace {

// The record and the folder, with the page-check lock held: no probe window
// may run on the signed-in folder while it is wiped, and a check that
// started before the generation changed finishes first. The lock goes back
// on return, before the state's final update.
base::Status clear_session(core::CoreState& core) {
  auto page = sites::bigo::page_check_lock().acquire(*core.clock, kPageCheckWait, {});
  if (!page) return base::fail("BIGO网页检查尚未退出，请稍后再清除");
  auto path = logins::cache_path(*core.app);
  if (!path) return std::unexpected(path.error());
  // The record goes first: if this fails the folder is not touched, and if the wipe fails
  // afterwards the approval is already gone from disk.
  if (auto removed = logins::remove_record(*path, "BIGO本机登录记录清除失败，请重试"); !removed)
    return removed;
  logins::ProfileWipe wipe;
  wipe.label = std::string(logins::kWindowLabel);
  wipe.folder = profile_folder(*core.app);
  wipe.unready_text = "BIGO本机会话清理环境未就绪，请重试";
  wipe.answers = {"BIGO 官方窗口会话清除失败", std::string(kClearDroppedText), "BIGO 会话清除超时"};
  // On the core's clock like every other wait of the log-out.
  return logins::wipe_profile(wipe, *core.clock);
}

}  // namespace

base::Result<model::LoginStatus> logout(core::CoreState& core) {
  if (auto st = logins::load_cache(*core.app); !st) return base::fail(st.error());
  // A running opening or confirmation ends first, and none starts meanwhile.
  auto permit = logins::operation_lock().acquire({});
  if (!permit) return base::fail(std::string(kClearDroppedText));
  {
    // Out of use before anything is removed.
    std::lock_guard lock(logins::shared().mutex);
    auto& st = logins::shared().state;
    logins::start_clearing(st);
    st.failed = true;
  }
  // Runs without the state mutex, so the status can still be read during the wipe, while the
  // operation permit keeps sign-ins out.
  const base::Status cleared = clear_session(core);
  {
    std::lock_guard lock(logins::shared().mutex);
    auto& st = logins::shared().state;
    st.clearing = false;
    // The command answers with the step's own text; the status tells that
    // the session is already out of use.
    st.failed = !cleared;
    st.last_error = cleared ? std::string() : std::string(kClearIncompleteText);
  }
  permit->release();
  if (!cleared) return base::fail(cleared.error());
  // The session is already cleared here, so an error from the proxy setting means that the status
  // could not be built, not that the log-out failed.
  auto proxy = logins::bigo_address(core);
  if (!proxy) return base::fail(proxy.error());
  return logins::status(*core.app, *proxy);
}

}  // namespace plumacast::login_windows
