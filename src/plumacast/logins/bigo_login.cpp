/*
 * Keeps the BIGO login state in memory and answers from it which session a fetch may use. The
 * saved record is read once, on first need, and from then on fetch_session, session_is_current and
 * status work on the shared state under its mutex. A fetch takes a mode holding the account and
 * the generation, and hands it back later to ask whether it is still current or to report a
 * refusal. The generation is what ties such a late answer to the session it was made for.
 */
#include "plumacast/logins/bigo_login.hpp"

#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/site_links.hpp"

namespace plumacast::logins {

namespace {

constexpr std::int64_t kFutureSlack = 300;

logins::ClockSeam g_clock;

// Goes through the replaceable clock, so a clock set with use_clock also governs the validity of
// saved records.
std::int64_t unix_now() {
  return g_clock.unix_now();
}

}  // namespace

Shared& shared() {
  static Shared s;
  return s;
}

os::Semaphore& operation_lock() {
  static os::Semaphore s(1);
  return s;
}

void use_clock(os::Clock& c) {
  g_clock.use(c);
}

os::Clock& clock() {
  return g_clock.get();
}

base::Result<std::filesystem::path> cache_path(const resolve::ResolveHost& app) {
  return logins::record_path(app, logins::kBigo);
}

base::Result<std::string> seal(std::string_view bytes, bool protect) {
  return logins::seal(logins::kBigo, bytes, protect);
}

base::Status save_cache(const std::filesystem::path& path, const Approval& record) {
  return logins::save_bigo(path, record);
}

bool record_is_valid(const Approval& r, std::int64_t now) {
  // Allows a clock that was set back a little: with now at 1000, a record saved at 1300 passes and
  // one at 1301 does not. The addition saturates, so a huge clock value cannot wrap round.
  return r.version == 1 && r.consent && resolve::bigo::is_room_id(r.account_id) &&
         r.saved_at <= logins::saturating_add(now, kFutureSlack) && r.proxy_digest.size() == 64;
}

base::Status load_cache(const resolve::ResolveHost& app) {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  if (s.state.loaded) return {};
  auto path = cache_path(app);
  // Returns with loaded still unset, so a missing path is tried again on the next call.
  if (!path) return base::fail(path.error());
  auto loaded = logins::load_bigo(*path);
  // An invalid record is treated like an unreadable one; the empty text is never shown, as
  // kUnreadableText replaces it below.
  if (loaded && *loaded && !record_is_valid(**loaded, unix_now())) loaded = base::fail("");
  if (!loaded) {
    s.state.failed = true;
    s.state.last_error = std::string(kUnreadableText);
  } else if (*loaded) {
    s.state.record = std::move(**loaded);
  }
  // Set after a failed read as well, so a bad file is not read again on each call and the failure
  // stays in the state.
  s.state.loaded = true;
  return {};
}

base::Result<BigoFetchMode> fetch_session(const resolve::ResolveHost& app, std::string_view proxy) {
  // Must come before the lock below, because load_cache takes the same mutex.
  if (auto st = load_cache(app); !st) return base::fail(st.error());
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  const auto& st = s.state;
  if (st.logging_in || st.clearing)
    return base::fail("BIGO状态暂未确认：正在登录或清除会话，请完成后重试");
  if (st.failed) return base::fail("BIGO需要登录：" + st.last_error);
  // No record is not an error: the mode without an account stands for an anonymous fetch.
  if (!st.record) return BigoFetchMode{std::nullopt, st.generation};
  if (st.record->proxy_digest == proxy_digest(proxy))
    return BigoFetchMode{st.record->account_id, st.generation};
  return base::fail("BIGO需要登录：网络代理已变化，请重新确认登录会话");
}

void mark_session_failed(const BigoFetchMode& mode, std::string_view text) {
  if (!mode.account_id) return;
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  // A refusal that arrives after the session was replaced must not mark the new one as failed.
  if (s.state.generation != mode.generation) return;
  s.state.failed = true;
  s.state.last_error = std::string(text);
}

bool session_is_current(const BigoFetchMode& mode) {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  const auto& st = s.state;
  if (st.generation != mode.generation || st.logging_in || st.clearing || st.failed) return false;
  // An anonymous mode stays current only while there is still no record, and a mode with an
  // account only while the record names that same account.
  if (!st.record) return !mode.account_id;
  return mode.account_id && *mode.account_id == st.record->account_id;
}

base::Status clear_profile_data(resolve::LoginWindow& window,
                                std::shared_ptr<resolve::ClearOutcomeSlot> slot) {
  return window.clear_profile_data(std::move(slot));
}

void disable_password_autosave(resolve::LoginWindow&) {}

base::Result<model::LoginStatus> status(const resolve::ResolveHost& app, std::string_view proxy) {
  if (auto st = load_cache(app); !st) return base::fail(st.error());
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  const auto& st = s.state;
  model::LoginStatus out;
  out.window_open = logins::find(kWindowLabel) != nullptr;
  auto row = [&](std::string_view status, std::string_view label, std::string_view message) {
    out.status = status;
    out.label = label;
    out.message = message;
  };
  // The first match wins, so the order matters. A running clear or login hides older errors, and
  // failed is tested before last_error alone: the same text gives \"expired\" with failed set and
  // \"error\" without it.
  if (st.clearing) {
    row("clearing", "正在退出", "正在清除本机 BIGO 会话，请稍候");
  } else if (st.logging_in) {
    row("pending", "等待完成登录", "请在官方窗口完成登录，软件会自动保存并启用");
  } else if (st.failed && !st.last_error.empty()) {
    row("expired", "需要重新登录", st.last_error);
  } else if (st.failed) {
    row("expired", "需要重新登录", "BIGO会话需要重新确认，请点击“BIGO登录”");
  } else if (!st.last_error.empty()) {
    row("error", "登录尚未完成", st.last_error);
  } else if (!st.record) {
    row("logged_out", "未登录（可选）", "公开直播可先尝试匿名录制，遇到登录提示时再登录");
  } else if (st.record->proxy_digest != proxy_digest(proxy)) {
    row("expired", "线路已变化", "网络代理已变化，请重新点击“BIGO登录”确认会话");
  } else {
    row("ready", "已登录 · 自动启用",
        "已优先使用此登录会话获取 BIGO 直播源；是否可录制以实际检测结果为准");
  }
  out.message = logins::with_unsealed_note(out.status, out.message);
  // Filled whenever a record exists, so an expired or failed session still shows when it was
  // saved.
  if (st.record) out.saved_at = logins::saved_at_text(st.record->saved_at);
  return out;
}

}  // namespace plumacast::logins
