/*
 * Settles how transcript jobs are to run, cancels them and measures their source files. Stored
 * options pass validate_performance in load_options, and build_config turns them into a thread
 * count and a state to show, with a reason and remedy when no worker is located. cancel_job works
 * on the queue shared in ReviewState, under its mutexes. The fingerprint functions reduce a file
 * to size and time, which the player's binding compares later.
 */
#include "plumacast/review/queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "plumacast/base/text.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/cpu_features.hpp"
#include "plumacast/review/audio.hpp"
#include "plumacast/review/convert.hpp"
#include "plumacast/review/local.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

namespace {
constexpr std::string_view kOptionsKey = "review_compute_options";
}  // namespace

base::Status validate_performance(const model::Options& options) {
  const auto& p = options.performance;
  if (p != "recording" && p != "balanced" && p != "auto" && p != "fast")
    return base::fail("识别模式无效");
  return {};
}

// A store error, a missing key, bad JSON and an unknown mode all end in the same default, so the
// caller cannot tell them apart.
model::Options load_options(store::Store& store) {
  auto text = store::get_app_state(store, kOptionsKey);
  if (!text || !*text) return {};
  auto value = base::json::parse(**text);
  if (!value || !value->is_object()) return {};
  auto options = model::options_from_json(*value);
  if (!options || !validate_performance(*options)) return {};
  return *options;
}

std::int32_t thread_count(std::string_view performance, bool recording_active) {
  std::int32_t base = 6;
  // An active recording outranks the chosen mode, so even "fast" drops to 2.
  if (recording_active || performance == "recording") {
    base = 2;
  } else if (performance == "fast") {
    base = 8;
  } else if (performance == "balanced") {
    base = 4;
  }
  // Stays 1 when the processor count is unknown or 1. Otherwise one processor is left out: "fast"
  // on 4 processors gives min(8, 3) = 3.
  std::int32_t limit = 1;
  if (auto n = os::available_processors(); n && *n > 1) {
    limit = static_cast<std::int32_t>(std::min<std::size_t>(*n - 1, 1024));
  }
  return std::max(1, std::min(base, limit));
}

ReviewConfig build_config(store::Store& store, bool gpu_installed) {
  ReviewConfig config;
  config.options = load_options(store);
  auto located = locate_worker();
  config.configured = located.has_value();
  if (located) {
    config.test_model = pinned_to_test_model();
  } else if (located.error().message == kNoModel) {
    // The message text itself selects the remedy, so locate_worker's error must equal kNoModel
    // exactly or the reinstall advice is given.
    config.reason = kNoModel;
    config.remedy = kNoModelRemedy;
  } else {
    config.reason = located.error().message;
    config.remedy = "请重新安装完整版";
  }
  config.threads = thread_count(config.options.performance, false);
  config.gpu_installed = gpu_installed;
  return config;
}

base::Result<std::array<std::string, 3>> search_variants(std::string_view keyword) {
  if (base::text::char_count(keyword) > 80) return base::fail("搜索内容最多80字");
  const std::string k(keyword);
  if (is_ascii(keyword)) return std::array<std::string, 3>{k, k, k};
  auto simplified = to_simplified(keyword);
  if (!simplified) return base::fail(std::move(simplified.error()));
  auto traditional = to_traditional(keyword);
  if (!traditional) return base::fail(std::move(traditional.error()));
  return std::array<std::string, 3>{k, std::move(*simplified), std::move(*traditional)};
}

base::Status cancel_job(core::CoreState& core, std::string_view job_id) {
  core::ReviewState& state = core.review;
  std::lock_guard queue_lock(state.queue_mutex);
  {
    std::lock_guard running_lock(state.running_mutex);
    if (state.running && state.running->job_id == job_id) {
      // Only raises the flag: the job may still be running on return, and no status is written
      // here.
      state.running->cancel->store(true);
      return {};
    }
  }
  if (!core::queue_contains(state.queue, job_id)) return base::fail("该逐字稿任务已结束");
  {
    auto db = core.store.lock();
    // Stored before the job leaves the list: if the write fails, the job keeps waiting and the
    // caller gets the error.
    if (auto st = store::set_job_status(*db, job_id, "cancelled", "已取消等待中的逐字稿"); !st) {
      return st;
    }
  }
  auto& waiting = state.queue.waiting;
  auto it = std::ranges::find_if(
      waiting, [&](const core::QueuedReviewJob& j) { return j.job_id == job_id; });
  if (it != waiting.end()) waiting.erase(it);
  return {};
}

base::Result<core::FileFingerprint> file_fingerprint(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail("录制文件不存在或不可读");
  struct stat link {};
  // stat follows links, so lstat is needed to notice that the path itself is one. Links in parent
  // folders pass.
  if (S_ISDIR(st.st_mode) || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
    return base::fail("请选择录制文件");
  }
  return fingerprint_of(st);
}

core::FileFingerprint fingerprint_of(const struct stat& st) {
  core::FileFingerprint fp;
  fp.size_bytes = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 would wrap to a huge unsigned value, so modified_ms then keeps its initial
  // value. For later times, 5 s and 250,999,999 ns give 5250.
  if (st.st_mtim.tv_sec >= 0) {
    fp.modified_ms = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<unsigned __int128>(st.st_mtim.tv_nsec / 1'000'000);
  }
  return fp;
}

base::Result<double> probe_duration_seconds(const std::filesystem::path& ffmpeg,
                                            const std::filesystem::path& file) {
  os::Command cmd(ffmpeg.string());
  cmd.arg("-hide_banner");
  // ffmpeg applies input options to the next -i, so these must precede it.
  cmd.args(review::input_whitelist_arguments());
  cmd.arg("-i").arg(file.string()).below_normal_priority();
  os::CaptureOptions options;
  options.timeout = std::chrono::seconds(30);
  auto run = os::run_capture(std::move(cmd), options);
  // The exit code is not consulted: given no output file, ffmpeg exits with an error even after
  // printing the duration to stderr.
  if (!run || run->timed_out || run->stopped) return base::fail("源文件时长检查失败或超时");
  auto seconds = finish::parse_ffmpeg_duration(run->err);
  if (!seconds) return base::fail("无法确认源文件时长");
  return *seconds;
}

}  // namespace plumacast::review
