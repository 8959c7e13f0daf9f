#include "plumacast/recorder/part_end.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "plumacast/recorder/exit_reason.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/recorder/recording_stop.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::recorder {

std::string exit_text(const WatchExit& exit, const std::vector<std::string>& log_tail,
                      bool ended_by_itself) {
  if (!exit.status) return exit.error;
  const int code = exit.status->code_or_signal();
  if (code == 0) {
    if (!ended_by_itself || log_tail.empty()) return "";
    return recorder::ffmpeg_exit_reason({log_tail.back()}, "直播源已停止发送数据");
  }
  std::vector<std::string> last(log_tail.end() - std::min<std::size_t>(3, log_tail.size()),
                                log_tail.end());
  std::string raw;
  for (const auto& l : last) {
    if (!raw.empty()) raw += " | ";
    raw += l;
  }
  // The MP3 encoder's own failures have sentences of their own.
  if (std::string mp3 = classify_mp3_ffmpeg_error(raw); mp3 != raw) return mp3;
  if (last.empty()) return fmt::format("FFmpeg 退出码 {}", code);
  return recorder::ffmpeg_exit_reason(last, ended_by_itself ? "录制进程异常退出" : "");
}

bool exit_says_disk_full(std::string_view text) {
  const std::string lower = resolve::text::ascii_lower(text);
  for (std::string_view sign : {"no space left on device", "disk quota exceeded", "enospc"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

std::uint8_t ended_part_cause(std::string_view exit_text, const core::SpaceVerdict& verdict) {
  if (!exit_says_disk_full(exit_text) && verdict.action == core::SpaceAction::enough) return 0;
  return verdict.fallback_usable ? cause_of(core::StopCause::disk_switch)
                                 : cause_of(core::StopCause::low_space);
}
UnaskedEnd judge_unasked_end(const UnaskedEndInput& in, std::string_view exit_text) {
  if (in.part_wrote || in.own_recovery) return UnaskedEnd::reconnect;
  // Nothing ever arrived from this stream: no reconnect loop into it;
  // the end counts as a failed start. A manual start of a platform room
  // keeps its reconnects: a restart reuses the previous recording's
  // address, which the re-resolving reconnect replaces when it is gone.
  // A pasted address never changes, so reconnecting into it is futile.
  if (!in.wrote_media && (in.automatic || in.direct)) return UnaskedEnd::failed_start;
  // A pasted stream whose server answers that it is gone after a part
  // that recorded, or answers with a header and nothing after it: the
  // broadcast ended, nothing is lost.
  if (in.wrote_media && in.direct &&
      (recorder::names_stream_gone(exit_text) || recorder::names_header_only(exit_text)))
    return UnaskedEnd::stream_ended;
  return UnaskedEnd::reconnect;
}

ReconnectPlan reconnect_plan(const model::Settings& st, std::string_view platform, bool douyin,
                             std::uint32_t budget_used, std::uint32_t douyin_failures) {
  const bool kuaishou = platform == "kuaishou";
  ReconnectPlan plan;
  plan.delay_seconds = kuaishou ? std::max<std::uint64_t>(60, st.reconnect_delay_seconds)
                                : st.reconnect_delay_seconds;
  const std::uint32_t max_attempts = static_cast<std::uint32_t>(st.reconnect_max_attempts);
  const std::uint32_t left = max_attempts > budget_used ? max_attempts - budget_used : 0;
  const std::uint32_t douyin_left =
      max_attempts > douyin_failures ? max_attempts - douyin_failures : 0;
  plan.attempts = douyin ? std::max<std::uint32_t>(2, douyin_left)
                         : std::max<std::uint32_t>(kuaishou ? 2 : 1, left);
  plan.offline_needed = kuaishou || platform == "douyin" ? 2 : 1;
  return plan;
}

}  // namespace plumacast::recorder
