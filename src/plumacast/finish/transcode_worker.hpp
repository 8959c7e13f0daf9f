#pragma once
// One job of the transcode queue: wait for a conversion slot, convert the
// source into a dot-temp beside the output, verify it, give it the output's
// name without ever replacing a file, and, when asked, delete the source once
// a second set of checks shows the output can stand in for it. A source that
// already is what was asked for ends "已是 MP4" or "已是兼容格式" without a
// copy. Every road ends the job settled (see model::transcode_settled) and
// leaves no temp behind; the source is only ever removed on the last step.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>

#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/integrity.hpp"

namespace plumacast::finish {

// What admission hands a new worker.
struct TranscodeWork {
  std::string job_id;
  std::filesystem::path source;
  std::filesystem::path output;
  std::string mode;  // "h264" or "remux"
  bool delete_source = false;
};

struct TranscodeLimits {
  std::chrono::seconds convert{86400};
  std::chrono::seconds probe{15};
  std::chrono::seconds timeline{600};
  IntegrityTimeouts integrity{};
  // Deletes the source; the system's error when it cannot. Tests put a
  // failing one here (permission bits do not stop root).
  std::function<std::error_code(const std::filesystem::path&)> remove_source;
};

// Changes the status, error and output size of the first job with this id;
// an unknown id changes nothing.
void update_transcode_job(core::CoreState& core, const std::string& id, const std::string& status,
                          const std::string& error, std::uint64_t output_size);

// Asks a job waiting for its slot or converting to end "已取消": its ffmpeg
// is killed and its temp removed; the source is never touched. A job being
// verified or already ended is refused with a sentence.
base::Status cancel_transcode(core::CoreState& core, const std::string& job_id);

// Runs the job on the calling thread. A stop request (the program's forced
// end) kills the running ffmpeg and fails the job like any other failure.
void transcode_worker(const std::shared_ptr<core::CoreState>& core, const TranscodeWork& work,
                      std::stop_token stop = {}, const TranscodeLimits& limits = {});

// Starts the worker of one job as a background task; nobody waits for it.
void start_transcode_worker(std::shared_ptr<core::CoreState> core, TranscodeWork work);

}  // namespace plumacast::finish
