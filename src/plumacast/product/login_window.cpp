/*
 * Runs the one labelled window in which a user signs in to Douyin, and keeps the stored login word
 * in step with it. Showing the window starts a watcher, which probes the page round by round; a
 * probe stores the word it reads and, on a login, launches the queue of waiting product starts.
 * Logout goes the other way: pause sessions, clear the profile, close the window, wipe the other
 * profiles, store the word. Probe and logout exclude each other through douyin_login_lock, window
 * lookup and building are serialised by g_opening, and the store lock is held just for short reads
 * and writes.
 */
#include "plumacast/product/login_window.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "plumacast/logins/login_common.hpp"
#include "plumacast/logins/profile_clear.hpp"
#include "plumacast/product/feature_status.hpp"
#include "plumacast/product/login_probe.hpp"
#include "plumacast/product/sessions/runtime.hpp"
#include "plumacast/product/sessions/sessions.hpp"
#include "plumacast/resolve/assist_proxy.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::product {
namespace {

// feature_status reads the word back under this same key, so both must change together.
constexpr std::string_view kLoginWordKey = "douyin_login_status";

// The proxy route of the stream resolution's Douyin windows, so all windows
// on the shared profile leave through the same route.
base::Result<std::string> douyin_proxy(core::CoreState& core) {
  // The lock ends with this function, so callers can go on to open windows or touch the disk
  // without holding the store.
  auto store = core.store.lock();
  auto settings = store::load_settings(*store);
  if (!settings) return base::fail(settings.error());
  return settings->proxy;
}

// Serves as the window's navigation filter; text that does not parse as a URL is refused like a
// non-https address.
bool https_only(std::string_view uri) {
  auto u = resolve::url::Url::parse(uri);
  return u && u->scheme() == "https";
}

base::Status store_word(core::CoreState& core, std::string_view word) {
  auto store = core.store.lock();
  return store::set_app_state(*store, kLoginWordKey, word);
}

base::Result<resolve::LoginWindowRef> find_or_build(core::CoreState& core, bool visible,
                                                    bool reload) {
  auto& app = *core.app;
  if (auto window = logins::find(kLoginWindowLabel)) {
    if (auto muted = window->set_muted(true); !muted) return base::fail(muted.error());
    if (reload) {
      if (auto went = window->navigate(std::string(kLoginStartPage)); !went)
        return base::fail(went.error());
    }
    if (visible) {
      if (auto shown = logins::bring_forward(*window); !shown) return base::fail(shown.error());
    }
    return window;
  }

  auto host = logins::host();
  if (!host) return base::fail(std::string(kNoWindowsText));
  auto proxy = douyin_proxy(core);
  if (!proxy) return base::fail(proxy.error());
  // The proxy is checked before a folder is created or a window opened, so a refused proxy leaves
  // nothing behind.
  auto route = resolve::douyin_assist_proxy_check(*proxy);
  if (!route) return base::fail(route.error());
  auto folder = webview_profile_dir(app);
  if (!folder) return base::fail(folder.error());
  const auto data_dir = resolve::douyin_webview_folder(app.app_data_dir(), *proxy);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return base::fail("无法创建网页数据目录 " + data_dir.string() + "：" + ec.message());

  auto spec = logins::official_spec(kLoginWindowLabel, kLoginWindowTitle, data_dir,
                                    std::string(kLoginStartPage), "");
  spec.visible = visible;
  if (*route) spec.proxy = (*route)->serialize();
  spec.allow_navigation = https_only;
  spec.site_name = "抖音";
  spec.document_start_scripts.push_back(resolve::muting_script(true));

  auto window = host->open(spec);
  if (!window) return base::fail(window.error());
  (void)(*window)->disable_context_menu();
  // A window that cannot be muted is closed again; otherwise the next lookup would find it under
  // the label although this call reported a failure.
  if (auto muted = (*window)->set_muted(true); !muted) {
    (*window)->close();
    return base::fail(muted.error());
  }
  return *window;
}

// One finder-or-builder at a time. A background probe building the window
// while the user opens it would otherwise build a second window under the
// same label, and the probe closing its own would leave the user's one
// unfindable (no watcher, no logout could reach it).
std::mutex g_opening;

base::Result<resolve::LoginWindowRef> open_window(core::CoreState& core, bool visible,
                                                  bool reload) {
  std::lock_guard lock(g_opening);
  return find_or_build(core, visible, reload);
}

// The engine's clearing of every kind of browsing data of the profile,
// waited for; on a failure the stored word and the window stay.
base::Status clear_profile(core::CoreState& core, resolve::LoginWindow& window) {
  auto answer = logins::clear_and_wait(window, *core.clock, {}, kLogoutClearWait);
  if (!answer) return base::fail(answer.error());
  switch (*answer) {
    case logins::ClearAnswer::cleared:
      return {};
    case logins::ClearAnswer::failed:
    case logins::ClearAnswer::dropped:
      return base::fail(std::string(kLogoutClearFailedText));
    // Leaves the switch for the timeout text below, so the user can tell a slow clearing from a
    // failed one.
    case logins::ClearAnswer::timed_out:
      break;
  }
  return base::fail(std::string(kLogoutClearTimeoutText));
}

// Exactly 64 lowercase hex digits mark a proxy's own subfolder; an entry with another name counts
// as part of the proxy-less profile.
bool is_proxy_profile_name(const std::string& name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The profiles of every other proxy the Douyin windows ever used (one
// subfolder each) and the proxy-less one (the folder's own entries) are
// wiped on disk: a login made under an earlier proxy must not outlive the
// logout. The current profile is left to the engine's clearing.
base::Status wipe_other_profiles(core::CoreState& core) {
  const auto app_data = core.app->app_data_dir();
  if (app_data.empty()) return {};
  auto proxy = douyin_proxy(core);
  if (!proxy) return base::fail(proxy.error());
  const auto root = resolve::douyin_webview_folder(app_data, "");
  const auto current = resolve::douyin_webview_folder(app_data, *proxy);
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return {};
  // Paths are gathered first and removed afterwards, because deleting entries during the walk
  // leaves it unspecified what the iterator still visits.
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const auto& path = entry.path();
    const bool subprofile = is_proxy_profile_name(path.filename().string()) &&
                            entry.is_directory(ec) && !entry.is_symlink(ec);
    // With a proxy in use, its own subfolder stays while the other proxies' subfolders and the
    // plain entries go. Without one, current equals root, so the plain entries stay and each proxy
    // subfolder goes.
    if (subprofile ? path != current : current != root) doomed.push_back(path);
  }
  if (ec) return base::fail(std::string(kLogoutClearFailedText));
  for (const auto& path : doomed) {
    std::filesystem::remove_all(path, ec);
    if (ec) return base::fail(std::string(kLogoutClearFailedText));
  }
  return {};
}

// Best effort: the append's result is dropped, so a log row that cannot be written does not turn a
// finished login or logout into a failure.
void log_row(core::CoreState& core, std::string_view event, std::string_view message,
             std::string_view details) {
  auto store = core.store.lock();
  (void)store::append_event_log(*store, "info", event, "", "", message, details);
}

}  // namespace

model::DouyinLoginStatus waiting_for_login_status() {
  return {"checking", "等待登录", "请在可见抖音窗口中由本人完成登录，软件会自动确认状态。"};
}

base::Result<std::filesystem::path> webview_profile_dir(const core::AppHandle& app) {
  const auto app_data = app.app_data_dir();
  if (app_data.empty()) return base::fail("无法确定应用数据目录");
  return app_data / resolve::kDouyinWebviewFolder;
}

base::Result<resolve::LoginWindowRef> open_login_window(core::CoreState& core, bool visible,
                                                        bool reload) {
  return open_window(core, visible, reload);
}

base::Result<model::DouyinLoginStatus> show_login_window(
    const std::shared_ptr<core::CoreState>& core, bool reload) {
  auto window = open_window(*core, true, reload);
  if (!window) return base::fail(window.error());
  // find_or_build brings forward just a window that already existed; this call covers a freshly
  // built one too.
  if (auto shown = logins::bring_forward(**window); !shown) return base::fail(shown.error());
  // The task holds its own shared pointer to the core, so the state outlives this call for as long
  // as the watcher runs.
  core::background_tasks().spawn("douyin-login-watch",
                                 [core](std::stop_token stop) { watch_douyin_login(core, stop); });
  return waiting_for_login_status();
}

base::Result<model::DouyinLoginStatus> probe_douyin_login(
    const std::shared_ptr<core::CoreState>& core, bool show) {
  // Held from opening the window until the word is stored. Without it, a probe that read the page
  // before a logout could write "logged_in" over the logout's word.
  std::unique_lock lock(core->douyin_login_lock);
  // A probe asked to show the window counts it as existing, so the clean-up below does not close
  // what the user is meant to see.
  const bool existed = show || logins::find(kLoginWindowLabel) != nullptr;
  auto window = open_window(*core, show, false);
  if (!window) return base::fail(window.error());

  std::optional<base::json::Value> kept;
  std::optional<base::Error> last_error;
  const std::string script = login_probe_script();
  for (int i = 0; i < kLoginProbeEvaluations; ++i) {
    // No pause before the first reading, so 8 evaluations wait at most 7 x 400 ms = 2.8 s between
    // them.
    if (i > 0) core->clock->sleep_for({}, kLoginProbePause);
    auto value = (*window)->evaluate_json(script);
    if (!value) {
      // One failed evaluation does not end the probe; its error is reported just when no
      // evaluation gave an answer.
      last_error = value.error();
      continue;
    }
    kept = std::move(*value);
    if (classify_douyin_login(*kept) != kLoginChecking) break;
  }

  if (!existed) {
    // The user may have opened the window meanwhile; theirs stays.
    auto visible = (*window)->visible();
    if (visible && !*visible) (*window)->close();
  }
  if (!kept) {
    if (last_error) return base::fail(*last_error);
    return base::fail(std::string(kLoginUnreadableText));
  }
  const std::string_view word = classify_douyin_login(*kept);
  if (auto stored = store_word(*core, word); !stored) return base::fail(stored.error());
  // Released before the queue is spawned, so the queued starts do not begin while this call still
  // holds the login lock.
  lock.unlock();
  if (word == kLoginLoggedIn) {
    core::background_tasks().spawn("product-start-queue", [core](std::stop_token) {
      product::sessions::run_product_start_queue(core);
    });
  }
  return login_status_texts(word);
}

void watch_douyin_login(const std::shared_ptr<core::CoreState>& core, std::stop_token stop) {
  for (int round = 0; round < kLoginWatchRounds && !stop.stop_requested(); ++round) {
    // Ends the watch once the window is gone; probing on would build a hidden window again in each
    // round. A failed probe, in contrast, merely uses up a round.
    if (!logins::find(kLoginWindowLabel)) return;
    auto probed = probe_douyin_login(core, false);
    if (probed && probed->status == kLoginLoggedIn) {
      log_row(*core, "product_login_ready", "[商品讲解] 抖音登录状态已确认",
              "登录数据仅保存在应用专属 WebView2 目录");
      return;
    }
    if (!core->clock->sleep_for(stop, kLoginWatchPause)) return;
  }
}

base::Result<model::DouyinLoginStatus> logout_douyin(const std::shared_ptr<core::CoreState>& core) {
  product::sessions::pause_all_sessions(*core, "paused", "用户已退出抖音登录");
  std::lock_guard lock(core->douyin_login_lock);
  auto window = open_window(*core, false, false);
  if (!window) return base::fail(window.error());
  if (auto cleared = clear_profile(*core, **window); !cleared) return base::fail(cleared.error());
  (void)(*window)->close();
  if (auto wiped = wipe_other_profiles(*core); !wiped) return base::fail(wiped.error());
  // Stored after both clearings succeeded, so an error in either leaves the earlier word in place.
  if (auto stored = store_word(*core, kLoginLoggedOut); !stored) return base::fail(stored.error());
  log_row(*core, "product_logout", "[商品讲解] 已退出并清除抖音登录数据",
          "应用专属 WebView2 浏览数据已清除，录像任务不受影响");
  return login_status_texts(kLoginLoggedOut);
}

}  // namespace plumacast::product
