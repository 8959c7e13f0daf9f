/*
 * Turns file paths into transcode jobs and opens their results. The picker and the folder scan
 * only return paths; jobs are made by `enqueue_transcodes`, which `transcode_recording` also goes
 * through. Jobs are listed in the core under the mutex of `transcode_jobs`, and work is handed to
 * a worker only after its job is in that list and the mutex is released. Where the store is needed
 * as well, the job list is locked first.
 */
#include "plumacast/app/transcode.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "plumacast/app/files.hpp"
#include "plumacast/base/ids.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/finish/post_commands.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::app {
namespace {

namespace fs = std::filesystem;

// Paths after the first 500 of a request are left out without an error.
constexpr std::size_t kMaxRequestPaths = 500;
constexpr std::size_t kMaxScanFiles = 500;
// The chosen folder is level 1, so files are found up to seven folders below it.
constexpr int kMaxScanLevel = 8;
constexpr std::array<std::string_view, 5> kQueueExtensions{"ts", "flv", "mkv", "mp4", "mov"};
// Narrower than the queue's list: mp4 and mov files can be queued by path, but a scan passes over
// them.
constexpr std::array<std::string_view, 3> kScanExtensions{"ts", "flv", "mkv"};

// Only A to Z change. In UTF-8 the bytes of other characters are all above the ASCII range, so
// Chinese names come through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The part of the name after its last dot; a name whose only dot leads has
// none.
template <std::size_t N>
bool has_extension_of(const fs::path& p, const std::array<std::string_view, N>& allowed) {
  // The extension still has its dot here, so a size of 1 means a name that ends in a dot.
  // "live.TS" gives ".TS", then "ts".
  std::string ext = p.extension().string();
  if (ext.size() <= 1) return false;
  ext.erase(0, 1);
  if (!os::is_valid_utf8(ext)) return false;
  ext = ascii_lower(ext);
  return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

bool unfinished(const model::TranscodeJob& job) {
  return !model::transcode_settled(job.status);
}

// Null when the application handle offers no dialogs; the pointer form of the cast returns that
// instead of throwing.
TranscodeDialogs* dialogs_of(core::AppHandle& app) {
  return dynamic_cast<TranscodeDialogs*>(&app);
}

// All levels append to the same `kept`, so the limit of 500 holds for the whole tree. A folder
// that cannot be opened is skipped, and an error part-way through one keeps what was already
// found.
void walk(const fs::path& dir, int level, std::vector<std::string>& kept) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end && kept.size() < kMaxScanFiles;) {
    std::error_code entry_ec;
    // The link itself is examined, not its target, so links are neither entered nor kept and a
    // link back to a parent cannot cause a loop.
    const auto status = it->symlink_status(entry_ec);
    if (!entry_ec) {
      if (fs::is_directory(status) && level < kMaxScanLevel) {
        walk(it->path(), level + 1, kept);
      } else if (fs::is_regular_file(status) && has_extension_of(it->path(), kScanExtensions)) {
        kept.push_back(os::lossy_utf8(it->path().string()));
      }
    }
    it.increment(ec);
    if (ec) return;
  }
}

}  // namespace

// Paths that are no regular file, have another extension or are already waiting are skipped, but
// one unsettled recording refuses the whole request. The returned ids follow the order of the
// accepted paths.
base::Result<std::vector<std::string>> enqueue_transcodes(
    const std::shared_ptr<core::CoreState>& core, const std::vector<std::string>& paths,
    const std::string& mode, bool delete_source, const TranscodeStarter& start) {
  if (core->exiting) return base::fail("正在安全退出，不能添加转码任务");
  const std::string chosen_mode = mode == "h264" ? "h264" : "remux";

  std::vector<model::TranscodeJob> created;
  std::vector<finish::TranscodeWork> work;
  {
    // Held for the whole request; the recording-state test takes the store
    // inside it (job list first, then store).
    std::lock_guard lock(core->transcode_jobs.mutex);
    const auto& jobs = core->transcode_jobs.value;
    // Looks at every listed job, settled ones included, and at those made in this request. Case is
    // ignored here, unlike for sources, so A.ts and a.ts do not get outputs that differ only in
    // case.
    auto output_taken = [&](const fs::path& candidate) {
      const std::string text = os::lossy_utf8(candidate.string());
      auto same = [&](const model::TranscodeJob& j) {
        return same_ignoring_ascii_case(j.output_path, text);
      };
      return std::any_of(jobs.begin(), jobs.end(), same) ||
             std::any_of(created.begin(), created.end(), same);
    };

    const std::size_t count = std::min(paths.size(), kMaxRequestPaths);
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path given(std::string(os::trim_white_space(paths[i])));
      std::error_code ec;
      if (!fs::is_regular_file(given, ec)) continue;
      if (!has_extension_of(given, kQueueExtensions)) continue;
      fs::path source = fs::canonical(given, ec);
      if (ec) source = given;
      if (auto settled = ensure_recording_settled(*core, source.string()); !settled)
        return base::fail(settled.error());
      // Canonical paths of a case-sensitive file system: A.ts and a.ts are
      // two files, and a link to a queued file has the queued file's path.
      const std::string source_text = os::lossy_utf8(source.string());
      auto same_source = [&](const model::TranscodeJob& j) { return j.input_path == source_text; };
      if (std::any_of(created.begin(), created.end(), same_source)) continue;
      // Only an unfinished job blocks its source; a file whose job has settled can be queued
      // again.
      if (std::any_of(jobs.begin(), jobs.end(),
                      [&](const auto& j) { return unfinished(j) && same_source(j); }))
        continue;

      fs::path output = finish::h264_output_path(source, chosen_mode);
      // Numbering starts at 2 and rises until no job has the name: if the plain name and number 2
      // are taken, the output gets number 3.
      for (unsigned n = 2; output_taken(output); ++n)
        output = finish::numbered_output_path(source, chosen_mode, n);

      model::TranscodeJob job;
      job.id = base::ids::new_uuid_v4();
      job.input_path = source_text;
      job.output_path = os::lossy_utf8(output.string());
      job.mode = chosen_mode;
      job.status = "排队中";
      job.delete_source = delete_source;
      job.created_at = base::timefmt::now_rfc3339();
      // The work keeps the real paths, while the job holds text in which bytes that are not UTF-8
      // may have been replaced; a file with such a name can still be opened from the work.
      work.push_back({job.id, source, output, chosen_mode, delete_source});
      created.push_back(std::move(job));
    }
    // Appended only now: a refusal of a later file leaves the list as it was.
    core->transcode_jobs.value.insert(core->transcode_jobs.value.end(), created.begin(),
                                      created.end());
  }
  if (created.empty()) return base::fail("没有找到可转码的 TS、FLV、MKV、MP4 或 MOV 文件");

  std::vector<std::string> ids;
  for (auto& item : work) {
    // Taken before the item is moved away, after which its `job_id` could no longer be relied on.
    ids.push_back(item.job_id);
    if (start) {
      start(std::move(item));
    } else {
      finish::start_transcode_worker(core, std::move(item));
    }
  }
  return ids;
}

base::Result<std::string> transcode_recording(const std::shared_ptr<core::CoreState>& core,
                                              const std::string& recording_id,
                                              const std::string& mode,
                                              const TranscodeStarter& start) {
  model::Recording recording;
  {
    // Released before the job is queued: `enqueue_transcodes` locks the job list and then the
    // store, so holding the store across that call would reverse the order and could deadlock.
    auto lock = core->store.lock();
    auto row = store::get_recording(*lock, recording_id);
    if (!row) {
      if (store::is_no_row(row.error())) return base::fail("录制记录不存在");
      return base::fail(row.error().message);
    }
    recording = std::move(*row);
  }
  // Only the first part of a recording in parts is queued.
  const std::string source = recording.parts.empty() ? recording.file_path : recording.parts[0];
  std::error_code ec;
  if (!fs::is_regular_file(source, ec))
    return base::fail("找不到源文件，分段录制请在文件夹中手动选择具体分段");
  auto ids = enqueue_transcodes(core, {source}, mode, false, start);
  if (!ids) return base::fail(ids.error());
  // Never empty, because a request that creates no job returns an error. That includes a file
  // whose earlier job is still unfinished.
  return ids->front();
}

base::Status open_transcode(core::CoreState& core, const std::string& job_id) {
  // A copy, so the job list is not locked while the file is checked and the desktop opens it.
  std::optional<model::TranscodeJob> job;
  {
    std::lock_guard lock(core.transcode_jobs.mutex);
    for (const auto& j : core.transcode_jobs.value) {
      if (j.id == job_id) {
        job = j;
        break;
      }
    }
  }
  if (!job) return base::fail("转码任务不存在");
  if (job->status != "完成") return base::fail("转码尚未完成");
  std::error_code ec;
  if (!fs::is_regular_file(job->output_path, ec)) return base::fail("转码文件不存在");
  if (auto st = core.app->open_with_default_handler(job->output_path); !st)
    return base::fail(core::open_failure("无法打开文件：" + job->output_path, st.error()));
  return {};
}

base::Result<std::vector<std::string>> choose_transcode_files(core::AppHandle& app) {
  auto* dialogs = dialogs_of(app);
  if (dialogs == nullptr) return base::fail("当前运行环境没有界面窗口。");
  // The filter is built from the list the queue checks against, so the two cannot drift apart.
  return dialogs->open_files_dialog(
      "选择需要转码的视频", "视频文件",
      std::vector<std::string>(kQueueExtensions.begin(), kQueueExtensions.end()));
}

std::vector<std::string> scan_video_files(const fs::path& folder) {
  std::vector<std::string> kept;
  walk(folder, 1, kept);
  // Sorted after the limit is applied: in a tree with more than 500 matches, directory order
  // decides which are kept.
  std::sort(kept.begin(), kept.end());
  return kept;
}

base::Result<std::vector<std::string>> scan_transcode_directory(core::AppHandle& app) {
  auto* dialogs = dialogs_of(app);
  if (dialogs == nullptr) return base::fail("当前运行环境没有界面窗口。");
  auto folder = dialogs->pick_folder_dialog("选择要扫描的文件夹");
  if (!folder) return base::fail(folder.error());
  // No folder chosen is an empty result, not an error.
  if (!*folder) return std::vector<std::string>();
  return scan_video_files(**folder);
}

}  // namespace plumacast::app
