#include "plumacast/logins/kuaishou/state.hpp"

#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins::kuaishou {

namespace {

constexpr std::string_view kConfirmTimedOutText = "自动确认登录已超时，请重新点击“快手登录”";

model::SessionStatus row(std::string_view status, std::string_view label,
                         std::string_view message) {
  return {std::string(status), std::string(label), std::string(message), "", "", false};
}

bool undisturbed(const KuaishouVerificationState& s) {
  return !s.verifying && !s.clearing && !s.needs_verification && s.last_error.empty();
}

FetchMode paused(std::string_view text) {
  return FetchMode{FetchMode::Kind::paused, std::string(text)};
}

}  // namespace

bool record_is_acceptable(const model::KuaishouApproval& record) {
  if (record.version != 1 || !record.consent) return false;
  auto canonical = canonical_source(record.source);
  return canonical && *canonical == record.source;
}

bool record_is_valid(const KuaishouVerificationState& state, std::string_view proxy_digest,
                     std::int64_t now) {
  if (!state.record) return false;
  const auto& r = *state.record;
  // Differences in 128 bits keep saved_at values near the limits exact.
  const __int128 ahead = static_cast<__int128>(r.saved_at) - now;
  const __int128 age = static_cast<__int128>(now) - r.saved_at;
  return r.proxy_digest == proxy_digest && ahead <= kFutureSlackSeconds &&
         age <= kRecordLifetimeSeconds;
}

FetchMode fetch_mode_of(const KuaishouVerificationState& s, std::string_view proxy_digest,
                        std::int64_t now) {
  if (s.clearing) return paused(kClearingPausedText);
  if (s.verifying) return s.record ? paused(kVerifyingPausedText) : FetchMode{};
  if (s.needs_verification) return paused(kNeedsVerificationPausedText);
  if (!s.last_error.empty()) return paused(kExpiredPausedText);
  if (!s.record) return FetchMode{};
  if (record_is_valid(s, proxy_digest, now)) return FetchMode{FetchMode::Kind::session, ""};
  return paused(kExpiredPausedText);
}

std::uint64_t session_generation_of(const KuaishouVerificationState& s,
                                    std::string_view proxy_digest, std::int64_t now) {
  return lease_allowed(s, proxy_digest, now) ? s.session_generation : 0;
}

bool lease_allowed(const KuaishouVerificationState& s, std::string_view proxy_digest,
                   std::int64_t now) {
  return undisturbed(s) && record_is_valid(s, proxy_digest, now);
}

bool session_is_fresh_of(const KuaishouVerificationState& s, std::uint64_t lease_generation,
                         std::int64_t now) {
  if (s.generation != lease_generation || s.verifying || s.clearing || !s.last_error.empty() ||
      !s.record) {
    return false;
  }
  return static_cast<__int128>(now) - s.record->saved_at <= kRecordLifetimeSeconds;
}

void mark_needs_verification(KuaishouVerificationState& s, std::uint64_t lease_generation) {
  if (s.generation == lease_generation) s.needs_verification = true;
}

model::SessionStatus status_of(const KuaishouVerificationState& s, bool window_open,
                               std::string_view proxy_digest, std::int64_t now) {
  model::SessionStatus out;
  if (s.clearing) {
    out = row("clearing", "正在清除快手会话", "旧授权已停用，只清除此软件独立快手窗口的数据");
  } else if (!s.last_error.empty()) {
    out = row("error", "需要重新确认", s.last_error);
  } else if (s.verifying && window_open) {
    out = row("checking", "等待本人完成验证",
              "请在官方窗口完成登录或滑块验证，软件会自动确认、保存并关闭窗口");
  } else if (s.verifying) {
    out = row("idle", "官方窗口已关闭，尚未启用",
              "此轮没有确认网页会话可用；请本人重新打开官方页面。公开直播仍先匿名检测");
  } else if (s.needs_verification) {
    out = row("needs_verification", "需要手动验证",
              "快手再次要求验证，请主动打开官方页面；登录也不能保证不再出现滑块");
  } else if (!s.record) {
    out = row("idle", "未启用（可选）",
              "普通公开快手直播先匿名检测，不强制登录；遇到滑块时再自愿手动验证");
  } else if (record_is_valid(s, proxy_digest, now)) {
    out = row("ready", "已启用独立网页会话",
              "获取直播源时优先使用此会话；可回录制任务查看本次获取来源");
  } else {
    out = row("expired", "需要重新确认会话",
              "会话超过7天或代理已变化，请重新登录；退出会话后可恢复匿名获取");
  }
  out.message = logins::with_unsealed_note(out.status, out.message);
  if (s.record) out.saved_at = logins::saved_at_text(s.record->saved_at);
  out.source = s.source_address;
  out.window_open = window_open;
  return out;
}

void window_opened(KuaishouVerificationState& s, std::string source) {
  ++s.generation;
  s.verifying = true;
  s.needs_verification = false;
  s.last_error.clear();
  s.source_address = std::move(source);
}

void opening_failed(KuaishouVerificationState& s, std::uint64_t generation, std::string text) {
  if (s.generation != generation) return;
  s.verifying = false;
  s.last_error = std::move(text);
}

void confirmation_ended(KuaishouVerificationState& s, std::uint64_t generation,
                        bool timed_out_with_window) {
  if (s.generation != generation || s.clearing) return;
  s.verifying = false;
  s.needs_verification = s.record.has_value();
  if (timed_out_with_window) s.last_error = std::string(kConfirmTimedOutText);
}

bool save_allowed(const KuaishouVerificationState& s, std::uint64_t generation) {
  return s.generation == generation && !s.clearing;
}

void save_failed(KuaishouVerificationState& s) {
  s.verifying = false;
  s.last_error = std::string(kSaveFailedText);
}

void record_saved(KuaishouVerificationState& s, model::KuaishouApproval record) {
  s.record = std::move(record);
  // The state now holds what the file holds; there is nothing left to load.
  s.loaded = true;
  s.verifying = false;
  s.needs_verification = false;
  s.last_error.clear();
  ++s.generation;
  ++s.session_generation;
}

void clear_started(KuaishouVerificationState& s) {
  ++s.generation;
  s.record.reset();
  s.verifying = false;
  s.clearing = true;
  s.needs_verification = false;
  s.last_error.clear();
}

}  // namespace plumacast::logins::kuaishou
