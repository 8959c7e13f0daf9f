/*
 * Computes from the login state, a proxy text and a time how a check may fetch and which status
 * row is shown. The functions take no lock and read no clock, so the caller holds the mutex and
 * passes the time. In both decisions the first matching test wins, which makes the order of the
 * tests part of the rules. attempt and generation are raised when a session is refused, and
 * comparing them lets late callers notice the change.
 */
#include "plumacast/login_windows/taobao/login_state.hpp"

#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/taobao_web.hpp"

namespace plumacast::login_windows::taobao {

namespace {

using Kind = TaobaoFetchMode::Kind;

TaobaoFetchMode paused(std::string_view text) {
  return TaobaoFetchMode{Kind::paused, 0, std::string(text)};
}

// The text must equal its canonical form exactly; an address that could merely be converted to it
// is refused.
bool source_is_canonical(const std::string& source) {
  const auto canonical = resolve::taobao_web::canonical_live_url(source);
  return canonical && *canonical == source;
}

model::SessionStatus row(std::string_view status, std::string_view label,
                         std::string_view message) {
  return model::SessionStatus{
      std::string(status), std::string(label), std::string(message), "", "", false};
}

model::SessionStatus pending_row(const TaobaoLoginState& s, bool window_open) {
  // A closed window outranks the phase, which may be left over from the last look.
  if (!window_open) {
    return row("pending", "窗口已关闭，尚未启用", "请重新点击“淘宝登录”，完成后会自动启用");
  }
  const std::string& p = s.phase;
  if (p == "error" || p == "retrying") {
    return row("pending", "正在自动重试登录确认",
               "请保持官方窗口打开，软件会自动接续确认，无需重复点击登录");
  }
  if (p == "loading")
    return row("pending", "正在等待官方页面就绪", "页面加载后会自动确认登录，请稍候");
  if (p == "checking" || p == "confirmed") {
    return row("pending", "正在自动确认登录", "正在确认并保存登录状态，无需另点检查");
  }
  if (p == "redirecting") {
    return row("pending", "正在等待官方登录完成", "请完成官方窗口中的操作，软件会自动接续确认");
  }
  if (p == "verification") {
    return row("pending", "请完成安全验证", "请在淘宝官方窗口完成验证，软件会自动继续确认");
  }
  // Phases without a row of their own, such as "login" and "signed_out", end here.
  return row("pending", "等待完成登录", "请在官方窗口完成登录，软件会自动保存并启用");
}

}  // namespace

// Age and proxy are not tested here, so an old record still loads and is then reported as expired,
// not as unreadable.
bool approval_is_acceptable(const model::Approval& approval) {
  return approval.version == 1 && approval.consent && source_is_canonical(approval.source);
}

bool session_is_valid(const model::Approval& approval, std::string_view proxy, std::int64_t now) {
  if (approval.version != 1 || !approval.consent) return false;
  // With now = 1000000, a saved_at of 1000300 passes and 1000301 fails. The saturating helpers
  // keep extreme values from the file from overflowing.
  if (approval.saved_at > logins::saturating_add(now, kFutureSlackSeconds)) return false;
  // An age of exactly 604800 seconds is still valid; 604801 is not.
  if (logins::saturating_sub(now, approval.saved_at) > kApprovalLifetimeSeconds) {
    return false;
  }
  // The approval is kept when the proxy differs, so setting the old proxy again makes it usable
  // again.
  if (approval.proxy_digest != logins::proxy_digest(proxy)) return false;
  return source_is_canonical(approval.source);
}

TaobaoFetchMode fetch_mode_of(const TaobaoLoginState& s, std::string_view proxy, std::int64_t now) {
  if (s.clearing) return paused(kClearingPausedText);
  // Tested before last_error: without an approval an error shows in the status row, yet fetches
  // keep the default mode.
  if (!s.approval && !s.record_unreadable) return {};
  if (!s.last_error.empty()) return paused(kErrorPausedText);
  // Reached when the record was unreadable and a new login has already cleared last_error.
  if (!s.approval) return {};
  if (s.logging_in) return paused(kLoggingInPausedText);
  if (s.needs_verification) return paused(kVerificationPausedText);
  if (session_is_valid(*s.approval, proxy, now)) {
    return TaobaoFetchMode{Kind::session, s.generation, ""};
  }
  return paused(kExpiredPausedText);
}

bool mode_unchanged_of(const TaobaoLoginState& s, const TaobaoFetchMode& current,
                       const TaobaoFetchMode& started, bool accept_verification_pause) {
  switch (started.kind) {
    case Kind::anonymous:
      return current.kind == Kind::anonymous;
    case Kind::session:
      if (current.kind == Kind::session) return current.generation == started.generation;
      if (current.kind == Kind::paused) {
        // A fetch started at generation 4 that was itself refused finds generation 5 and
        // needs_verification set, which passes. Generation 6 would mean something else changed as
        // well.
        return accept_verification_pause && s.needs_verification && !s.logging_in && !s.clearing &&
               s.last_error.empty() && s.generation == started.generation + 1;
      }
      return false;
    case Kind::paused:
      return false;
  }
  return false;
}

bool attempt_is_current_of(const TaobaoLoginState& s, std::uint64_t attempt) {
  return s.attempt == attempt && !s.clearing;
}

// Raising attempt makes this work once per attempt: of two refused checks that both read 7, the
// first moves it to 8 and the second returns early. The approval itself is kept.
void invalidate_of(TaobaoLoginState& s, std::uint64_t attempt) {
  if (s.attempt != attempt) return;
  s.needs_verification = true;
  s.attempt += 1;
  s.generation += 1;
}

model::SessionStatus status_of(const TaobaoLoginState& s, bool window_open, std::string_view proxy,
                               std::int64_t now) {
  model::SessionStatus out;
  if (s.clearing) {
    out = row("clearing", "正在清除会话", "请稍候");
  } else if (!s.last_error.empty()) {
    out = row("error", "需要重新确认", s.last_error);
  } else if (s.logging_in) {
    out = pending_row(s, window_open);
  } else if (s.needs_verification) {
    out =
        row("needs_verification", "需要重新验证", "请点击“淘宝登录”并完成网页验证，软件会自动启用");
  } else if (!s.approval) {
    out = row("idle", "未启用（可选）", "公开直播可匿名录制，需要验证时再启用网页会话");
  } else if (session_is_valid(*s.approval, proxy, now)) {
    out = row("ready", "已启用淘宝网页会话", "取源时优先使用此会话");
  } else {
    out = row("expired", "会话需要重新确认", "会话超过7天或代理已变化，请重新登录");
  }
  out.message = logins::with_unsealed_note(out.status, out.message);
  // The time and the source are filled in for every row, including errors.
  out.saved_at = s.approval ? logins::saved_at_text(s.approval->saved_at) : "";
  out.source = s.source_address;
  out.window_open = window_open;
  return out;
}

void confirmation_ended(TaobaoLoginState& s, std::uint64_t attempt, bool window_still_open) {
  if (s.attempt != attempt) return;
  s.logging_in = false;
  // Opening the window cleared this flag, so an older approval is paused again here instead of
  // silently coming back into use.
  s.needs_verification = s.approval.has_value();
  s.page_observer.reset();
  if (window_still_open) s.last_error = std::string(kTimedOutText);
}

}  // namespace plumacast::login_windows::taobao
