/*
 * Re-checks a source in a loop that waits, asks again, and either ends the round or notes the
 * failure and goes round again. The attempt count and last failure kind live in the caller's
 * recovery record, not in the round, so a later round continues from them. A stop is tested
 * before, during and after each wait, and again once the answer is in.
 */
#include "plumacast/recorder/tiktok_recovery.hpp"

#include <algorithm>
#include <array>

namespace plumacast::recorder {

recorder::ReconnectResolve recheck_source(const std::shared_ptr<core::CoreState>& core,
                                          const std::shared_ptr<core::ActiveTask>& cells,
                                          const model::Room& room,
                                          const model::Settings& settings) {
  return recorder::resolve_for_reconnect(core, cells, room, settings);
}

}  // namespace plumacast::recorder

namespace plumacast::recorder {

using namespace std::chrono_literals;

// An attempt past the table keeps its last entry: with a delay of 10, attempts 0, 1, 2 and 3 wait
// 10, 15, 30 and 30 seconds.
std::uint64_t tiktok_attempt_wait(std::uint32_t attempt, std::uint64_t delay_seconds) {
  constexpr std::array<std::uint64_t, 3> kWaits{5, 15, 30};
  return std::max(kWaits[std::min<std::size_t>(attempt, kWaits.size() - 1)], delay_seconds);
}

namespace {

// `seconds` in 100 ms slices; false when the recording is being stopped.
bool sliced_wait(core::CoreState& core, const core::ActiveTask& cells, std::uint64_t seconds) {
  os::Clock& clock = *core.clock;
  for (std::uint64_t i = 0; i < seconds * 10; ++i) {
    if (recording_being_stopped(core, cells)) return false;
    clock.sleep_until({}, clock.now() + 100ms);
  }
  // Tested once more for a stop during the last slice, and for a wait of zero seconds, which skips
  // the loop.
  return !recording_being_stopped(core, cells);
}

}  // namespace

TikTokRound run_tiktok_round(const std::shared_ptr<core::CoreState>& core,
                             const std::shared_ptr<core::ActiveTask>& cells,
                             const model::Room& room, const model::Settings& settings,
                             TikTokRecovery& recovery) {
  TikTokRound round;
  round.failure = kTikTokRoundFailure;
  for (;;) {
    // Tested before waiting, so a record that arrives spent or rate limited gives up without one
    // request.
    if (recovery.attempts_used >= recovery.attempt_limit ||
        recovery.last_kind == core::FailureKind::rate_limited ||
        recovery.last_kind == core::FailureKind::login_required) {
      round.end = TikTokRoundEnd::give_up;
      return round;
    }
    const std::uint64_t wait = tiktok_attempt_wait(recovery.attempts_used, recovery.delay_seconds);
    // Counted before the wait, so a stopped wait uses up an attempt too.
    ++recovery.attempts_used;
    if (recording_being_stopped(*core, *cells) || !sliced_wait(*core, *cells, wait)) {
      round.end = TikTokRoundEnd::stopped;
      return round;
    }
    ReconnectResolve r = recorder::recheck_source(core, cells, room, settings);
    if (r.stopped || recording_being_stopped(*core, *cells)) {
      round.end = TikTokRoundEnd::stopped;
      return round;
    }
    if (!r.result) {
      round.failure = r.error;
      recovery.last_kind = core::classify_failure_text(r.error);
      continue;
    }
    const model::ResolveResult& found = *r.result;
    if (found.live && !found.stream_url.empty() && !found.needs_verification) {
      // Must come before the move below, because `found` refers into `r.result`.
      tiktok_recovery_state(failure_registry(), recovery, found.stream_url);
      round.end = TikTokRoundEnd::success;
      round.result = std::move(r.result);
      return round;
    }
    // Live without a usable address, or behind a verification, counts as a failed attempt; only a
    // plain "not live" ends the round as offline.
    if (found.live || found.needs_verification) {
      round.failure = found.message;
      recovery.last_kind = core::classify_failure_text(found.message);
      continue;
    }
    round.end = TikTokRoundEnd::offline;
    return round;
  }
}

}  // namespace plumacast::recorder
