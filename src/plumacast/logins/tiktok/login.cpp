/*
 * Decides whether the saved TikTok login may be used and presents it as cookies or as a status
 * row. load_cache brings the sealed record into the shared state once; authorized_session then
 * hands out the payload with its generation, and session_is_current tells later whether that pair
 * still holds. session_cookie_jar builds a jar from such a payload. The shared state is read and
 * changed here under its mutex, and the time comes from the one clock that use_clock sets.
 */
#include "plumacast/logins/tiktok/login.hpp"

#include <cctype>
#include <cmath>

#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::logins::tiktok {

namespace {

constexpr std::int64_t kFutureSlack = 300;

logins::ClockSeam g_clock;

bool printable_without_semicolon(std::string_view s) {
  for (unsigned char c : s)
    if (c < 33 || c > 126 || c == ';') return false;
  return true;
}

bool is_session_name(std::string_view name) {
  return name == "sid_tt" || name == "sessionid_ss" || name == "sessionid";
}

bool has_session_cookie(const model::Payload& p, std::int64_t now) {
  for (const auto& c : p.cookies)
    if (is_session_name(c.name) && cookie_is_valid(c, now)) return true;
  return false;
}

// An age of exactly kMaxAge is still fresh. A saved_at in the future gives a negative age and
// passes, so session_is_valid limits that side itself.
bool fresh(const model::Payload& p, std::int64_t now) {
  return logins::saturating_sub(now, p.saved_at) <= kMaxAge;
}

}  // namespace

Shared& shared() {
  static Shared s;
  return s;
}

// There is one permit, so operations that take it run one at a time.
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

std::int64_t unix_now() {
  return g_clock.unix_now();
}

base::Result<std::filesystem::path> cache_path(const resolve::ResolveHost& app) {
  return logins::record_path(app, logins::kTikTok);
}

base::Result<std::string> seal(std::string_view bytes, bool protect) {
  return logins::seal(logins::kTikTok, bytes, protect);
}

base::Status save_cache(const std::filesystem::path& path, const model::Payload& payload) {
  return logins::save_tiktok(path, payload);
}

// Accepts kSiteDomain and its subdomains in any letter case, after leading dots. Labels have 1 to
// 63 characters, so "a..b" and a trailing dot are refused as empty labels.
bool is_site_host(std::string_view host) {
  while (!host.empty() && host.front() == '.') host.remove_prefix(1);
  if (host.empty() || host.size() > 253) return false;
  const std::string h = resolve::text::ascii_lower(host);
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (++label > 63) return false;
  }
  if (label == 0) return false;
  if (h == kSiteDomain) return true;
  // The dot is required, so a longer name that merely ends in the same letters does not pass.
  return h.size() > kSiteDomain.size() + 1 && h.ends_with(kSiteDomain) &&
         h[h.size() - kSiteDomain.size() - 1] == '.';
}

bool cookie_is_valid(const model::Cookie& c, std::int64_t now) {
  if (!is_site_host(c.domain)) return false;
  if (c.name.empty() || c.name.size() > 256) return false;
  for (unsigned char ch : c.name)
    if (ch > 127 || !(std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-')) return false;
  if (c.value.empty() || c.value.size() > 8192 || !printable_without_semicolon(c.value))
    return false;
  if (c.path.empty() || c.path.front() != '/' || c.path.size() > 1024 ||
      !printable_without_semicolon(c.path))
    return false;
  if (!std::isfinite(c.expires)) return false;
  // Zero is accepted as having no expiry. Otherwise, with now at 1000, an expiry of 1000 is over
  // and 1000.5 is valid.
  return c.expires == 0.0 || c.expires > static_cast<double>(now);
}

// saved_at may lie 300 seconds ahead: with now at 1000, 1300 passes and 1301 does not. A different
// proxy digest ends the session; one valid session cookie is enough.
bool session_is_valid(const model::Payload& p, std::string_view proxy, std::int64_t now) {
  return p.version == 1 && p.consent && logins::proxy_digest(proxy) == p.proxy_digest &&
         p.saved_at <= logins::saturating_add(now, kFutureSlack) && fresh(p, now) &&
         !p.cookies.empty() && p.cookies.size() <= kMaxCookies && has_session_cookie(p, now);
}

// The mutex stays held during the file read, so concurrent callers wait for one result. A path
// failure leaves loaded false for another try, while an unusable record still returns success and
// is told through last_error.
base::Status load_cache(const resolve::ResolveHost& app) {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  if (s.state.loaded) return {};
  auto path = cache_path(app);
  if (!path) return base::fail(path.error());
  auto loaded = logins::load_tiktok(*path);
  if (loaded && *loaded) {
    const auto& p = **loaded;
    // Only lasting properties are tested here; expiry, age and proxy can change later, so
    // session_is_valid checks them at each use.
    bool ok = p.version == 1 && p.consent && p.cookies.size() <= kMaxCookies;
    for (const auto& c : p.cookies) ok = ok && is_site_host(c.domain);
    if (!ok) loaded = base::fail("TK 登录缓存来源或授权范围无效");
  }
  if (!loaded) {
    s.state.last_error = std::string(kDamagedText);
  } else if (*loaded) {
    s.state.record = std::make_shared<const model::Payload>(std::move(**loaded));
  }
  s.state.loaded = true;
  return {};
}

std::optional<Session> authorized_session(const resolve::ResolveHost& app, std::string_view proxy) {
  // load_cache takes and releases the same mutex, so it has to finish before the lock below.
  if (!load_cache(app)) return std::nullopt;
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  const auto& st = s.state;
  if (st.logging_in || st.clearing || !st.last_error.empty() || !st.record ||
      !session_is_valid(*st.record, proxy, unix_now()))
    return std::nullopt;
  return Session{st.record, st.generation};
}

bool session_is_current(const Session& session) {
  if (!session.first) return false;
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  const auto& st = s.state;
  const auto now = unix_now();
  // Unlike authorized_session, this does not look at logging_in, so a session handed out earlier
  // stays current during a new login until the generation changes.
  return st.generation == session.second && !st.clearing && st.last_error.empty() &&
         fresh(*session.first, now) && has_session_cookie(*session.first, now);
}

std::shared_ptr<resolve::net::CookieJar> session_cookie_jar(const model::Payload& payload) {
  auto jar = resolve::net::make_cookie_jar();
  const auto now = unix_now();
  for (const auto& c : payload.cookies) {
    if (!cookie_is_valid(c, now)) continue;
    std::string_view host = c.domain;
    while (!host.empty() && host.front() == '.') host.remove_prefix(1);
    if (!resolve::url::Url::parse("https://" + std::string(host) + "/")) continue;
    // cookie_is_valid has kept semicolons out of the name, value and path, so none of them can
    // begin another attribute. The expiry is not passed on.
    std::string line = c.name + "=" + c.value + "; Domain=" + c.domain + "; Path=" + c.path;
    if (c.secure) line += "; Secure";
    resolve::net::add_cookie(*jar, line);
  }
  return jar;
}

base::Status clear_profile_data(resolve::LoginWindow& window,
                                std::shared_ptr<resolve::ClearOutcomeSlot> slot) {
  return window.clear_profile_data(std::move(slot));
}

base::Result<model::LoginStatus> status(const resolve::ResolveHost& app, std::string_view proxy) {
  if (auto st = load_cache(app); !st) return base::fail(st.error());
  bool window_open = false;
  // The window is asked before the lock is taken, so the state is not held during that call. A
  // failed query counts as closed.
  if (auto w = logins::find(kWindowLabel)) {
    auto shown = w->visible();
    window_open = shown && *shown;
  }
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  const auto& st = s.state;
  model::LoginStatus out;
  out.window_open = window_open;
  auto row = [&](std::string_view status, std::string_view label, std::string_view message) {
    out.status = status;
    out.label = label;
    out.message = message;
  };
  const bool valid = st.record && session_is_valid(*st.record, proxy, unix_now());
  // The first match wins: clearing hides an error, an error hides a login under way, and that
  // hides a saved session. A record that is present but not valid shows as expired.
  if (st.clearing) {
    row("clearing", "正在清除本机 TK 会话", "正在清除此软件保存的 TK 会话，请稍候");
  } else if (!st.last_error.empty()) {
    row("error", "需要重新确认", st.last_error);
  } else if (st.logging_in) {
    row("checking", "等待官方登录",
        "请在 TK 官方窗口完成扫码/登录和必要验证，完成后会保存本机授权会话");
  } else if (valid && st.verified) {
    row("ready", "授权会话已验证",
        "曾使用该会话取得可录制直播源；各直播间年龄和订阅权限仍由 TK 判定");
  } else if (valid) {
    row("ready", "已保存授权会话",
        "会话已在本机加密保存；仅在匿名检测提示需要登录时尝试使用，不代表所有直播间都能录制");
  } else if (st.record) {
    row("expired", "会话需刷新",
        "会话已过期或代理线路已变化，请在官方窗口重新登录/刷新；公开直播不受影响");
  } else {
    row("logged_out", "未登录（可选）",
        "普通公开 TK 直播默认匿名检测，不需要登录；官网明确要求登录的直播间才需要授权");
  }
  out.message = logins::with_unsealed_note(out.status, out.message);
  if (st.record) out.saved_at = logins::saved_at_text(st.record->saved_at);
  return out;
}

}  // namespace plumacast::logins::tiktok
