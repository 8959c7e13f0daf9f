#pragma once
// Keeps one recording_parts row per file of a running ffmpeg process: the
// finished segments from the segment list and the file being written, with
// their monotonic and wall times and media spans.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/recorder/segment_list.hpp"

namespace plumacast::recorder {

// What the launching code knows of one ffmpeg process.
struct PartContext {
  std::string recording_id;
  std::filesystem::path output;  // the file, or the numbering pattern
  bool segmented = false;
  std::string spawned_at;                  // RFC 3339
  std::uint64_t spawned_monotonic_ns = 0;  // since the core's origin
  std::string reason = "initial";
  std::uint32_t process_sequence = 0;
  std::uint32_t disconnect_index = 0;
  std::uint32_t recovery_index = 0;
  std::uint64_t earlier_bytes = 0;  // files of the recording's earlier parts
};

// Carried from one pass to the next for one process.
struct RegistrationState {
  std::optional<model::RecordingPart> current_row;
  recorder::SegmentListCursor cursor;
  std::uint64_t segments_registered = 0;
  std::uint64_t last_segment_end_us = 0;
  std::uint64_t segment_bytes = 0;
  std::optional<std::string> first_write_at;  // when written media was first seen
  // Whether a product tracker of the recording ran at the last pass.
  bool products_tracked = false;
};

// The progress of the process as the registration reads it.
struct WriteProgress {
  std::optional<std::uint64_t> media_origin_ns;  // the progress lead
  std::uint64_t media_time_us = 0;
};

// One pass. On an error the state is left as it was, so the next pass reads
// the same list lines again.
base::Status register_recording_part(core::CoreState& core, const PartContext& context,
                                     const WriteProgress& progress, std::uint64_t now_ns,
                                     std::chrono::system_clock::time_point now_utc,
                                     RegistrationState& state, bool final,
                                     core::CurrentFile& current);

// The pass of the synchroniser every 2 s: also stores the sizes in the
// progress record.
base::Status register_part_periodic(core::CoreState& core, const PartContext& context,
                                    core::ProgressState& progress, RegistrationState& state,
                                    core::CurrentFile& current);

// The pass after the exit; with `complete_drain` repeated while the list
// still holds unread bytes.
base::Status register_part_final(core::CoreState& core, const PartContext& context,
                                 core::ProgressState& progress, RegistrationState& state,
                                 core::CurrentFile& current, bool complete_drain);

// Nanoseconds since the core's monotonic origin.
std::uint64_t core_monotonic_ns(const core::CoreState& core);

}  // namespace plumacast::recorder
