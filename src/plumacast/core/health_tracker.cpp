/*
 * Takes a consistent copy of a file's record under its lock and restarts stall tracking from such
 * a copy.
 */
#include "plumacast/core/health_tracker.hpp"

#include <mutex>

namespace plumacast::core {

FileObservation observe_current_file(CurrentFile& file) {
  std::lock_guard lock(file.mutex);
  return {file.path, file.size, file.exists};
}

void health_tracker_watch_file(RecordingHealth& h, const FileObservation& file, std::uint64_t now) {
  h.file_key = file.key;
  h.last_size = file.size;
  h.size_known = file.size_known;
  // Growth is dated to now although none was seen, so time before the switch doesn't count towards
  // a stall.
  h.started_at = h.last_growth_at = now;
  h.next_attempt_at = 0;
  h.resolve_failures = h.offline_results = 0;
  h.no_growth_checks = 0;
  h.suspected_reported = h.confirmed_reported = false;
  h.state = h.recovering ? 4 : 0;
}

}  // namespace plumacast::core
