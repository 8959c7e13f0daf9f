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
#include "plumacast/sites/bigo_check.hpp"
#include "plumacast/sites/bigo_studio.hpp"

namespace plumacast::bigo_login {

namespace {

using namespace std::chrono_literals;
using login_windows::LoginWindowRef;

constexpr std::string_view kTitle = "泰萨直播录屏 · BIGO官方登录";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0.0.0 Safari/537.36";
static_assert(kUserAgent.size() == 91);
constexpr std::string_view kBadLink = "BIGO链接无效：请粘贴主播网页地址或包含 h 参数的完整分享链接";
constexpr auto kPageCheckWait = 40s;
constexpr std::string_view kClearIncompleteText =
    "BIGO旧会话已停用，但本机清除尚未完成，请再次点击退出";
constexpr std::string_view kClearDroppedText = "BIGO 会话清除已取消";

std::string hosts_array() {
  return "['" + std::string(hosts::kBigoSiteDomain) + "','" + std::string(hosts::kBigoWebSite) +
         "','" + std::string(hosts::kBigoMobileSite) + "']";
}

std::string home_page() {
  return "https://" + std::string(hosts::kBigoWebSite) + "/";
}

std::filesystem::path profile_folder(const platform::ResolveHost& app) {
  return app.app_data_dir() / kProfileFolder;
}

bool account_ok(const json::Value& v) {
  return v.is_string() && bigo::is_room_id(v.get<std::string>());
}

bool is_true(const json::Value& page, const char* key) {
  return page.contains(key) && page.at(key).is_boolean() && page.at(key).get<bool>();
}

}  // namespace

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

Result<LoginWindowRef> open_window(const platform::ResolveHost& app, std::string_view proxy,
                                   std::string_view source) {
  const std::string digest = proxy_digest(proxy);
  if (auto existing = login_windows::find(kWindowLabel)) {
    bool same = false;
    {
      std::lock_guard lock(shared().mutex);
      same = shared().state.window_proxy_digest == digest;
    }
    auto uri = same ? existing->current_uri() : Result<std::string>(std::string());
    if (same && !uri) return fail(uri.error());
    if (same && bigo_web::is_allowed_navigation(*uri)) {
      if (auto st = login_common::bring_forward(*existing); !st) return fail(st.error());
      return existing;
    }
    if (auto st = existing->close(); !st) return fail(st.error());
  }
  if (app.app_data_dir().empty()) return fail("无法确定应用数据目录");
  std::string start = home_page();
  if (!text::trim(source).empty()) {
    auto normal = platform::normalize_https_url(source);
    if (!normal) return fail(std::string(kBadLink));
    start = *normal;
  }
  if (!url::Url::parse(start)) return fail(std::string(kBadLink));

  auto spec =
      login_common::official_spec(kWindowLabel, kTitle, profile_folder(app), start, kUserAgent);
  spec.proxy = std::string(text::trim(proxy));
  spec.allow_navigation = bigo_web::is_allowed_navigation;
  spec.document_start_scripts = {login_button_script()};
  auto host = login_windows::host();
  if (!host) return fail("BIGO登录窗口未能打开，请检查 WebView2 运行环境后重试");
  auto window = host->open(spec);
  if (!window) return fail("BIGO登录窗口未能打开，请检查 WebView2 运行环境后重试");
  {
    std::lock_guard lock(shared().mutex);
    shared().state.window_proxy_digest = digest;
  }
  disable_password_autosave(**window);
  if (auto st = login_common::present_new(**window); !st) return fail(st.error());
  return *window;
}

void confirmation_task(std::uint64_t generation, std::shared_ptr<core::CoreState> core,
                       std::stop_token stop) {
  bool ran_out = true;
  for (int pass = 0; pass < login_common::kConfirmationPasses; ++pass) {
    if (!core->clock->sleep_for(stop, login_common::kConfirmationPause) || core->exiting) {
      ran_out = false;
      break;
    }
    {
      std::lock_guard lock(shared().mutex);
      if (shared().state.generation != generation) return;
    }
    if (!login_windows::find(kWindowLabel)) {
      ran_out = false;
      break;
    }
    auto permit = operation_lock().acquire(stop);
    if (!permit) {
      ran_out = false;
      break;
    }
    {
      std::lock_guard lock(shared().mutex);
      const auto& st = shared().state;
      if (core->exiting || st.generation != generation || !st.logging_in || st.clearing) continue;
    }
    auto window = login_windows::find(kWindowLabel);
    if (!window) continue;
    auto uri = window->current_uri();
    if (!uri || !bigo_web::is_allowed_navigation(*uri) || !uri->starts_with("https://")) continue;
    auto page = window->evaluate_json(page_state_script());
    if (!page || !page->is_object()) continue;
    if (!is_true(*page, "ready") || !is_true(*page, "logged_in") ||
        is_true(*page, "login_required") || !page->contains("account_id") ||
        !account_ok(page->at("account_id")))
      continue;
    auto proxy = login_proxy::bigo_address(*core);
    if (!proxy) continue;
    bool saved = false;
    {
      std::lock_guard lock(shared().mutex);
      auto& st = shared().state;
      if (st.generation != generation || !st.logging_in || st.clearing) continue;
      const std::string digest = proxy_digest(*proxy);
      if (digest != st.window_proxy_digest) continue;
      Approval record{1, true, login_common::unix_seconds(clock()), digest,
                      page->at("account_id").get<std::string>()};
      auto path = cache_path(*core->app);
      if (!path || !save_cache(*path, record)) continue;
      st.record = std::move(record);
      st.logging_in = false;
      st.failed = false;
      st.last_error.clear();
      st.generation += 1;
      saved = true;
    }
    if (saved) {
      (void)window->close();
      return;
    }
  }
  std::lock_guard lock(shared().mutex);
  auto& st = shared().state;
  if (st.generation != generation) return;
  st.logging_in = false;
  if (ran_out) st.last_error = std::string(kUnconfirmedText);
}

Result<model::LoginStatus> open_login(std::shared_ptr<core::CoreState> core, bool consent,
                                      const std::string& source) {
  if (!consent) return fail("请本人点击 BIGO登录，完成官方登录后启用会话");
  if (auto st = load_cache(*core->app); !st) return fail(st.error());
  if (!text::trim(source).empty()) {
    auto id = bigo::room_id_from_url(source);
    if (!id || !url::Url::parse("https://" + std::string(hosts::kBigoWebSite) + "/" + *id))
      return fail(std::string(kBadLink));
  }
  auto proxy = login_proxy::bigo_address(*core);
  if (!proxy) return fail(proxy.error());
  auto permit = operation_lock().acquire({});
  if (!permit) return fail("BIGO会话正在清除，请稍后重试");
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    if (st.clearing) return fail("BIGO会话正在清除，请稍后重试");
    generation = ++st.generation;
    st.logging_in = true;
    st.last_error.clear();
  }
  auto window = open_window(*core->app, *proxy, source);
  if (!window) {
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    if (st.generation == generation) {
      st.logging_in = false;
      st.last_error = window.error().message;
    }
    return fail(window.error());
  }
  permit->release();
  core::background_tasks().spawn(
      "bigo-login-confirmation",
      [core, generation](std::stop_token stop) { confirmation_task(generation, core, stop); });
  return status(*core->app, *proxy);
}

namespace {

// The record and the folder, with the page-check lock held: no probe window
// may run on the signed-in folder while it is wiped, and a check that
// started before the generation changed finishes first. The lock goes back
// on return, before the state's final update.
Status clear_session(core::CoreState& core) {
  auto page = bigo_web::page_check_lock().acquire(*core.clock, kPageCheckWait, {});
  if (!page) return fail("BIGO网页检查尚未退出，请稍后再清除");
  auto path = cache_path(*core.app);
  if (!path) return std::unexpected(path.error());
  if (auto removed = login_common::remove_record(*path, "BIGO本机登录记录清除失败，请重试");
      !removed)
    return removed;
  login_common::ProfileWipe wipe;
  wipe.label = std::string(kWindowLabel);
  wipe.folder = profile_folder(*core.app);
  wipe.unready_text = "BIGO本机会话清理环境未就绪，请重试";
  wipe.answers = {"BIGO 官方窗口会话清除失败", std::string(kClearDroppedText), "BIGO 会话清除超时"};
  // On the core's clock like every other wait of the log-out.
  return login_common::wipe_profile(wipe, *core.clock);
}

}  // namespace

Result<model::LoginStatus> logout(core::CoreState& core) {
  if (auto st = load_cache(*core.app); !st) return fail(st.error());
  // A running opening or confirmation ends first, and none starts meanwhile.
  auto permit = operation_lock().acquire({});
  if (!permit) return fail(std::string(kClearDroppedText));
  {
    // Out of use before anything is removed.
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    login_common::start_clearing(st);
    st.failed = true;
  }
  const Status cleared = clear_session(core);
  {
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    st.clearing = false;
    // The command answers with the step's own text; the status tells that
    // the session is already out of use.
    st.failed = !cleared;
    st.last_error = cleared ? std::string() : std::string(kClearIncompleteText);
  }
  permit->release();
  if (!cleared) return fail(cleared.error());
  auto proxy = login_proxy::bigo_address(core);
  if (!proxy) return fail(proxy.error());
  return status(*core.app, *proxy);
}

}  // namespace plumacast::bigo_login
