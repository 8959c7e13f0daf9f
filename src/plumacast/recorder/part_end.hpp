#pragma once
// How the end of a recording's part is judged: what its exit says, whether
// it was a low-space end, whether a part that ended by itself is worth a
// reconnect, and how many resolves the reconnect may spend. Rules only; the
// session acts on them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/core/space.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/recorder/process_watch.hpp"

namespace plumacast::recorder {

// A part that recorded this much media gives the reconnect budget back.
inline constexpr std::chrono::microseconds kBudgetRefillMedia{std::chrono::seconds(60)};

// The part's exit text: the supervision error, the last three log lines of
// a failed process (or its exit code). Exit code 0 gives nothing, except
// for a process that ended by itself (no stop asked for it): its last log
// line says why the stream ended (a read time-out ends with 0 too).
std::string exit_text(const WatchExit& exit, const std::vector<std::string>& log_tail,
                      bool ended_by_itself = false);

// Whether an exit text says the output's volume is full (at the header,
// a write or the trailer).
bool exit_says_disk_full(std::string_view text);

// The cause a part that ended by itself is handled as: the low-space ones
// when its exit text says the disk is full or its folder is below the free
// space line (a switch when the fallback folder is usable, else the stop),
// otherwise 0.
std::uint8_t ended_part_cause(std::string_view exit_text, const core::SpaceVerdict& verdict);

// What a part that ended with no stop asked of it leads to.
enum class UnaskedEnd : std::uint8_t {
  reconnect,     // the usual handling of the cause
  failed_start,  // the recording ends as a start that failed
  stream_ended,  // the broadcast ended; nothing is lost
};
struct UnaskedEndInput {
  bool part_wrote = false;   // the part kept media
  bool wrote_media = false;  // some part of the recording did
  // A Douyin or TikTok session: its own recovery judges such an end.
  bool own_recovery = false;
  bool automatic = false;
  bool direct = false;  // a pasted stream address
};
UnaskedEnd judge_unasked_end(const UnaskedEndInput& in, std::string_view exit_text);

// What one reconnect may spend: the wait between resolves, how many
// resolves, and how many offline answers in a row end the recording.
struct ReconnectPlan {
  std::uint64_t delay_seconds = 0;
  std::uint32_t attempts = 0;
  std::uint32_t offline_needed = 1;
};
// `budget_used`: reconnects since a part last refilled the budget;
// `douyin_failures`: a Douyin session's recoveries in a row without a
// stable write.
ReconnectPlan reconnect_plan(const model::Settings& st, std::string_view platform, bool douyin,
                             std::uint32_t budget_used, std::uint32_t douyin_failures);

}  // namespace plumacast::recorder
