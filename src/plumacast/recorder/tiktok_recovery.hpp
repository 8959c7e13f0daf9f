#pragma once
// A TikTok recording's way back after its connection ended: a few re-checks
// of the source, spaced out, within the round's attempt budget. A line
// that is rate limited or wants a login is not hammered: the round gives
// up and the automatic task cools down.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/recorder/failure_registry.hpp"
#include "plumacast/recorder/reconnect_resolve.hpp"

namespace plumacast::recorder {

// The stop test raced against a plain re-resolution of the room.
recorder::ReconnectResolve recheck_source(const std::shared_ptr<core::CoreState>& core,
                                          const std::shared_ptr<core::ActiveTask>& cells,
                                          const model::Room& room, const model::Settings& settings);

}  // namespace plumacast::recorder

namespace plumacast::recorder {

inline constexpr std::string_view kTikTokRoundFailure = "TK 暂未取得有效直播源，稍后继续值守";

// Seconds before re-check `attempt` (0-based) of a round: 5, 15, then 30,
// each at least the reconnect delay.
std::uint64_t tiktok_attempt_wait(std::uint32_t attempt, std::uint64_t delay_seconds);

enum class TikTokRoundEnd { success, offline, stopped, give_up };

struct TikTokRound {
  TikTokRoundEnd end = TikTokRoundEnd::give_up;
  std::optional<model::ResolveResult> result;  // on success
  std::string failure;                         // the last failure text
};

// One recovery round; the recovery record counts its attempts, keeps the
// kind of the last failure and gets the identity of a stream that answered.
TikTokRound run_tiktok_round(const std::shared_ptr<core::CoreState>& core,
                             const std::shared_ptr<core::ActiveTask>& cells,
                             const model::Room& room, const model::Settings& settings,
                             TikTokRecovery& recovery);

}  // namespace plumacast::recorder
