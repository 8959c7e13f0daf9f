#pragma once
// The transcript part of the core: the job queue with its running slot, the
// runtime status of the current job, the permits of the transcript commands
// and the player session. The transcript feature (review/) owns what is done
// with it; it lives here because the core holds it and the shutdown asks it
// whether the transcripts are idle.
//
// Lock order: queue before running slot, queue before the store; the
// runtime-status lock and the listener lock are taken alone; the player
// session lock comes before the binding lock. No lock is held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/review_options.hpp"
#include "plumacast/os/semaphore.hpp"

namespace plumacast::core {

// Size and last-write time of a recording file: a file that still changes
// is not the file that was measured.
struct FileFingerprint {
  std::uint64_t size_bytes = 0;
  unsigned __int128 modified_ms = 0;

  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// The speech worker program and the model file it is started with.
struct WorkerLocation {
  std::filesystem::path exe;
  std::filesystem::path model;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One waiting job: everything its runner needs, fixed when it was queued.
struct QueuedReviewJob {
  std::string job_id;
  std::string recording_id;
  std::string room_id;
  std::string room_name;
  std::string file_path;
  FileFingerprint fingerprint;
  std::uint64_t total_ms = 0;
  std::filesystem::path ffmpeg;
  WorkerLocation worker;
  model::Options options;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

// Waiting plus running never exceed this.
inline constexpr std::size_t kQueueCapacity = 11;

struct ReviewQueue {
  std::deque<QueuedReviewJob> waiting;
  std::optional<std::string> running_job_id;
  bool worker_active = false;
};

struct RunningSlot {
  std::string job_id;
  CancelFlag cancel;
};

struct RuntimeStatus {
  std::chrono::steady_clock::time_point started;
  std::optional<std::uint64_t> frozen_elapsed_ms;  // set once the job has ended
  std::string job_id;
  std::string backend;
  std::uint64_t processed_ms = 0;
  std::uint64_t total_ms = 0;
  std::int32_t threads = 0;
  bool fallback = false;
};

// What review_runtime answers.
struct ReviewRuntimeStatus {
  std::string job_id;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t processed_ms = 0;
  std::uint64_t total_ms = 0;
  std::string backend;
  std::int32_t threads = 0;
  bool fallback = false;
};

// The session alone does not guard the media: any local user or web page
// reaches the loopback port, and a page without `crypto` sends an all-zero
// session. The token is new at every binding. The file is the recording's
// path with its links resolved when it was bound, and the fingerprint what
// it measured then: the scheme serves that file and nothing it became. Size
// and time alone do not tell a copy moved into its place, so the binding
// also keeps which file it was (device and inode).
struct PlayerBinding {
  std::string job_id;
  std::string session;
  std::string token;
  std::filesystem::path file;
  FileFingerprint fingerprint;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The loopback listener that serves the bound recording (review/).

struct ReviewState {
  os::Semaphore start_permit{1};
  os::Semaphore media_read_permits{4};
  os::Semaphore export_permit{1};

  std::mutex queue_mutex;
  ReviewQueue queue;

  std::mutex running_mutex;
  std::optional<RunningSlot> running;

  std::mutex session_mutex;
  std::string player_session;
  std::mutex binding_mutex;
  std::optional<PlayerBinding> binding;

  // Started at the first selection and kept until the state is dropped.
  // It is the transcript feature's loopback listener, which the core only
  // holds (and may not name); its port is kept beside it.
  std::mutex listener_mutex;
  std::shared_ptr<void> media_listener;
  std::uint16_t media_port = 0;

  std::mutex runtime_mutex;
  std::optional<RuntimeStatus> runtime;
};

// The caller holds queue_mutex. Appends the entry; true when the caller must
// start the queue worker. Fails with "任务已在队列中" or the queue-full text.
base::Result<bool> push_job(ReviewQueue& queue, QueuedReviewJob job);
// The caller holds queue_mutex.
bool queue_contains(const ReviewQueue& queue, std::string_view job_id);
// The caller holds queue_mutex: waiting plus running.
std::size_t queue_length(const ReviewQueue& queue);

// At exit: tells the running job to stop, clears the player, empties the
// waiting list and answers the ids it held, in queue order.
std::vector<std::string> shutdown_queue(ReviewState& state);
// No job waiting or running, and neither a start nor an export under way.
bool is_idle(ReviewState& state);
std::optional<ReviewRuntimeStatus> runtime_status(ReviewState& state);
// Clears the player session and binding when `session` is none or current.
void clear_media_session(ReviewState& state, const std::optional<std::string>& session);

}  // namespace plumacast::core
