/*
 * Decides whether a Taobao check may run now, runs it under the gate's mutex and writes down when
 * the next one may start. run_gated_check sleeps out a short spacing, takes the lock without
 * waiting, lets bind_backoff drop a record made for another proxy or session, and refuses while
 * time remains. Otherwise a CheckGuard owns the lock during the check, and either schedule_backoff
 * or the guard's destructor sets the next allowed time. The helpers that take a record or a guard
 * do no locking of their own.
 */
#include "plumacast/sites/taobao/gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "plumacast/base/text.hpp"
#include "plumacast/core/resolve_slot.hpp"

namespace plumacast::sites::taobao {

namespace {

using namespace std::chrono_literals;

// Serves as the gap after a success, the gap after a check without a recorded outcome, and the
// upper bound of the sleep in run_gated_check.
constexpr os::Duration kSpacing = 3s;

// The first delay of a failure streak, before failure_delay doubles it. The 300 s categories
// already sit at the cap, so repeats do not lengthen them.
std::chrono::seconds base_delay(FailureCategory category) {
  switch (category) {
    case FailureCategory::rate_limited:
      return 120s;
    case FailureCategory::verification:
      return 300s;
    case FailureCategory::login:
      return 300s;
    case FailureCategory::forbidden:
      return 120s;
    case FailureCategory::network:
      return 15s;
    case FailureCategory::parse:
      return 30s;
    case FailureCategory::no_stream:
      return 30s;
    case FailureCategory::component_missing:
      return 60s;
    case FailureCategory::session_token:
    case FailureCategory::unknown:
      return 30s;
  }
  return 30s;
}

}  // namespace

void bind_backoff(TaobaoBackoff& record, std::string_view proxy_setting,
                  std::uint64_t session_generation) {
  // Trimming first means stray blanks around the same proxy do not count as a change and so do not
  // wipe a running back-off.
  const std::string_view key = base::text::trim(proxy_setting);
  if (key == record.proxy_key && session_generation == record.session_generation) return;
  record.proxy_key = std::string(key);
  record.session_generation = session_generation;
  record.next_allowed_at.reset();
  record.failures = 0;
  record.last_category.reset();
}

os::Duration backoff_remaining(const TaobaoBackoff& record, os::SteadyTime now) {
  if (!record.next_allowed_at || *record.next_allowed_at <= now) return os::Duration::zero();
  return *record.next_allowed_at - now;
}

BackoffGate& process_gate() {
  static BackoffGate gate;
  return gate;
}

// The body runs before the members are destroyed, so the record is still written under the mutex
// that lock_ holds.
CheckGuard::~CheckGuard() {
  release_check_guard(*this);
}

os::Duration failure_delay(FailureCategory category, std::uint32_t failures_before) {
  // Stopping at 5 keeps the shift valid however far the failure counter has run. Network failures
  // wait 15, 30, 60, 120, 240 and then 300 s, because 15 * 32 = 480 is cut to the cap.
  const auto shift = std::min<std::uint32_t>(failures_before, 5);
  const std::chrono::seconds delay = base_delay(category) * (1 << shift);
  return std::min<os::Duration>(delay, 300s);
}

os::SteadyTime schedule_backoff(CheckGuard& guard, std::optional<FailureCategory> outcome) {
  TaobaoBackoff& record = guard.record();
  const os::SteadyTime now = guard.clock().now();
  os::Duration delay = kSpacing;
  if (!outcome) {
    record.failures = 0;
  } else {
    // Taken before the counter goes up, so the first failure gets the plain base delay.
    delay = failure_delay(*outcome, record.failures);
    if (record.failures < std::numeric_limits<std::uint32_t>::max()) ++record.failures;
  }
  record.last_category = outcome;
  record.next_allowed_at = os::deadline_after(now, delay);
  // Without this mark the guard's destructor would overwrite the delay with the 3 s spacing.
  guard.mark_recorded();
  return *record.next_allowed_at;
}

void release_check_guard(CheckGuard& guard) {
  if (guard.recorded()) return;
  guard.record().next_allowed_at = os::deadline_after(guard.clock().now(), kSpacing);
  guard.mark_recorded();
}

std::string_view lead_text(std::optional<FailureCategory> category) {
  if (!category) return "淘宝检测间隔中（TB_WAIT）";
  switch (*category) {
    case FailureCategory::session_token:
      return "淘宝临时访问校验信息更新失败，将按间隔重试（TB_ACCESS）";
    case FailureCategory::rate_limited:
      return "淘宝检测请求过于频繁，正在延后重试（TB_LIMIT）";
    case FailureCategory::verification:
      return "淘宝要求网页安全验证，请到“登陆 → 淘宝登录”完成验证，软件会自动启用（TB_VERIFY）";
    case FailureCategory::login:
      return "淘宝需要登录授权，请到“登陆 → 淘宝登录”重新登录，软件会自动启用（TB_LOGIN）";
    case FailureCategory::forbidden:
      return "淘宝拒绝本次访问，暂未取得直播源，将稍后重试（TB_DENIED）";
    case FailureCategory::network:
      return "淘宝取源请求超时或连接失败，将稍后重试（TB_NETWORK）";
    case FailureCategory::parse:
      return "淘宝页面暂未返回可识别的直播信息，将稍后重试（TB_PARSE）";
    case FailureCategory::no_stream:
      return "淘宝已开播，但暂未取得可用直播源，将稍后重试（TB_NO_STREAM）";
    case FailureCategory::component_missing:
      return "淘宝解析组件暂不可用，请重启软件或检查安装完整性（TB_COMPONENT）";
    case FailureCategory::unknown:
      return "淘宝直播源暂未获取成功，将稍后重试（TB_UNKNOWN）";
  }
  return "淘宝直播源暂未获取成功，将稍后重试（TB_UNKNOWN）";
}

std::string wait_message(std::optional<FailureCategory> category, os::Duration remaining) {
  // Rounded up so that a positive rest is never shown as 0: 2.1 s reads as 3.
  const auto whole = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  return fmt::format("{}；约 {} 秒后可再次检测，请勿连续点击", lead_text(category), whole);
}

base::Result<model::ResolveResult> run_gated_check(const model::Settings& settings,
                                                   std::uint64_t session_identity,
                                                   std::stop_token stop, const TaobaoCheck& check,
                                                   BackoffGate& gate) {
  // Spacing: only after a success, and slept out without the lock so
  // waiting checks never block one another.
  os::Duration wait = os::Duration::zero();
  {
    // If the lock is taken, the wait stays zero and the second attempt below answers busy when it
    // is still held.
    std::unique_lock lock(gate.mutex, std::try_to_lock);
    // A failure's delay can last minutes, so it is not slept here but refused below with its
    // message.
    if (lock.owns_lock() && gate.record && !gate.record->last_category &&
        gate.record->proxy_key == base::text::trim(settings.proxy)) {
      wait = std::min(backoff_remaining(*gate.record, gate.clock.now()), kSpacing);
    }
  }
  if (wait > os::Duration::zero() && !gate.clock.sleep_for(stop, wait)) {
    return base::fail(std::string(core::kResolveStoppedText));
  }
  if (stop.stop_requested()) return base::fail(std::string(core::kResolveStoppedText));

  std::unique_lock lock(gate.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return base::fail(std::string(kBusyText));
  if (!gate.record) gate.record.emplace();
  bind_backoff(*gate.record, settings.proxy, session_identity);
  // Measured again because another check may have finished during the unlocked sleep.
  const os::Duration remaining = backoff_remaining(*gate.record, gate.clock.now());
  if (remaining > os::Duration::zero()) {
    return base::fail(wait_message(gate.record->last_category, remaining));
  }

  // The guard exists only once no delay remains, so its 3 s fallback cannot shorten a running
  // back-off.
  CheckGuard guard(gate, std::move(lock));
  CheckOutcome outcome = check(stop);
  // A stopped check tells nothing about Taobao: the guard keeps only the
  // spacing.
  if (stop.stop_requested() || outcome.unrecorded) return outcome.result;
  if (outcome.result) {
    schedule_backoff(guard, std::nullopt);
  } else {
    schedule_backoff(guard, outcome.category.value_or(FailureCategory::unknown));
  }
  return outcome.result;
}

}  // namespace plumacast::sites::taobao
