/*
 * Works out the final status text, file list and notes of a recording. Entries are checked for
 * integrity and repaired where allowed, then come the optional TikTok video test and the
 * compatibility copies, and last the timeline check on the files as they now stand. The steps
 * share one FinishRun: a line in run.notes makes the result not ok and keeps the two optional
 * steps from starting, while compat_notes and kept_notes are merged only after that decision.
 * Timeline doubts change the status text, not the success flag.
 */
#include "plumacast/finish/finalize.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/compat_copy.hpp"
#include "plumacast/finish/finish_run.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/finish/mp3_tail.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/repair.hpp"
#include "plumacast/finish/step_support.hpp"
#include "plumacast/finish/tiktok_media.hpp"
#include "plumacast/finish/timeline_compare.hpp"
#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/recorder/media_process.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::finish {
namespace {

using finish_steps::path_text;

namespace fs = std::filesystem;

// ext must be lower case and without its dot; only the path's letters are folded, so "A.MP4"
// matches "mp4".
bool has_extension(const fs::path& p, std::string_view ext) {
  std::string e = p.extension().string();
  if (e.size() != ext.size() + 1) return false;
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(e[i + 1])) != ext[i]) return false;
  return true;
}

// The finishing's events name no room.
void event(core::CoreState& core, std::string_view level, std::string_view code,
           std::string_view message, std::string_view details) {
  auto lock = core.store.lock();
  (void)store::append_event_log(*lock, level, code, "", "", message, details);
}

os::BlockingPool& finish_pool() {
  static os::BlockingPool pool("finish-blocking", 2);
  return pool;
}

void check_entry(const FinishContext& ctx, const std::shared_ptr<core::CoreState>& shared,
                 const std::string& entry, bool auto_repair, bool douyin, FinishRun& run) {
  const std::string& ffmpeg = ctx.ffmpeg;
  const std::string& recording_id = ctx.recording_id;
  std::vector<fs::path> segments = recorder::list_recording_files(entry);
  // Only an MP3 entry with a % in its name, at least two pieces and a last piece of at most 4095
  // bytes is merged, before the pieces are checked. If the merge fails the checks still run, but
  // the note makes the recording not ok.
  if (segments.size() >= 2 && entry.find('%') != std::string::npos && has_extension(entry, "mp3") &&
      recorder::recording_size(segments.back()) <= 4095) {
    if (auto merged = merge_mp3_tail_step(shared, ffmpeg, recording_id, entry, segments); !merged)
      run.notes.push_back("音频尾段未能安全收尾，原片保留：" + merged.error().message);
  }
  if (segments.empty()) {
    // Missing Douyin connections are only counted here, because a recording with other files may
    // still succeed; finalize_recording reports the count. For other sources a missing entry is a
    // failure.
    if (douyin) {
      if (run.missing_connections < UINT32_MAX) ++run.missing_connections;
    } else {
      run.notes.push_back(fmt::format("未找到录制文件：{}", entry));
    }
    return;
  }
  for (const auto& file : segments) {
    auto checked = check_integrity(ffmpeg, file);
    if (checked) {
      run.files.push_back(finish::finish_steps::path_text(file));
      continue;
    }
    // A fragmented MP4 is repaired even with auto_repair off. Without repair the damaged file
    // stays in run.files, so it is still listed, with a note saying why it failed.
    const bool repair = auto_repair || (has_extension(file, "mp4") && written_in_fragments(file));
    if (repair) {
      repair_recording_part(ctx, run, file, checked.error());
    } else {
      run.files.push_back(finish::finish_steps::path_text(file));
      run.notes.push_back(fmt::format("{}：{}", path_text(file), checked.error().message));
    }
  }
}

void tiktok_check(const std::string& ffmpeg, FinishRun& run) {
  for (const auto& f : run.files) {
    if (has_extension(f, "mp3")) continue;
    auto args = finish::check_file_video(f);
    bool remote = false;
    for (const auto& a : args) remote |= a.starts_with("http://") || a.starts_with("https://");
    os::Command command(ffmpeg);
    command.args(args).stdin_mode(os::Stdio::null);
    auto out = recorder::run_ffmpeg_job(std::move(command), std::chrono::seconds(remote ? 20 : 12));
    // A job that fails or times out counts the same as one that saw no video frame: the file gets
    // a note and stays in the list.
    if (out && finish::progress_has_video_frame(out->status.success(), out->stderr_bytes)) continue;
    run.notes.push_back(
        fmt::format("{}：TK 此分段未核验到有效视频包，原文件保留，不能认定为正常视频", f));
  }
}

// The first three tests are negated so that a NaN difference counts as doubt. Each offset can be
// within bounds while the drift is not: audio starting 300 ms early and ending 240 ms late passes
// the limits of 1000 and 250, but 240 - (-300) = 540 exceeds 500.
bool timeline_in_doubt(const finish::TrackTimeline& v, const finish::TrackTimeline& a) {
  const double end_diff = a.end_ms - v.end_ms;
  const double start_diff = a.start_ms - v.start_ms;
  if (!(std::abs(end_diff) <= 250)) return true;
  if (!(std::abs(start_diff) <= 1000)) return true;
  if (!(std::abs(end_diff - start_diff) <= 500)) return true;
  if (v.max_sample_duration_ms > 2000) return true;
  return a.max_sample_duration_ms > 500;
}

void timeline_check(core::CoreState& core, const std::string& recording_id, const std::string& file,
                    FinishRun& run) {
  const std::string prefix = fmt::format(
      "{} · {}", recording_id, finish::finish_steps::path_text(fs::path(file).filename()));
  // Preset failure, which stays when an unknown exception or a future error other than a timeout
  // brings no text of its own.
  base::Result<finish::TrackTimelines> read = base::fail("时间轴读取任务意外结束");
  try {
    // The name is captured by value because the task can still be running after the 600 second
    // wait gives up and this call has returned.
    auto future = finish_pool().submit([file] { return finish::read_track_timelines(file); });
    auto got = future.get_for(std::chrono::seconds(600));
    if (got) {
      read = std::move(*got);
    } else if (got.error() == os::FutureError::timed_out) {
      read = base::fail("时间轴读取超时");
    }
  } catch (const std::exception& e) {
    read = base::fail(e.what());
  } catch (...) {
  }
  if (!read) {
    run.timeline_doubt = true;
    event(core, "warning", "av_timeline_unknown",
          "文件可播放性与音画同步分开评估，当前时间轴暂无法确认",
          fmt::format("{}；{}；未自动校正、覆盖或删除源录像", prefix, read.error().message));
    return;
  }
  const std::string details = fmt::format("{}；{}", prefix, finish::sync_report(*read));
  // Without both tracks there is nothing to compare, so the file is logged as checked.
  if (read->video && read->audio && timeline_in_doubt(*read->video, *read->audio)) {
    run.timeline_doubt = true;
    event(core, "warning", "av_timeline_warning", "音视频时间轴存在疑点，不能据此认定口型同步",
          details);
    return;
  }
  event(core, "info", "av_timeline_checked", "音视频时间轴索引已检查（非口型检测）", details);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

core::FinalizeOutcome finalize_recording(const std::shared_ptr<core::CoreState>& core,
                                         const std::string& ffmpeg,
                                         const std::vector<std::string>& entries,
                                         const std::string& recording_id, bool auto_repair,
                                         bool mp4_compatibility, bool tiktok, bool douyin) {
  // With no file to check there is nothing to share the slots for.
  const bool any_media = std::ranges::any_of(
      entries, [](const std::string& e) { return !recorder::list_recording_files(e).empty(); });
  // Held through the steps below; the empty stop token means the wait cannot be cancelled.
  auto permit = any_media ? core->finish_permits.acquire(std::stop_token{})
                          : std::optional<os::Semaphore::Permit>();
  FinishRun run;
  const FinishContext ctx{*core, ffmpeg, recording_id, finish_pool()};
  for (const auto& entry : entries) check_entry(ctx, core, entry, auto_repair, douyin, run);
  if (tiktok && run.notes.empty()) tiktok_check(ffmpeg, run);
  if (mp4_compatibility && run.notes.empty()) make_compat_copies(ctx, run);
  if (douyin && run.missing_connections > 0 && run.files.empty())
    run.notes.push_back(
        fmt::format("{}次录制连接未找到对应文件，未找到可保留的录像片段", run.missing_connections));
  // Fixed before the later notes are added: a failed compatibility copy, a timeline doubt or some
  // missing Douyin connections leave the recording ok as long as it has files. The branches below
  // go by priority, so a repair skipped for lack of space hides a failed conversion, and that
  // hides a successful repair.
  const bool ok = run.notes.empty() && !run.files.empty();
  for (const auto& f : run.files)
    if (has_extension(f, "mp4")) timeline_check(*core, recording_id, f, run);

  std::string text;
  if (!ok)
    text = auto_repair ? "修复失败" : "异常";
  else if (run.space_skipped)
    text = "磁盘已满，未能修复，原片保留";
  else if (run.compat_failed)
    text = "结构及播放抽检通过 · 兼容转换未完成";
  else if (run.repaired)
    text = "修复成功";
  else
    text = "结构及播放抽检通过";
  for (auto& n : run.compat_notes) run.notes.push_back(std::move(n));
  for (auto& n : run.kept_notes) run.notes.push_back(std::move(n));
  if (ok && run.timeline_doubt) text = fmt::format("{} · 时间轴待确认", text);
  if (douyin && run.missing_connections > 0) {
    if (!run.files.empty())
      run.notes.push_back(fmt::format("已保留{}个现有录像片段；{}次录制连接未找到对应文件",
                                      run.files.size(), run.missing_connections));
    text = fmt::format("{} · 部分连接缺少文件", text);
  }
  core::FinalizeOutcome outcome{text, std::move(run.files), ok, join(run.notes, " | ")};
  if (permit) permit->release();
  return outcome;
}

void install_finalizer(core::CoreState& core) {
  core.finalizer = [](const std::shared_ptr<core::CoreState>& c, const core::FinalizeRequest& r) {
    return finalize_recording(c, r.ffmpeg, r.entries, r.recording_id, r.auto_repair,
                              r.mp4_compatibility, r.tiktok, r.douyin);
  };
}

}  // namespace plumacast::finish
