#pragma once
// The Taobao login state: what the user's confirmed official window lends
// to the Taobao checks, and the rules that read it. One value per process
// behind one mutex; the functions here take the value itself, so the rules
// stay plain computations over it and the current time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/model/logins.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/sites/taobao/observer.hpp"
#include "plumacast/sites/taobao/taobao.hpp"

namespace plumacast::login_windows::taobao {

inline constexpr std::string_view kWindowLabel = "taobao-login";
inline constexpr std::string_view kProfileFolder = "taobao-login-profile";
inline constexpr std::string_view kGuardText = "淘宝登录只允许由主界面操作";
inline constexpr std::string_view kUnreadableText = "淘宝授权记录无法读取，请重新登录或退出会话";
inline constexpr std::string_view kClearingPausedText = "淘宝会话正在清除，请稍后重试";
inline constexpr std::string_view kErrorPausedText =
    "淘宝会话需要重新确认，请到“登陆 → 淘宝登录”重新登录或退出会话";
inline constexpr std::string_view kLoggingInPausedText =
    "淘宝官方窗口正在操作，完成登录后会自动启用；退出会话可恢复匿名获取";
inline constexpr std::string_view kVerificationPausedText =
    "淘宝会话需要重新验证，请到“登陆 → 淘宝登录”完成登录或验证；旧会话请求已暂停";
inline constexpr std::string_view kExpiredPausedText =
    "淘宝会话已过期或代理已变化，请重新登录，或退出会话恢复匿名获取";
inline constexpr std::string_view kPageChangedText = "淘宝目标页面或代理已变化，请重新检查";
inline constexpr std::string_view kStaleAttemptText = "淘宝旧检查已取消，不启用旧会话";
inline constexpr std::string_view kCommitSaveFailedText =
    "淘宝登录已确认，但本机保存失败，请重新登录或退出会话";
inline constexpr std::string_view kTimedOutText =
    "自动确认登录已超时，请重新点击“淘宝登录”；不会将未确认状态显示为成功";

// Seconds an approval may lie ahead of the clock, and how long it lasts.
inline constexpr std::int64_t kFutureSlackSeconds = 300;
inline constexpr std::int64_t kApprovalLifetimeSeconds = 604800;

struct TaobaoLoginState {
  std::string phase;
  std::string last_error;
  std::string source_address;
  std::string window_proxy_digest;
  std::optional<model::Approval> approval;
  std::uint64_t attempt = 0;
  std::uint64_t generation = 0;
  sites::taobao::ObserverRef page_observer;
  bool loaded = false;
  bool logging_in = false;
  bool needs_verification = false;
  bool clearing = false;
  bool record_unreadable = false;
};

using TaobaoFetchMode = sites::taobao::FetchMode;

// Whether a record read from the file may stand: version 1, consent, and a
// source that is its own canonical live-room address.
bool approval_is_acceptable(const model::Approval& approval);

// The approval is usable now for the proxy text (trimmed before it is
// digested): at most 300 s ahead of `now`, at most 7 days old.
bool session_is_valid(const model::Approval& approval, std::string_view proxy, std::int64_t now);

TaobaoFetchMode fetch_mode_of(const TaobaoLoginState& state, std::string_view proxy,
                              std::int64_t now);

// Whether a fetch that started with `started` may use its result, the
// current mode being `current`; `accept_verification_pause` lets a session
// fetch that itself met the verification wall (and raised the generation
// by one) count as unchanged.
bool mode_unchanged_of(const TaobaoLoginState& state, const TaobaoFetchMode& current,
                       const TaobaoFetchMode& started, bool accept_verification_pause);

// `attempt` equals it and no clearing runs.
bool attempt_is_current_of(const TaobaoLoginState& state, std::uint64_t attempt);

// A refused session-mode check pauses the session until a new login, unless
// the state moved on since the check read `attempt`.
void invalidate_of(TaobaoLoginState& state, std::uint64_t attempt);

model::SessionStatus status_of(const TaobaoLoginState& state, bool window_open,
                               std::string_view proxy, std::int64_t now);

// The confirmation task gave up: the window was closed, or its rounds ran
// out (`window_still_open`: with the window still there).
void confirmation_ended(TaobaoLoginState& state, std::uint64_t attempt, bool window_still_open);

}  // namespace plumacast::login_windows::taobao
