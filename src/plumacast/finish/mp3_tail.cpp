/*
 * Folds the last segment of a recording into the one before it and updates the store and the
 * caller's list to match. The order protects the audio: the new file is built and checked first,
 * then committed to the store, and only then are the sources deleted. An error return after the
 * merge drops its result, which deletes the new file. The store lock is taken in separate short
 * scopes, so it is not held during the copy.
 */
#include "plumacast/finish/mp3_tail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "plumacast/base/text.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/mp3_segments.hpp"
#include "plumacast/os/disk_space.hpp"
#include "plumacast/os/folder_sync.hpp"
#include "plumacast/recorder/output_files.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/mp3_merge.hpp"
#include "plumacast/store/recording_parts.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

// Clamps at the maximum: adding 10 to the maximum less 5 would otherwise wrap to 4 and make a huge
// need look tiny.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// NaN, zero and negative values give 0, and 2 gives 2147483648. A product of 2^64 or more is
// clamped, because converting it to the integer type would be undefined.
std::uint64_t reserve_bytes(double gb) {
  if (!(gb > 0)) return 0;
  const double bytes = gb * 1024.0 * 1024.0 * 1024.0;
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

base::Status merge_mp3_tail_step(const std::shared_ptr<core::CoreState>& core,
                                 const std::string& ffmpeg, const std::string& recording_id,
                                 const std::string& entry, std::vector<fs::path>& segments) {
  if (segments.size() < 2) return {};
  const fs::path previous = segments[segments.size() - 2];
  const fs::path tail = segments.back();
  double gb = 0;
  {
    auto lock = core->store.lock();
    auto settings = store::load_settings(*lock);
    if (!settings) return base::fail(settings.error());
    gb = settings->min_free_space_gb;
  }
  const std::uint64_t required = saturating_add(
      saturating_add(recorder::recording_size(previous), recorder::recording_size(tail)),
      reserve_bytes(gb));
  const fs::path folder = previous.parent_path();
  if (folder.empty()) return base::fail("音频目录无效");
  // Unknown free space counts as 0, which refuses the merge unless nothing is required.
  const std::uint64_t free = os::disk_free_bytes(folder).value_or(0);
  if (free < required) return base::fail("空间不足以安全收尾音频尾段，原始片段已保留");

  auto merged = finish::merge_tail(ffmpeg, previous, tail);
  if (!merged) return base::fail(merged.error());

  std::vector<std::string> texts;
  for (const auto& s : segments) texts.push_back(base::text::lossy_utf8(s.string()));
  {
    auto lock = core->store.lock();
    auto committed = store::commit_mp3_tail_merge(*lock, recording_id, entry, texts,
                                                  base::text::lossy_utf8(merged->path().string()));
    if (!committed) return base::fail(committed.error());
  }
  // The folder is synced before the deletions as well as after, so the new name is pushed out
  // before the old ones go.
  os::sync_folder(folder);
  auto removed = finish::remove_merged_sources(*merged);
  os::sync_folder(folder);
  segments.pop_back();
  segments.pop_back();
  segments.push_back(removed.merged);
  {
    // The merge is already committed here, so the results of the calls below are ignored and do
    // not turn it into a failure.
    auto lock = core->store.lock();
    (void)store::locate_product_events(*lock, recording_id, std::nullopt);
    (void)store::append_event_log(*lock, "info", "mp3_tail_merged", "", "",
                                  "极短音频尾段已完整并入前一段",
                                  "只拼接同一进程的连续MP3帧，合并文件解码通过后才更新文件关联");
    if (!removed.leftovers.empty()) {
      std::string details;
      for (std::size_t i = 0; i < removed.leftovers.size(); ++i)
        details += (i ? "；" : "") + removed.leftovers[i];
      (void)store::append_event_log(*lock, "warning", "mp3_tail_cleanup", "", "",
                                    "音频尾段已收尾，部分旧片段仍保留", details);
    }
  }
  return {};
}

}  // namespace plumacast::finish
