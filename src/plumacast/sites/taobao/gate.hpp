#pragma once
// The one back-off record of all Taobao room checks: it spaces the checks,
// lets one run at a time and backs off after failures. It is bound to the
// proxy and the Taobao session in use, never to a room, so checking another
// room cannot skip a back-off.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/failure.hpp"

namespace plumacast::sites::taobao {

using resolve::FailureCategory;

struct TaobaoBackoff {
  std::string proxy_key;                 // the proxy setting, trimmed
  std::uint64_t session_generation = 0;  // 0: anonymous fetching
  std::optional<os::SteadyTime> next_allowed_at;
  std::uint32_t failures = 0;  // saturating; 0 exactly when no category
  std::optional<FailureCategory> last_category;
};

// Resets the back-off when the trimmed proxy text or the session identity
// differs from the bound pair.
void bind_backoff(TaobaoBackoff& record, std::string_view proxy_setting,
                  std::uint64_t session_generation);

// Never negative.
os::Duration backoff_remaining(const TaobaoBackoff& record, os::SteadyTime now);

// The record with its lock, as the process holds it. Tests make their own
// on a fake clock.
struct BackoffGate {
  explicit BackoffGate(os::Clock& clock = os::real_clock()) : clock(clock) {}
  os::Clock& clock;
  std::mutex mutex;
  std::optional<TaobaoBackoff> record;  // made by the first check that reaches it
};

BackoffGate& process_gate();

// The held record while one check runs; dropped without a recorded outcome
// (a cancelled check, an exception) it keeps the next check 3 s away.
class CheckGuard {
 public:
  CheckGuard(BackoffGate& gate, std::unique_lock<std::mutex> lock)
      : gate_(gate), lock_(std::move(lock)) {}
  CheckGuard(const CheckGuard&) = delete;
  CheckGuard& operator=(const CheckGuard&) = delete;
  ~CheckGuard();

  TaobaoBackoff& record() { return *gate_.record; }
  os::Clock& clock() { return gate_.clock; }
  bool recorded() const { return recorded_; }
  void mark_recorded() { recorded_ = true; }

 private:
  BackoffGate& gate_;
  std::unique_lock<std::mutex> lock_;
  bool recorded_ = false;
};

// Records a finished check: none for a success (next check 3 s later), else
// the failure's category with its growing delay. Returns the new
// `next_allowed_at`.
os::SteadyTime schedule_backoff(CheckGuard& guard, std::optional<FailureCategory> outcome);

// Without a recorded outcome: the next check no sooner than 3 s from now,
// failures and category left alone. After one: nothing.
void release_check_guard(CheckGuard& guard);

// The back-off delay of a failure, `failures_before` failures already in a
// row.
os::Duration failure_delay(FailureCategory category, std::uint32_t failures_before);

// The error text of a failed check of that category, and the lead of the
// wait message (none: the plain spacing text).
std::string_view lead_text(std::optional<FailureCategory> category);

inline constexpr std::string_view kBusyText = "正在检测其他淘宝直播间，请稍后重试（TB_BUSY）";

// "{lead}；约 {seconds, rounded up} 秒后可再次检测，请勿连续点击".
std::string wait_message(std::optional<FailureCategory> category, os::Duration remaining);

// What a Taobao check gives the gate: its answer, and for a failure the
// category that decides the back-off.
struct CheckOutcome {
  base::Result<model::ResolveResult> result;
  std::optional<FailureCategory> category;  // required when `result` failed
  // The check learnt nothing about Taobao (its session changed, or the
  // official window was in use): only the 3 s spacing, no back-off step.
  bool unrecorded = false;
};
using TaobaoCheck = std::function<CheckOutcome(std::stop_token)>;

// The gate around one Taobao check, after its fetch mode was settled
// (`session_identity`: 0 for anonymous fetching, else the session
// generation): the spacing wait (at most 3 s, stop-aware), one check at a
// time, the refusal while a back-off lasts, and the outcome recorded.
base::Result<model::ResolveResult> run_gated_check(const model::Settings& settings,
                                                   std::uint64_t session_identity,
                                                   std::stop_token stop, const TaobaoCheck& check,
                                                   BackoffGate& gate = process_gate());

}  // namespace plumacast::sites::taobao
