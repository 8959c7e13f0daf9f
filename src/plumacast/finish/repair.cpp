#include "plumacast/finish/repair.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "plumacast/finish/integrity.hpp"
#include "plumacast/finish/lost_length.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/post_commands.hpp"
#include "plumacast/finish/replace_in_place.hpp"
#include "plumacast/finish/step_support.hpp"
#include "plumacast/finish/timeline_compare.hpp"
#include "plumacast/finish/work_folder.hpp"
#include "plumacast/recorder/media_process.hpp"
#include "plumacast/recorder/part_end.hpp"

namespace plumacast::finish {

namespace fs = std::filesystem;
using namespace finish_steps;

namespace {

std::optional<std::uint64_t> regular_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The first safety check that fails, or nothing when the remux may replace
// the recording.
base::Status safety_checks(const FinishContext& ctx, const fs::path& f, const fs::path& temp,
                           bool mp4) {
  struct stat sf {
  }, st{};
  if (::stat(f.c_str(), &sf) != 0)
    return base::fail(fmt::format("无法读取原录像信息：{}", std::strerror(errno)));
  if (::stat(temp.c_str(), &st) != 0)
    return base::fail(fmt::format("无法读取修复片信息：{}", std::strerror(errno)));

  const auto size_f = static_cast<std::uint64_t>(sf.st_size);
  const auto size_t_ = static_cast<std::uint64_t>(st.st_size);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bound = size_f > kMax / 9 ? kMax / 10 : size_f * 9 / 10;
  if (size_f < 2048 || size_t_ < bound) return base::fail("修复片比原片明显短，不能安全覆盖原片");

  auto d1 = probe_duration(ctx.ffmpeg, f, ctx.timeouts.integrity.probe, ctx.stop);
  if (!d1) return base::fail(d1.error());
  auto d2 = probe_duration(ctx.ffmpeg, temp, ctx.timeouts.integrity.probe, ctx.stop);
  if (!d2) return base::fail(d2.error());
  if (auto same = durations_match(*d1, *d2); !same) return same;

  if (!mp4) return {};
  auto s1 = check_mp4_boxes(f);
  if (!s1) return base::fail(s1.error());
  auto s2 = check_mp4_boxes(temp);
  if (!s2) return base::fail(s2.error());
  // A stopped fragmented recording (closed by its mfra) holds all it ever
  // will; a killed one may still hold fragments a later tool can recover.
  if (s1->fragmented && !s1->fragments_closed)
    return base::fail("原 MP4 未正常收尾，仍可能包含可恢复片段，不能自动覆盖");
  if (s1->video_codec != s2->video_codec || s1->audio_codec != s2->audio_codec)
    return base::fail("修复前后音视频轨道不同，原片保留");
  return compare_timelines(ctx.pool, f, temp, ctx.stop, ctx.timeouts.timeline);
}

// Moves temp to a free repaired-copy name in `folder`, never over an
// existing file. A whole recording finished in another folder keeps its own
// name there while that is free.
base::Result<fs::path> keep_repaired_copy(const fs::path& folder, const fs::path& f,
                                          const fs::path& temp, bool own_name) {
  if (own_name) {
    auto moved = finish::rename_no_replace(temp, folder / f.filename());
    if (!moved) return base::fail(moved.error());
    if (*moved) return folder / f.filename();
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path copy = finish::repaired_copy_path(folder / f.filename());
    auto moved = finish::rename_no_replace(temp, copy);
    if (!moved) return base::fail(moved.error());
    if (*moved) return copy;
  }
  return base::fail("修复片的保存名称均已被占用");
}

// A fragmented MP4 closed by its fragment index was stopped, not cut: its
// remux into a normal MP4 is the planned last step of every such recording.
bool stopped_in_fragments(const fs::path& f) {
  auto boxes = check_mp4_boxes(f);
  return boxes && boxes->fragmented && boxes->fragments_closed;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

// The recording could not be remuxed for lack of space. It stays as it is;
// when ffmpeg reads it through, it counts as a readable part of the
// recording, with the note kept apart from the ones that make it damaged.
void keep_for_lack_of_space(const FinishContext& ctx, FinishRun& run, const fs::path& f,
                            const base::Error& integrity_error) {
  const std::string f_text = path_text(f);
  auto read = recorder::run_ffmpeg_job(background_job(ctx, finish::full_check_args(f)),
                                       ctx.timeouts.integrity.full_read, ctx.stop);
  const bool readable = read && read->status.success();
  run.files.push_back(f_text);
  std::string note =
      fmt::format("{}：{}；磁盘已满，未能修复，原片保留", f_text, integrity_error.message);
  log(ctx, "warning", "repair_no_space", "磁盘已满，未能修复，原片保留",
      fmt::format("{}；{}", f_text, integrity_error.message));
  if (readable) {
    run.space_skipped = true;
    run.kept_notes.push_back(std::move(note));
  } else {
    run.notes.push_back(std::move(note));
  }
}

// A repaired copy that holds clearly less than the damaged file's index
// declared passes every check; the row says what it is missing, without
// making the recording damaged for it.
void note_lost_length(FinishRun& run, const std::string& f_text, std::optional<double> declared,
                      const fs::path& repaired) {
  if (!declared) return;
  auto boxes = check_mp4_boxes(repaired);
  if (!boxes || boxes->fragmented) return;
  if (auto sentence = lost_length_sentence(*declared, boxes->duration_secs))
    run.kept_notes.push_back(fmt::format("{}：{}", f_text, *sentence));
}

}  // namespace

void repair_recording_part(const FinishContext& ctx, FinishRun& run, const fs::path& f,
                           const base::Error& integrity_error) {
  const std::string f_text = path_text(f);
  const bool mp4 = has_mp4_extension(f);
  const bool planned = mp4 && stopped_in_fragments(f);
  // Read before the remux: a replaced recording no longer has its index.
  const std::optional<double> declared = mp4 ? declared_duration(f) : std::nullopt;
  const auto folder =
      folder_with_room(work_folder_candidates(ctx.core, f), regular_size(f).value_or(0));
  if (!folder) {
    keep_for_lack_of_space(ctx, run, f, integrity_error);
    return;
  }
  const fs::path own_folder = f.parent_path().empty() ? fs::path(".") : f.parent_path();
  const bool beside = same_folder(*folder, own_folder);
  const fs::path temp = *folder / finish::repair_temp_path(f).filename();
  if (!planned)
    log(ctx, "warning", "repair_start", fmt::format("尝试修复 {}", f_text),
        integrity_error.message);

  auto give_up = [&](std::string note) {
    remove_quietly(temp);
    run.files.push_back(f_text);
    run.notes.push_back(std::move(note));
  };

  auto job = recorder::run_ffmpeg_job(background_job(ctx, finish::repair_args(f, temp)),
                                      ctx.timeouts.repair, ctx.stop);
  std::optional<std::string> r;
  if (!job) {
    r = fmt::format("文件修复失败或超时: {}", job.error().message);
  } else if (!job->status.success()) {
    if (recorder::exit_says_disk_full(job->stderr_bytes)) {
      remove_quietly(temp);
      keep_for_lack_of_space(ctx, run, f, integrity_error);
      return;
    }
    r = summarize_output_lines(job->stderr_bytes, "FFmpeg 无法修复该文件");
  } else if (!regular_size(temp)) {
    r = "修复后未生成文件";
  }
  if (r) {
    give_up(fmt::format("{}：{}；{}", f_text, integrity_error.message, *r));
    return;
  }

  if (auto e2 = check_integrity(ctx.ffmpeg, temp, ctx.timeouts.integrity, ctx.stop); !e2) {
    give_up(fmt::format("{}：{}", f_text, e2.error().message));
    return;
  }

  // The verified remux stays beside the untouched recording, or in the
  // folder that had room for it; `why` says why it may not replace it.
  // `damaged`: a check found something wrong, so this is a repair.
  auto keep_both = [&](const std::string& why, bool damaged) {
    auto copy = keep_repaired_copy(*folder, f, temp, !damaged && !beside);
    if (!copy) {
      give_up(fmt::format("{}：修复文件校验通过，但无法完成安全落盘：{}", f_text,
                          copy.error().message));
      return;
    }
    rename_in_store(ctx, f, *copy);
    run.files.push_back(path_text(*copy));
    if (!damaged) {
      log(ctx, "info", "mp4_finalized", "已整理为标准 MP4",
          fmt::format("{}；{}", path_text(*copy), why));
      return;
    }
    run.repaired = true;
    note_lost_length(run, f_text, declared, *copy);
    log(ctx, "warning", "repair_original_retained", "原文件无法确认可安全替换，已保留原片与修复片",
        why);
  };

  if (mp4) {
    auto verdict = run_timeline_comparison(ctx.pool, f, temp, ctx.stop, ctx.timeouts.timeline);
    if (auto* changed = std::get_if<finish::TimelineChanged>(&verdict)) {
      // A recording cut inside its media data keeps an index that promises
      // more than the file holds, so the remux of every readable sample is
      // shorter than that index. Such a remux is the most of the recording
      // there is: it is kept, the source too.
      auto source = check_mp4_boxes(f);
      if (source) {
        give_up(fmt::format("{}：修复片时间轴改变，未采用；{}", f_text, changed->message));
        return;
      }
      keep_both(fmt::format("原 MP4 结构不完整：{}；修复片保留了可读出的全部内容（{}），"
                            "原片与修复片均已保留",
                            source.error().message, changed->message),
                true);
      return;
    }
    if (std::holds_alternative<finish::TimelineUndecided>(verdict)) run.timeline_doubt = true;
  }

  if (!beside) {
    keep_both(
        fmt::format("录像所在磁盘空间不足，整理后的文件保存在 {}，原片保留", path_text(*folder)),
        !planned);
    return;
  }
  base::Status checked = safety_checks(ctx, f, temp, mp4);
  if (checked) {
    auto replaced = finish::replace_in_place(temp, f);
    if (replaced) {
      run.files.push_back(f_text);
      if (planned) {
        log(ctx, "info", "mp4_finalized", "已整理为标准 MP4", f_text);
      } else {
        run.repaired = true;
        note_lost_length(run, f_text, declared, f);
        log(ctx, "info", "repair_complete", "已校验修复文件并原位替换，录像只保留一份", f_text);
      }
      return;
    }
    checked = base::fail(fmt::format("无法原位替换录像: {}", replaced.error().message));
  }
  keep_both(checked.error().message, true);
}

}  // namespace plumacast::finish
