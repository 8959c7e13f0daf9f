#pragma once
// The working state of one finishing run of a recording, shared by the
// driver and its steps (repair, compatibility copy). The run owns it and
// drops it at its end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/os/blocking_pool.hpp"

namespace plumacast::finish {

// The time-outs of the long jobs of the steps.
struct FinishTimeouts {
  std::chrono::seconds repair{1800};
  std::chrono::seconds convert{1800};
  std::chrono::seconds timeline{600};
  IntegrityTimeouts integrity{};
};

// What the steps need besides the state: where the store and the
// conversion permit live, the ffmpeg to run, the recording's row, a pool for
// the timeline reads and the stop of the run (a stop kills the running job).
struct FinishContext {
  core::CoreState& core;
  std::string ffmpeg;
  std::string recording_id;
  os::BlockingPool& pool;
  std::stop_token stop{};
  FinishTimeouts timeouts{};
};

struct FinishRun {
  std::vector<std::string> files;
  std::vector<std::string> notes;
  std::vector<std::string> compat_notes;
  // Notes that do not make the files damaged: a readable file kept as it
  // is because no disk had room for its remux; the seconds a repaired copy
  // holds less than its damaged source's index declared.
  std::vector<std::string> kept_notes;
  bool repaired = false;
  // A readable file was kept as it is because no disk had room for its remux.
  bool space_skipped = false;
  bool compat_failed = false;
  bool timeline_doubt = false;
  std::uint32_t missing_connections = 0;
};

}  // namespace plumacast::finish
