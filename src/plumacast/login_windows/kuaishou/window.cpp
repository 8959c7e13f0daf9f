/*
 * Opens the official window and watches it until its session can be saved. An open registers the
 * target in the shared state, takes the generation number as its own, waits for the probe permit,
 * shows the window and starts a background confirmation. That task looks at the window every few
 * seconds and saves on success. The generation is compared again after each wait or slow step, and
 * a mismatch means a newer operation owns the state, so the older one stops. The shared mutex is
 * held for short state accesses, not across window calls.
 */
#include "plumacast/login_windows/kuaishou/window.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/kuaishou/record.hpp"
#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/kuaishou/page_probe.hpp"
#include "plumacast/sites/kuaishou/readers.hpp"

namespace plumacast::login_windows::kuaishou {

namespace {

using resolve::LoginWindowRef;

constexpr std::string_view kBadAddressText = "快手官方窗口地址无效";

// The answer can be outdated as soon as the lock is gone, so callers compare it with their own
// number again after each step that takes time.
std::uint64_t current_generation() {
  std::lock_guard lock(logins::kuaishou::shared().mutex);
  return logins::kuaishou::shared().state.generation;
}

// The window's address in canonical room form; empty when it has none or
// cannot be read.
std::string room_of(resolve::LoginWindow& window) {
  auto uri = window.current_uri();
  if (!uri) return {};
  return logins::kuaishou::canonical_source(*uri).value_or("");
}

// A failed evaluation, a non-object answer, a missing key or a non-boolean value all count as not
// signed in, so the confirmation task simply asks again at its next check.
bool signed_in(resolve::LoginWindow& window) {
  auto page = window.evaluate_json(signed_in_script());
  return page && page->is_object() && page->contains("signedIn") &&
         page->at("signedIn").is_boolean() && page->at("signedIn").get<bool>();
}

// The room page is confirmed when it is the target's own, asks for no
// verification and is either offline or live with a stream.
bool room_confirmed(resolve::LoginWindow& window, const std::string& target) {
  auto page = window.evaluate_json(sites::kuaishou::page_state_script());
  // Ownership is tested before parsing, so the state of another room's page is not taken for the
  // target's.
  if (!page || !sites::kuaishou::kuaishou_page_matches_user(*page, target)) return false;
  auto read = sites::kuaishou::parse_kuaishou_probe(*page, target, "OD", "快手主播");
  if (!read || read->needs_verification) return false;
  return !read->live || !read->stream_url.empty();
}

// The window's part of an open: re-used while its proxy holds, else built.
base::Result<LoginWindowRef> show_window(const resolve::ResolveHost& app,
                                         const std::string& address, const std::string& proxy) {
  const std::string digest = logins::proxy_digest(proxy);
  if (auto existing = logins::find(logins::kuaishou::kWindowLabel)) {
    bool same = false;
    {
      std::lock_guard lock(logins::kuaishou::shared().mutex);
      same = logins::kuaishou::shared().state.window_proxy_digest == digest;
    }
    // The proxy is given to a window when it is built, so a changed one needs a new window. This
    // call closes the old window and fails; opening again then takes the path that builds one.
    if (!same) {
      if (auto closed = existing->close(); !closed) return std::unexpected(closed.error());
      return base::fail(std::string(kOpenProxyChangedText));
    }
    if (auto st = existing->navigate(address); !st) return std::unexpected(st.error());
    if (auto st = existing->show(); !st) return std::unexpected(st.error());
    if (auto st = existing->focus(); !st) return std::unexpected(st.error());
    return existing;
  }
  auto folder = logins::kuaishou::profile_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is no
  // error.
  std::filesystem::create_directories(*folder, ec);
  if (ec) return base::fail("无法创建快手官方窗口数据目录：" + ec.message());
  auto spec = window_builder(logins::kuaishou::kWindowLabel, address, proxy, *folder);
  if (!spec) return std::unexpected(spec.error());
  spec->title = std::string(kWindowTitle);
  spec->width = 1000;
  spec->height = 720;
  spec->min_width = 760;
  spec->min_height = 560;
  auto host = logins::host();
  if (!host) return base::fail("当前运行环境没有界面窗口，无法打开快手官方窗口");
  auto window = host->open(*spec);
  if (!window) return std::unexpected(window.error());
  {
    // Recorded once the window exists, so a failed open leaves the previous values. Later opens
    // and the confirmation task compare the current setting with this digest.
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    logins::kuaishou::shared().state.window_proxy_digest = digest;
    logins::kuaishou::shared().state.window_proxy = proxy;
  }
  (void)(*window)->disable_context_menu();
  (void)(*window)->set_muted(true);
  // A new window is built hidden; the user needs it in front.
  if (auto st = (*window)->show(); !st) return std::unexpected(st.error());
  if (auto st = (*window)->focus(); !st) return std::unexpected(st.error());
  return *window;
}

// The end of a confirmation that saved nothing.
void finish(std::uint64_t generation) {
  // Looked up before the lock is taken, which keeps the window lookup outside the shared mutex.
  const bool window_left = logins::find(logins::kuaishou::kWindowLabel) != nullptr;
  std::lock_guard lock(logins::kuaishou::shared().mutex);
  logins::kuaishou::confirmation_ended(logins::kuaishou::shared().state, generation, window_left);
}

}  // namespace

std::string bad_source_text() {
  return "请先填写完整快手直播间地址，例如 https://" +
         std::string(resolve::hosts::kKuaishouLiveSite) +
         "/u/主播标识；手机短链请先在录制任务中展开";
}

std::string login_page() {
  return "https://" + std::string(resolve::hosts::kKuaishouPassportHost) + "/pc/account/login";
}

// The blank page is matched as exact text before parsing; an address that does not parse is
// refused.
bool is_allowed_navigation(std::string_view address) {
  if (address == "about:blank") return true;
  auto u = resolve::url::Url::parse(address);
  return u && !u->has_credentials() && !u->port() && resolve::is_kuaishou_https_url(*u);
}

base::Result<resolve::LoginWindowSpec> window_builder(std::string_view label,
                                                      std::string_view address,
                                                      std::string_view proxy,
                                                      const std::filesystem::path& data_dir) {
  auto first = resolve::url::Url::parse(address);
  if (!first) return base::fail(std::string(kBadAddressText));
  resolve::LoginWindowSpec spec;
  spec.label = std::string(label);
  // The window starts at the parsed address written out again, not at the caller's text.
  spec.first_uri = first->serialize();
  spec.user_agent = std::string(kWindowUserAgent);
  spec.allow_navigation = is_allowed_navigation;
  spec.site_name = "快手";
  spec.data_dir = data_dir;
  const auto trimmed = base::text::trim(proxy);
  // A proxy of blanks only is trimmed to nothing and leaves spec.proxy as the spec's default.
  if (!trimmed.empty()) {
    auto parsed = resolve::url::Url::parse(trimmed);
    if (!parsed) return base::fail(std::string(kBadProxyText));
    // Text that does not parse gets kBadProxyText above, while a well-formed address of another
    // scheme, https included, or one with credentials gets kProxyKindText.
    if (parsed->scheme() != "http" || parsed->has_credentials())
      return base::fail(std::string(kProxyKindText));
    spec.proxy = std::string(trimmed);
  }
  return spec;
}

// The label is trimmed, lower-cased and compared whole: "Log Out" matches "log out", but "Log out
// now" does not. Elements with no width or height are passed over, and a page still loading
// answers false.
std::string signed_in_script() {
  return R"JS((function () {
  var words = ['退出登录', '退出登陆', '退出账号', '退出帳號', 'log out', 'sign out'];
  var found = false;
  if (document.readyState === 'complete') {
    var nodes = document.querySelectorAll('a, button, [role="button"]');
    for (var i = 0; i < nodes.length && !found; i++) {
      var r = nodes[i].getBoundingClientRect();
      var label = (nodes[i].innerText || '').trim().toLowerCase();
      found = r.width > 0 && r.height > 0 && words.indexOf(label) >= 0;
    }
  }
  return JSON.stringify({signedIn: found});
})())JS";
}

base::Result<model::SessionStatus> open_kuaishou_verification(std::shared_ptr<core::CoreState> core,
                                                              bool consent, std::string_view source,
                                                              bool login) {
  // Consent is tested before the record is loaded or the shared state is touched.
  if (!consent) return base::fail(std::string(kConsentText));
  auto target = logins::kuaishou::canonical_source(source);
  if (!target) return base::fail(bad_source_text());
  if (auto loaded = logins::kuaishou::load_record(*core->app); !loaded)
    return std::unexpected(loaded.error());
  // With login true and needs_verification true this stays false, so the window opens on the room
  // page and the task waits for that room instead of a signed-in user.
  bool login_mode = false;
  {
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    // A site that asked for verification again gets the room page.
    login_mode = login && !logins::kuaishou::shared().state.needs_verification;
  }
  auto setting = logins::setting(*core);
  if (!setting) return std::unexpected(setting.error());
  const std::string proxy(base::text::trim(*setting));
  std::uint64_t mine = 0;
  {
    // The clearing test and window_opened share one lock, so a clearing cannot begin between them.
    // The number read here stands for this open in all later comparisons.
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    auto& s = logins::kuaishou::shared().state;
    if (s.clearing) return base::fail(std::string(kOpenClearingText));
    logins::kuaishou::window_opened(s, *target);
    mine = s.generation;
  }
  // The stop token is empty, so this wait is bounded by kOpenPermitWait, 8 s, alone.
  auto permit = logins::kuaishou::probe_permit().acquire_for(kOpenPermitWait, {}, *core->clock);
  if (!permit) {
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    logins::kuaishou::opening_failed(logins::kuaishou::shared().state, mine,
                                     std::string(kOpenBusyText));
    return base::fail(std::string(kOpenBusyText));
  }
  // No failure is recorded here: whatever moved the generation during the wait now owns the state.
  if (current_generation() != mine) return base::fail(std::string(kOpenCancelledText));
  const std::string address = login_mode ? login_page() : *target;
  auto window = show_window(*core->app, address, proxy);
  if (!window) {
    {
      std::lock_guard lock(logins::kuaishou::shared().mutex);
      logins::kuaishou::opening_failed(logins::kuaishou::shared().state, mine,
                                       std::string(kOpenFailedText));
    }
    return std::unexpected(window.error());
  }
  // The window may have come up after this open was superseded. It is closed again, so that it
  // does not stay in front without a task watching it.
  if (current_generation() != mine) {
    (void)(*window)->close();
    return base::fail(std::string(kOpenCancelledText));
  }
  // Given back before the task starts, because each check needs this permit and skips its turn
  // when it is taken.
  permit->release();
  // The task gets its own copy of the core pointer; the status call below still uses this one.
  spawn_confirmation(core, mine, *target, login_mode);
  return logins::kuaishou::status(*core->app, proxy);
}

// There are three ways out of a check. A continue tries again after the next pause; a return ends
// the task without finish, after a save attempt or when the task is stopped, superseded, hidden
// from view or on another proxy; a break, like running out of checks, leads to finish.
void confirmation_task(std::shared_ptr<core::CoreState> core, std::uint64_t generation,
                       std::string target, bool login_mode, std::stop_token stop) {
  // Outside login mode the user counts as signed in from the start, so the log-out control is not
  // looked for and the room page alone decides.
  bool is_signed_in = !login_mode;
  bool navigated = false;
  // 200 checks with 3 s before each give at least 600 s, or ten minutes. A check skipped for a
  // busy permit or an unreadable setting still uses up one.
  for (int check = 0; check < kConfirmChecks; ++check) {
    if (!core->clock->sleep_for(stop, kConfirmPause) || core->exiting) return;
    if (current_generation() != generation) return;
    auto window = logins::find(logins::kuaishou::kWindowLabel);
    if (!window) break;
    auto shown = window->visible();
    // A window whose visibility cannot be read is treated like a hidden one.
    if (!shown || !*shown) return;
    // One web operation at a time on the verified folder; a busy one
    // skips this check. The permit goes with the end of the check.
    auto permit = logins::kuaishou::probe_permit().try_acquire();
    if (!permit) continue;
    if (current_generation() != generation) return;
    auto setting = logins::setting(*core);
    if (!setting) continue;
    const std::string proxy(base::text::trim(*setting));
    {
      std::lock_guard lock(logins::kuaishou::shared().mutex);
      if (logins::proxy_digest(proxy) != logins::kuaishou::shared().state.window_proxy_digest)
        return;
    }
    const bool on_target = room_of(*window) == target;
    if (on_target || is_signed_in) {
      if (current_generation() != generation) return;
      // The address is read a second time because the page can move between the two reads; the
      // room is confirmed on the later answer.
      if (room_of(*window) == target) {
        if (!room_confirmed(*window, target)) continue;
        // The save records its own failure in the state.
        (void)logins::kuaishou::save_record(*core, window, generation, proxy, target);
        return;
      }
      if (login_mode && !navigated) {
        navigated = true;
        (void)window->navigate(target);
      }
      continue;
    }
    // Reached in login mode while the window is away from the target room. A signed-in user is
    // enough for a save here, without the room page having been confirmed.
    is_signed_in = signed_in(*window);
    if (is_signed_in) {
      (void)logins::kuaishou::save_record(*core, window, generation, proxy, target);
      return;
    }
  }
  // Reached when the window is gone or the checks are used up.
  finish(generation);
}

// The closure owns its pointer and target, so both outlive the caller. It is mutable because it
// moves them on into the task, which makes it good for one run.
void spawn_confirmation(std::shared_ptr<core::CoreState> core, std::uint64_t generation,
                        std::string target, bool login_mode) {
  core::background_tasks().spawn("kuaishou-verification-confirmation",
                                 [core = std::move(core), generation, target = std::move(target),
                                  login_mode](std::stop_token stop) mutable {
                                   confirmation_task(std::move(core), generation, std::move(target),
                                                     login_mode, stop);
                                 });
}

}  // namespace plumacast::login_windows::kuaishou
