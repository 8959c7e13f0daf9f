#pragma once
// The start of a recording's stall tracker over one watched file, shared by
// the health monitor (a new part's file) and the stall-recovery switch of
// the settings (a fresh rule judges every running file from now on).

#include <cstdint>
#include <string>

#include "plumacast/core/core_state.hpp"

namespace plumacast::core {

// What the current-file record says at one look.
struct FileObservation {
  std::string key;
  std::uint64_t size = 0;
  bool size_known = false;
};

// The current-file record's key, size and size-known flag, read under its lock.
FileObservation observe_current_file(CurrentFile& file);

// Starts the tracker over for `file` at `now` (seconds since the core):
// a fresh grace period (recovering when an automatic restart is under
// way), no counts and no reports yet. The restart history stays.
void health_tracker_watch_file(RecordingHealth& h, const FileObservation& file, std::uint64_t now);

}  // namespace plumacast::core
