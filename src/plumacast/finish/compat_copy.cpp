/*
 * Re-encodes MP4 recordings whose codecs fail the H.264/AAC rule, then puts the verified copy in
 * the source's place or beside it. make_compat_copies walks run.files, marks the recording in the
 * store, waits for the step permit and hands the file to convert_one. That writes a temporary next
 * to the source and checks it before any rename. The temporary's path goes back through reference
 * parameters, so the caller can remove it after a failure. Success updates both the store and
 * run.files; failure leaves the entry as it was and adds a note.
 */
#include "plumacast/finish/compat_copy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/finish/post_commands.hpp"
#include "plumacast/finish/replace_in_place.hpp"
#include "plumacast/finish/step_support.hpp"
#include "plumacast/finish/timeline_compare.hpp"
#include "plumacast/os/disk_space.hpp"
#include "plumacast/recorder/media_process.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::finish {

namespace fs = std::filesystem;
using namespace finish_steps;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// H.264 profiles that need no conversion: Baseline, Main, Extended and High. Any other one, such
// as 110, fails the rule even though the codec tag says avc1.
bool kept_profile(std::uint8_t profile) {
  return profile == 66 || profile == 77 || profile == 88 || profile == 100;
}

bool is_h264(const std::optional<std::string>& code) {
  return code == "avc1" || code == "avc3";
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// NaN, zero and negative settings reserve nothing; 0.5 gives 536870912 bytes. The upper limit is
// tested before the cast, because converting a floating value that does not fit the integer type
// is undefined.
std::uint64_t reserve_bytes(double min_free_space_gb) {
  if (std::isnan(min_free_space_gb) || min_free_space_gb <= 0) return 0;
  const long double bytes = static_cast<long double>(min_free_space_gb) * kGiB;
  if (bytes >= static_cast<long double>(kMax)) return kMax;
  return static_cast<std::uint64_t>(bytes);
}

struct Snapshot {
  off_t size;
  timespec mtime;
};

base::Result<Snapshot> snapshot(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    return base::fail(fmt::format("无法读取录像信息：{}", std::strerror(errno)));
  return Snapshot{st.st_size, st.st_mtim};
}

bool same_snapshot(const Snapshot& a, const Snapshot& b) {
  return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// Moves temp to the first free "_H264" name, never over an existing file.
base::Result<fs::path> keep_compat_copy_beside(const fs::path& entry, const fs::path& temp) {
  // The chosen name can be taken before the rename happens; a false result then asks for a new
  // name. An actual rename error ends the loop at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path out = finish::h264_output_path(entry, "h264");
    auto moved = finish::rename_no_replace(temp, out);
    if (!moved) return base::fail(moved.error());
    if (*moved) return out;
  }
  return base::fail("兼容片的保存名称均已被占用");
}

// The length of a summary's file; a fragmented file's index covers only its
// first fragment, so ffmpeg is asked instead.
base::Result<double> length_of(const FinishContext& ctx, const fs::path& p,
                               const Mp4BoxSummary& s) {
  if (!s.fragmented) return s.duration_secs;
  return probe_duration(ctx.ffmpeg, p, ctx.timeouts.integrity.probe, ctx.stop);
}

// One converted entry: its output path, or the failure that keeps it.
base::Result<fs::path> convert_one(const FinishContext& ctx, const fs::path& entry,
                                   double reserve_gb, bool settings_read, bool& temp_made,
                                   fs::path& temp) {
  auto s1 = check_mp4_boxes(entry);
  if (!s1) return base::fail(s1.error());
  // Taken before ffmpeg reads the source, so that a write during the conversion shows up in the
  // comparison at the end.
  auto m1 = snapshot(entry);
  if (!m1) return base::fail(m1.error());
  const fs::path folder = entry.parent_path();
  if (folder.empty()) return base::fail("无法确定兼容转换目录");
  const std::uint64_t size = recorder::recording_size(entry);
  // Unknown free space counts as 0 and refuses the conversion; unread settings reserve 1 GiB. For
  // a 1 GiB source that means 2252341248 + 1073741824 = 3326083072 bytes. The 0 passed to
  // compat_space_needed keeps the reserve from being added twice.
  const std::uint64_t free = os::disk_free_bytes(folder).value_or(0);
  const std::uint64_t reserve = settings_read ? reserve_bytes(reserve_gb) : kGiB;
  if (free < add_saturating(compat_space_needed(size, 0), reserve))
    return base::fail("磁盘空间不足以安全生成兼容副本");

  temp = finish::compat_temp_path(entry);
  // Set before ffmpeg starts, since a failed or stopped job can leave a partial file that the
  // caller has to remove.
  temp_made = true;
  auto job =
      recorder::run_ffmpeg_job(background_job(ctx, finish::transcode_args(entry, temp, "h264")),
                               ctx.timeouts.convert, ctx.stop);
  if (!job) return base::fail(fmt::format("兼容转换失败或超时: {}", job.error().message));
  if (!job->status.success())
    return base::fail(summarize_output_lines(job->stderr_bytes, "兼容转换失败"));

  if (auto ok = check_integrity(ctx.ffmpeg, temp, ctx.timeouts.integrity, ctx.stop); !ok)
    return base::fail(ok.error());
  auto s2 = check_mp4_boxes(temp);
  if (!s2) return base::fail(s2.error());
  auto before = length_of(ctx, entry, *s1);
  if (!before) return base::fail(before.error());
  if (auto ok = durations_match(*before, s2->duration_secs); !ok) return base::fail(ok.error());
  if (auto ok = compare_timelines(ctx.pool, entry, temp, ctx.stop, ctx.timeouts.timeline); !ok)
    return base::fail(ok.error());
  if (!compat_output_accepted(*s2)) return base::fail("兼容副本不是 H264 编码");

  // Replacing is tried only if the source kept its size and modification time and the copy has a
  // video track and an audio track exactly when the source does. A failed second stat counts as
  // changed. Otherwise, or when the replacement itself fails, the copy is kept under its own name.
  auto m2 = snapshot(entry);
  const bool unchanged = m2 && same_snapshot(*m1, *m2);
  const bool same_kinds = s1->video_codec.has_value() == s2->video_codec.has_value() &&
                          s1->audio_codec.has_value() == s2->audio_codec.has_value();
  if (unchanged && same_kinds && finish::replace_in_place(temp, entry)) return entry;

  auto kept = keep_compat_copy_beside(entry, temp);
  if (!kept)
    return base::fail(fmt::format("兼容片已校验，但无法安全落盘: {}", kept.error().message));
  return *kept;
}

}  // namespace

bool needs_compat_conversion(const Mp4BoxSummary& s) {
  if (s.video_codec && !is_h264(s.video_codec)) return true;
  if (s.audio_codec && *s.audio_codec != "mp4a") return true;
  return s.has_avc_config && !kept_profile(s.avc_profile);
}

// Exact negation of needs_compat_conversion, so an accepted copy is not picked for conversion
// again.
bool compat_output_accepted(const Mp4BoxSummary& s) {
  if (s.video_codec && !is_h264(s.video_codec)) return false;
  if (s.audio_codec && *s.audio_codec != "mp4a") return false;
  return !s.has_avc_config || kept_profile(s.avc_profile);
}

std::uint64_t compat_space_needed(std::uint64_t source_size, double min_free_space_gb) {
  // From 2^63 on, doubling would wrap to a small number. A source of 524288000 bytes needs
  // 1048576000 + 104857600 = 1153433600 before the reserve.
  if (source_size >= (std::uint64_t{1} << 63)) return kMax;
  std::uint64_t need = add_saturating(source_size * 2, 104857600);
  return add_saturating(need, reserve_bytes(min_free_space_gb));
}

void make_compat_copies(const FinishContext& ctx, FinishRun& run) {
  for (auto& file : run.files) {
    const fs::path entry(file);
    if (!has_mp4_extension(entry)) continue;
    auto s1 = check_mp4_boxes(entry);
    if (!s1 || !needs_compat_conversion(*s1)) continue;

    log(ctx, "info", "mp4_compatibility", "原始编码可能不被部分电脑支持，正在转换为 H264/AAC MP4",
        file);
    {
      // The braces release the store before the wait for the permit, which may last as long as
      // another conversion. The status is best effort: a failed update does not stop the work.
      auto lock = ctx.core.store.lock();
      if (auto st = lock->db.prepare("UPDATE recordings SET status='兼容处理中' WHERE id=?1")) {
        if (st->bind_text(1, ctx.recording_id)) (void)st->run();
      }
    }

    auto permit = ctx.core.finish_step_permit.acquire(ctx.stop);
    base::Result<fs::path> output = base::fail("兼容转换已取消");
    bool temp_made = false;
    fs::path temp;
    if (permit) {
      std::optional<double> reserve_gb;
      {
        auto lock = ctx.core.store.lock();
        if (auto settings = store::load_settings(*lock)) reserve_gb = settings->min_free_space_gb;
      }
      output =
          convert_one(ctx, entry, reserve_gb.value_or(0), reserve_gb.has_value(), temp_made, temp);
    }

    if (output) {
      const bool in_place = same_path(*output, entry);
      log(ctx, "info", "mp4_compatibility_complete",
          in_place ? "兼容转换已复检并原位替换，录像只保留一份"
                   : "无法确认安全原位替换，原录像与兼容片均已保留",
          path_text(*output));
      rename_in_store(ctx, entry, *output);
      file = path_text(*output);
    } else {
      run.compat_failed = true;
      run.compat_notes.push_back(
          fmt::format("{}：兼容转换未完成，原录像保留；{}。可在文件页点击兼容转换", file,
                      output.error().message));
      if (temp_made) remove_quietly(temp);
    }
    // The permit goes back here, before the next entry waits for it.
  }
}

}  // namespace plumacast::finish
