/*
 * Chooses the fixed texts for the end of a recording from flags and counts its caller has
 * gathered, touching no state of its own. The status word comes first, since the report takes it
 * as input and compares it. In both functions the first matching case wins, so the order of the
 * tests decides which of several true conditions the user reads about.
 */
#include "plumacast/recorder/end_report.hpp"

#include <fmt/format.h>

namespace plumacast::recorder {

// Forced parts outrank a full disk, which outranks doubts in the summary: a clean, usable
// recording stopped by low space with "时间轴待确认" in its summary gives "空间不足已停止".
std::string final_status_word(const FinalWordInput& in) {
  if (in.usable && in.clean_end) {
    if (in.forced_parts != 0) return "部分完成";
    // A full disk is why the recording ended; what the checks doubt of its
    // files is in the integrity summary beside it.
    if (in.low_space_stop) return "空间不足已停止";
    if (in.integrity_summary.find("时间轴待确认") != std::string::npos) return "部分完成";
    if (in.integrity_summary.find("兼容转换未完成") != std::string::npos) return "部分完成";
    if (in.duration_limit_stop) return "达到时长上限";
    if (in.give_up) return "部分完成";
    return "完成";
  }
  // Reached when the files are unusable or the end was not clean; the stop flags now name a
  // failure instead of a normal end.
  if (in.duration_limit_stop) return "文件异常";
  if (in.low_space_stop) return "失败";
  if (in.give_up) return "续录失败";
  return "文件异常";
}

EndReport end_report(const EndReportInput& in) {
  const std::string kept =
      fmt::format("{} 已保留{}个现有录像片段，文件大小{}，完整性：{}。{}", in.room_name,
                  in.final_files, in.size_text, in.integrity_summary, in.last_error);
  // Douyin recordings with files left get a warning that the pieces are kept. With no files they
  // fall through to the general cases below.
  if (in.douyin && in.final_files > 0) {
    if (in.interrupted)
      return {"fail", "录制已中断，已有片段保留", kept, "warning", "douyin_record_partial"};
    // Must stay the exact text final_status_word returns, or partial recordings would be reported
    // as complete.
    if (in.final_word == "部分完成") {
      return {in.clean_end ? "complete" : "fail", "录像片段已保留，部分内容需确认", kept, "warning",
              "douyin_record_partial"};
    }
    if (!in.clean_end)
      return {"fail", "录像片段已保留，部分内容需确认", kept, "warning", "douyin_record_partial"};
  }
  if (in.clean_end) {
    std::string title = "录制已经完成";
    // The doubt about the content takes the title even when the duration limit also applied; the
    // body still mentions the limit.
    if (in.forced_parts != 0 || in.integrity_summary.find("时间轴待确认") != std::string::npos) {
      title = "录像已保存，部分内容需确认";
    } else if (in.duration_limit_stop) {
      title = "已达到单场录制时长上限";
    }
    return {"complete", title,
            fmt::format("{} 已保存{}，文件大小 {}，断线 {} 次，完整性：{}。", in.room_name,
                        in.duration_limit_stop ? "；本场已停止，确认下播后将重新布防" : "",
                        in.size_text, in.disconnect_count, in.integrity_summary),
            "info", "record_complete"};
  }
  return {"fail", "录制失败",
          fmt::format("{} 录制失败：{}", in.room_name,
                      in.last_error.empty() ? "没有生成有效文件" : in.last_error),
          "error", "record_fail"};
}

std::string douyin_interrupted_text(std::size_t final_files, std::uint64_t media_us,
                                    std::string_view last_error, bool automatic) {
  // Hours are not wrapped, minutes and seconds are: 3,725,000,000 µs gives 1, 62 % 60 = 2 and 3725
  // % 60 = 5, shown as 01:02:05.
  const std::uint64_t hours = media_us / 3'600'000'000ull;
  const std::uint64_t minutes = media_us / 60'000'000ull % 60;
  const std::uint64_t seconds = media_us / 1'000'000ull % 60;
  return fmt::format("录制已中断；已保留{}个现有片段，已写入媒体时长约{:02}:{:02}:{:02}；{}；{}",
                     final_files, hours, minutes, seconds,
                     last_error.empty() ? std::string_view("自动续录未能恢复有效写入") : last_error,
                     automatic ? "后台继续值守重试" : "本任务为手动模式，可点击开始录制重试");
}

}  // namespace plumacast::recorder
