/*
 * Runs the TikTok login from opening the official window to a saved session record, and the
 * log-out that removes both. open_login raises the generation, opens the window and spawns
 * confirmation_task, which repeats confirm_login; check_login runs the same pass by hand. The
 * operation lock keeps openings, passes and wipes apart, while the mutex guards the shared state
 * for short steps. The permit is awaited without the mutex held, so a log-out can raise the
 * generation while another operation is still running. Work that finds a generation other than its
 * own stops without touching the flags.
 */
#include "plumacast/logins/tiktok/window.hpp"

#include <chrono>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/login_common.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/logins/tiktok/login.hpp"
#include "plumacast/resolve/site_links.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::logins::tiktok {

namespace {

using namespace std::chrono_literals;
using resolve::LoginWindowRef;

constexpr std::string_view kTitle = "泰萨直播录屏 · TK官方登录（可选）";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131 Safari/537.36";
// A change to the text that alters its length stops the build here, so the number has to be
// updated with it.
static_assert(kUserAgent.size() == 85);

// Whether the room page is ready: loaded, a video playing and no wall.
constexpr std::string_view kPageReadyScript = R"JS((function () {
  var phrases = ["log in to confirm your age", "login to watch", "log in to watch",
    "subscribe to watch", "登入以確認", "登录以确认", "請完成驗證", "请完成验证", "拖动滑块"];
  if (document.readyState !== "complete") return JSON.stringify({ready: false});
  var playing = false;
  var videos = document.querySelectorAll("video");
  for (var i = 0; i < videos.length; i++) {
    var v = videos[i];
    if (!v.paused && v.readyState >= 2 && v.currentTime > 0) playing = true;
  }
  var text = ((document.body && document.body.innerText) || "").toLowerCase();
  for (var j = 0; j < phrases.length; j++) {
    if (text.indexOf(phrases[j]) >= 0) return JSON.stringify({ready: false});
  }
  return JSON.stringify({ready: playing});
})())JS";

std::string login_page() {
  return "https://" + std::string(kMainHost) + "/login";
}

// Used by both open_window and clear_session, so the log-out wipes the same folder the window ran
// on.
std::filesystem::path profile_folder(const resolve::ResolveHost& app) {
  return app.app_data_dir() / kProfileFolder;
}

}  // namespace

bool is_allowed_navigation(std::string_view address) {
  if (address == "about:blank") return true;
  auto u = resolve::url::Url::parse(address);
  return u && u->scheme() == "https" && !u->has_credentials() && !u->port() && u->host() &&
         is_site_host(*u->host());
}

// Reuses the open window when it was built for the same proxy and otherwise replaces it. The proxy
// is part of the spec given at opening, so a changed proxy needs a new window. Errors are returned
// as they come; the caller resets the login flags.
base::Result<LoginWindowRef> open_window(const resolve::ResolveHost& app, std::string_view proxy,
                                         const std::string& start) {
  const std::string digest = logins::proxy_digest(proxy);
  if (auto existing = logins::find(kWindowLabel)) {
    bool same = false;
    {
      std::lock_guard lock(shared().mutex);
      same = shared().state.window_proxy_digest == digest;
    }
    if (same) {
      if (!resolve::url::Url::parse(start)) return base::fail("TK 登录地址无效");
      if (auto st = existing->navigate(start); !st) return base::fail(st.error());
      if (auto st = logins::bring_forward(*existing); !st) return base::fail(st.error());
      return existing;
    }
    // The old window has to go first, because the new one takes the same label and profile folder.
    if (auto st = existing->close(); !st) return base::fail(st.error());
  }
  if (app.app_data_dir().empty()) return base::fail("无法确定应用数据目录");
  if (!resolve::url::Url::parse(start)) return base::fail("TK 登录地址无效");

  auto spec = logins::official_spec(kWindowLabel, kTitle, profile_folder(app), start, kUserAgent);
  spec.allow_navigation = is_allowed_navigation;
  spec.site_name = "TikTok";
  const std::string_view trimmed = base::text::trim(proxy);
  if (!trimmed.empty()) {
    auto u = resolve::url::Url::parse(trimmed);
    if (!u) return base::fail("TK 登录 HTTP 代理格式无效");
    if (u->scheme() != "http" || u->has_credentials())
      return base::fail(
          "TK 官方登录窗口请使用不含密码的 HTTP 代理（例如本地代理），不会自动修改软件或系统代理");
    spec.proxy = std::string(trimmed);
  }
  auto host = logins::host();
  if (!host) return base::fail("当前运行环境没有界面窗口，无法打开 TK 官方登录窗口");
  auto window = host->open(spec);
  if (!window) return base::fail(window.error());
  {
    // Recorded only once a window exists, since confirm_login compares the digest of the current
    // proxy setting with this one before it saves.
    std::lock_guard lock(shared().mutex);
    shared().state.window_proxy_digest = digest;
  }
  if (auto st = logins::present_new(**window); !st) return base::fail(st.error());
  return *window;
}

base::Result<std::vector<model::Cookie>> read_window_cookies(resolve::LoginWindow& window) {
  // The text handed in for an exceeded limit comes back as the error message, so the messages
  // below are compared as codes and turned into texts for the user.
  auto all = window.all_cookies(kMaxCookies, "too_many");
  if (!all) {
    const auto& code = all.error().message;
    if (code == "too_many") return base::fail("TK 会话数量超过安全上限");
    if (code == "timeout") return base::fail("TK 官方窗口读取超时，请稍后检查");
    if (code == "dropped") return base::fail("TK 官方窗口读取已取消");
    return base::fail("TK 登录窗口会话读取失败");
  }
  std::vector<model::Cookie> out;
  // Cookies of other sites are dropped here and never reach the session record.
  for (auto& c : *all)
    if (is_site_host(c.domain)) out.push_back(std::move(c));
  return out;
}

// Waits for the permit, notes the generation, reads the window's cookies and saves them if they
// form a valid session. The slow window calls run without the mutex, so the generation is compared
// again before the save. A page that is not ready yet is no error: the current status is returned
// and a later pass can try again.
base::Result<model::LoginStatus> confirm_login(core::CoreState& core,
                                               std::optional<std::uint64_t> expected) {
  auto permit = operation_lock().acquire({});
  if (!permit) return base::fail("旧 TK 登录检查已取消");
  std::uint64_t pass_generation = 0;
  std::string source;
  {
    std::lock_guard lock(shared().mutex);
    if (shared().state.clearing) return base::fail("正在清除 TK 会话，请稍后再检查");
    pass_generation = shared().state.generation;
    if (expected && *expected != pass_generation) return base::fail("旧 TK 登录检查已取消");
    source = shared().state.source_address;
  }
  auto proxy = logins::tiktok_text(core);
  if (!proxy) return base::fail(proxy.error());
  auto window = logins::find(kWindowLabel);
  if (!window) return base::fail("请先点击 TK 官方登录，由本人完成登录后再检查");
  // Set when the login was opened for a room. Cookies are then read only while the window shows
  // that same room with its video playing; without a source this whole test is skipped.
  if (!source.empty()) {
    auto uri = window->current_uri();
    if (!uri) return base::fail(uri.error());
    auto room = resolve::tiktok::parse_room_url(*uri);
    if (!room || room->live_url != source) return status(*core.app, *proxy);
    auto ready = window->evaluate_json(kPageReadyScript);
    if (!ready) return base::fail(ready.error());
    // Anything but an object holding a boolean true counts as not ready, so an unexpected script
    // answer delays the login and cannot confirm it.
    const bool page_ready = ready->is_object() && ready->contains("ready") &&
                            ready->at("ready").is_boolean() && ready->at("ready").get<bool>();
    if (!page_ready) return status(*core.app, *proxy);
  }
  auto cookies = read_window_cookies(*window);
  if (!cookies) return base::fail(cookies.error());
  // One reading of the clock serves the cookie rules, the saved time and the session rules, so a
  // cookie cannot expire between these checks.
  const std::int64_t now = unix_now();
  model::Payload payload{1, true, now, logins::proxy_digest(*proxy), {}};
  for (auto& c : *cookies)
    if (cookie_is_valid(c, now)) payload.cookies.push_back(std::move(c));

  bool saved = false;
  {
    // Held across the check, the file write and the update of the state. A log-out therefore
    // raises the generation either before the check, and nothing is saved, or after the write, and
    // then removes the file.
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    if (st.generation != pass_generation) return base::fail("TK 登录检查已取消，未恢复旧会话");
    if (payload.proxy_digest != st.window_proxy_digest)
      return base::fail("TK 登录代理线路已变化，请重新打开官方窗口");
    if (session_is_valid(payload, *proxy, now)) {
      auto path = cache_path(*core.app);
      base::Status written =
          path ? save_cache(*path, payload) : base::Status(base::fail(path.error()));
      // The generation stays as it was, so a running confirmation_task goes on and tries the save
      // again after its next pause.
      if (!written) {
        st.logging_in = false;
        st.last_error = "TK 会话未能保存，正在自动重试；仍未完成时请重新点击“TK登录”";
        return base::fail(written.error());
      }
      // Ends a confirmation_task still waiting with the old number, for example after a manual
      // check has saved the session.
      st.generation += 1;
      st.record = std::make_shared<const model::Payload>(std::move(payload));
      st.logging_in = false;
      st.verified = false;
      st.last_error.clear();
      saved = true;
    } else if (!expected && st.record) {
      st.verified = false;
      st.last_error = "官方窗口尚未确认有效 TK 登录，请在窗口完成登录，软件会自动继续确认";
    }
  }
  // The session is already stored, so a window that fails to close does not turn the result into
  // an error.
  if (saved) (void)window->close();
  permit->release();
  return status(*core.app, *proxy);
}

// Sleeps before each pass, so 200 passes with 3-second pauses give the user at least ten minutes.
// A pass that fails does not end the loop. Returning leaves the flags alone, while breaking out
// leads to the clean-up at the end.
void confirmation_task(std::shared_ptr<core::CoreState> core, std::uint64_t generation,
                       std::stop_token stop) {
  for (int pass = 0; pass < logins::kConfirmationPasses; ++pass) {
    if (!core->clock->sleep_for(stop, logins::kConfirmationPause)) return;
    {
      std::lock_guard lock(shared().mutex);
      // A newer login, a log-out or a saved session has taken over, and the flags are no longer
      // this task's to change.
      if (shared().state.generation != generation) return;
    }
    auto window = logins::find(kWindowLabel);
    auto shown = window ? window->visible() : base::Result<bool>(false);
    if (!shown || !*shown) break;
    auto outcome = confirm_login(*core, generation);
    if (outcome && outcome->status == "ready") return;
  }
  std::lock_guard lock(shared().mutex);
  auto& st = shared().state;
  if (st.generation != generation) return;
  st.logging_in = false;
  // A window the user has closed ends the attempt without a message.
  if (logins::find(kWindowLabel)) st.last_error = "自动确认登录已超时，请重新点击“TK登录”";
}

// Prepares the start address, takes the permit, raises the generation and opens the window, then
// leaves the confirmation to a background task and returns the status at once.
base::Result<model::LoginStatus> open_login(std::shared_ptr<core::CoreState> core, bool consent,
                                            const std::optional<std::string>& source) {
  if (!consent)
    return base::fail("请确认仅授权本软件独立 TK 登录窗口，本机保存会话且不读取其他浏览器账号");
  if (auto st = load_cache(*core->app); !st) return base::fail(st.error());
  // A short link is refused before any state changes.
  std::string start = login_page();
  std::string canonical;
  // A blank source counts as none: the window starts on the login page, and the empty canonical
  // address switches off the room test in confirm_login.
  if (source && !base::text::trim(*source).empty()) {
    auto room = resolve::tiktok::parse_room_url(base::text::trim(*source));
    if (!room) return base::fail("请填写 TK 完整主页或直播地址，当前不支持手机分享短链");
    canonical = room->live_url;
    start = room->live_url;
  }
  auto permit = operation_lock().acquire({});
  if (!permit) return base::fail("TK 官方窗口打开已取消");
  {
    std::lock_guard lock(shared().mutex);
    if (shared().state.clearing) return base::fail("正在清除 TK 会话，请稍后再打开官方登录");
  }
  auto proxy = logins::tiktok_text(*core);
  if (!proxy) return base::fail(proxy.error());
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    // Cancels the confirmation task of an earlier opening; the new number goes to the task spawned
    // below.
    generation = ++st.generation;
    st.logging_in = true;
    st.source_address = canonical;
    st.last_error.clear();
  }
  auto window = open_window(*core->app, *proxy, start);
  if (!window) {
    std::lock_guard lock(shared().mutex);
    // If a log-out raised the generation meanwhile, the flag belongs to it and is left alone.
    if (shared().state.generation == generation) shared().state.logging_in = false;
    return base::fail(window.error());
  }
  {
    std::lock_guard lock(shared().mutex);
    // logout raises the generation before it waits for the permit, so this opening may be out of
    // date by the time the window is up. The window is then closed again.
    if (shared().state.generation != generation) {
      (void)(*window)->close();
      return base::fail("TK 官方窗口打开已取消");
    }
  }
  // The confirmation passes take the same permit, so it is given back before their task starts.
  permit->release();
  core::background_tasks().spawn(
      "tiktok-login-confirmation",
      [core, generation](std::stop_token stop) { confirmation_task(core, generation, stop); });
  return status(*core->app, *proxy);
}

base::Result<model::LoginStatus> check_login(core::CoreState& core) {
  if (auto st = load_cache(*core.app); !st) return base::fail(st.error());
  // Without an expected generation the pass accepts whichever one is current.
  return confirm_login(core, std::nullopt);
}

namespace {

constexpr std::string_view kClearDroppedText = "TK 会话清除已取消";
constexpr std::string_view kClearIncompleteText =
    "旧 TK 授权已停用，但本机窗口或缓存清除未完成，请点击退出重试";

// Runs under logout's permit. The record goes first; if it cannot be removed, the profile is left
// as it is and the user has to log out again.
base::Status clear_session(core::CoreState& core) {
  auto path = cache_path(*core.app);
  if (!path) return std::unexpected(path.error());
  if (auto removed = logins::remove_record(*path, "TK 本机缓存清除失败，请重试；旧会话已停用");
      !removed)
    return removed;
  logins::ProfileWipe wipe;
  wipe.label = std::string(kWindowLabel);
  wipe.folder = profile_folder(*core.app);
  wipe.unready_text = "TK 本机窗口清理环境未就绪，请重试";
  wipe.answers = {"TK 官方窗口会话清除失败", std::string(kClearDroppedText), "TK 会话清除超时"};
  // On the core's clock like every other wait of the log-out.
  return logins::wipe_profile(wipe, *core.clock);
}

}  // namespace

base::Result<model::LoginStatus> logout(core::CoreState& core) {
  if (auto st = load_cache(*core.app); !st) return base::fail(st.error());
  std::uint64_t mine = 0;
  {
    // Out of use before the lock is awaited: an opening, check or
    // confirmation that holds it sees the new generation and ends without
    // saving, instead of finishing a login that is about to be wiped.
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    logins::start_clearing(st);
    st.verified = false;
    // Read after start_clearing, so it is this log-out's own number.
    mine = st.generation;
  }
  auto permit = operation_lock().acquire({});
  const base::Status cleared =
      permit ? clear_session(core) : base::fail(std::string(kClearDroppedText));
  {
    std::lock_guard lock(shared().mutex);
    auto& st = shared().state;
    // A later log-out raised the generation and owns the flags now.
    if (st.generation == mine) {
      // Dropped even after a failure, since a set flag would refuse openings and checks;
      // last_error keeps the failure visible.
      st.clearing = false;
      st.last_error = cleared ? std::string() : std::string(kClearIncompleteText);
    }
  }
  // Given back after the flags are written, so the next holder no longer finds clearing set by
  // this log-out.
  if (permit) permit->release();
  if (!cleared) return base::fail(cleared.error());
  auto proxy = logins::tiktok_text(core);
  if (!proxy) return base::fail(proxy.error());
  return status(*core.app, *proxy);
}

}  // namespace plumacast::logins::tiktok
