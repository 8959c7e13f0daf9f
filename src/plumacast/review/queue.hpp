#pragma once
// The transcript queue as the commands and the runner see it: compute
// options and their storage, the thread rule, the configuration shown to
// the user, the search terms, cancelling, starting a job, the queue worker
// and the runner of one job.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/review_options.hpp"
#include "plumacast/review/gpu/manifest.hpp"

namespace plumacast::review {

base::Status validate_performance(const model::Options& options);
// The stored options, or the default {"auto", true} for anything unusable.
// The caller holds the store mutex.
model::Options load_options(store::Store& store);

// min(base, processors − 1) with base 8 "fast", 4 "balanced", 2
// "recording" or while a recording is active, 6 otherwise; at least 1.
std::int32_t thread_count(std::string_view performance, bool recording_active);

struct ReviewConfig {
  bool configured = false;
  // Why not, and what the user can do about it (empty when configured).
  std::string reason;
  std::string remedy;
  // The worker runs on the build's generated model: its text means nothing.
  bool test_model = false;
  model::Options options;
  std::int32_t threads = 1;
  bool gpu_installed = false;
  // The build's manifest offers a GPU set at all.
  bool gpu_offered = false;
};
// The caller holds the store mutex; the GPU set's presence is looked up
// before, as it takes file metadata.
ReviewConfig build_config(store::Store& store, bool gpu_installed);

// The keyword as typed, in Simplified and in Traditional Chinese (three
// copies of an ASCII keyword).
base::Result<std::array<std::string, 3>> search_variants(std::string_view keyword);

// The cancel_review command.
base::Status cancel_job(core::CoreState& core, std::string_view job_id);

// Size and last-write time; "录制文件不存在或不可读", "请选择录制文件".
base::Result<core::FileFingerprint> file_fingerprint(const std::filesystem::path& path);
// The same of metadata already read.
core::FileFingerprint fingerprint_of(const struct stat& st);

// The length in seconds from ffmpeg's "Duration:" line.
base::Result<double> probe_duration_seconds(const std::filesystem::path& ffmpeg,
                                            const std::filesystem::path& file);

// The start_review command: the job id.
base::Result<std::string> start_review(const std::shared_ptr<core::CoreState>& core,
                                       std::string_view recording_id, std::string_view path);

// Runs the waiting jobs one after another until the list is empty.
void queue_worker(std::shared_ptr<core::CoreState> core);

// One job from start to end; the final status is the queue worker's. The
// GPU set is offered when `manifest`'s libraries are in the package folder.
base::Status run_job(core::CoreState& core, const core::QueuedReviewJob& job,
                     const review::gpu::Manifest& manifest = review::gpu::builtin());

// Test seam: replaces run_job in the queue worker (none restores it).
void set_runner_for_tests(
    std::function<base::Status(core::CoreState&, const core::QueuedReviewJob&)> runner);

}  // namespace plumacast::review
