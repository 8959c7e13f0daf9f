#pragma once
// The Kuaishou verification state: what the user's confirmed official window
// lends to the Kuaishou checks, and the rules that read it. One value per
// process behind one mutex; the functions here take the value itself, so the
// rules stay plain computations over it and the current time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/model/logins.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::logins::kuaishou {

inline constexpr std::string_view kWindowLabel = "kuaishou-verification";
inline constexpr std::string_view kLoadFailedText =
    "快手本机授权记录无法读取，请重新验证或清除；匿名录制不受影响";
inline constexpr std::string_view kClearingPausedText =
    "快手会话正在清除，请稍后；需要验证后请重新确认";
inline constexpr std::string_view kVerifyingPausedText =
    "快手会话需要验证：请在官方窗口完成登录或验证，软件会自动启用";
inline constexpr std::string_view kNeedsVerificationPausedText =
    "快手会话需要验证：请到“登陆 → 快手登陆”重新验证；已暂停旧会话请求";
inline constexpr std::string_view kExpiredPausedText =
    "快手会话需要验证：会话已过期、线路变化或保存异常，请重新登录；也可退出会话恢复匿名获取";
inline constexpr std::string_view kSaveFailedText =
    "快手会话未能保存，请重新点击“快手登录”；尚未启用未保存的会话";
inline constexpr std::string_view kGuardText = "快手验证只允许由主界面本人操作";

// Seconds a record may lie ahead of the clock, and how long it lasts.
inline constexpr std::int64_t kFutureSlackSeconds = 300;
inline constexpr std::int64_t kRecordLifetimeSeconds = 604800;

struct KuaishouVerificationState {
  std::string last_error;
  std::string source_address;
  std::string window_proxy_digest;
  std::string window_proxy;
  std::optional<model::KuaishouApproval> record;
  std::uint64_t generation = 0;
  std::uint64_t session_generation = 0;
  bool loaded = false;
  bool verifying = false;
  bool clearing = false;
  bool needs_verification = false;
};

// Whether a loaded record may stand: version 1, consent, and a source that
// is its own canonical address.
bool record_is_acceptable(const model::KuaishouApproval& record);

// The loaded record is usable now: made through the proxy whose digest is
// `proxy_digest`, at most 300 s ahead of `now` and at most 7 days old.
bool record_is_valid(const KuaishouVerificationState& state, std::string_view proxy_digest,
                     std::int64_t now);

FetchMode fetch_mode_of(const KuaishouVerificationState& state, std::string_view proxy_digest,
                        std::int64_t now);

// The generation of a usable, undisturbed session; 0 when there is none.
std::uint64_t session_generation_of(const KuaishouVerificationState& state,
                                    std::string_view proxy_digest, std::int64_t now);

// Whether a lease may be granted now (the permit and window aside).
bool lease_allowed(const KuaishouVerificationState& state, std::string_view proxy_digest,
                   std::int64_t now);

// The lease's session is still the one it was given: same generation,
// nothing pending or failed, a record younger than 604801 s.
bool session_is_fresh_of(const KuaishouVerificationState& state, std::uint64_t lease_generation,
                         std::int64_t now);

// A verification wall met under the lease marks the session, unless the
// session has changed since.
void mark_needs_verification(KuaishouVerificationState& state, std::uint64_t lease_generation);

model::SessionStatus status_of(const KuaishouVerificationState& state, bool window_open,
                               std::string_view proxy_digest, std::int64_t now);

// The state changes of the window's and the clear's life.
void window_opened(KuaishouVerificationState& state, std::string source);
void opening_failed(KuaishouVerificationState& state, std::uint64_t generation, std::string text);
// A confirmation that ends without a save: the window was closed, or its
// time ran out (`timed_out_with_window`: the window was still there).
void confirmation_ended(KuaishouVerificationState& state, std::uint64_t generation,
                        bool timed_out_with_window);
// A save may still land: its confirmation's generation is current and no
// clear has begun.
bool save_allowed(const KuaishouVerificationState& state, std::uint64_t generation);
// The file could not be written; the old record stays.
void save_failed(KuaishouVerificationState& state);
void record_saved(KuaishouVerificationState& state, model::KuaishouApproval record);
void clear_started(KuaishouVerificationState& state);

}  // namespace plumacast::logins::kuaishou
