#pragma once
// A stored recording, its files, and the live state of a running recording.
// The store builds the first two from rows; the page reads all of them as
// JSON and never sends them back, so there are writers only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/base/json.hpp"

namespace plumacast::model {

// One row of the table recordings.
struct Recording {
  std::string id;
  std::string room_id;
  std::string room_name;
  std::string platform;
  std::string file_path;
  std::string started_at;
  std::optional<std::string> ended_at;  // absent while the recording is open
  std::string status;
  std::uint64_t size_bytes = 0;
  std::string error;
  std::uint32_t disconnect_count = 0;
  std::string integrity_status;
  std::vector<std::string> parts;

  friend bool operator==(const Recording&, const Recording&) = default;
};

// One file of a recording: one row of the table recording_parts. Monotonic
// readings are nanoseconds of the monotonic clock; the span a part covers
// runs from started_monotonic_ns to ended_monotonic_ns, open while the end is
// absent.
struct RecordingPart {
  std::string id;
  std::string recording_id;
  std::uint32_t sequence = 0;
  std::uint32_t process_sequence = 0;
  std::string file_path;
  std::string process_spawned_at;
  std::uint64_t process_spawned_monotonic_ns = 0;
  std::optional<std::string> first_write_at;
  std::optional<std::uint64_t> media_origin_monotonic_ns;
  std::optional<std::uint64_t> media_start_us;
  std::string started_at;
  std::uint64_t started_monotonic_ns = 0;
  std::optional<std::string> ended_at;
  std::optional<std::uint64_t> ended_monotonic_ns;
  std::optional<std::uint64_t> media_duration_ms;
  std::string part_reason = "initial";
  std::uint32_t disconnect_index = 0;
  std::uint32_t recovery_index = 0;
  std::string integrity_status = "待检测";
  std::string created_at;

  friend bool operator==(const RecordingPart&, const RecordingPart&) = default;
};

// The live state of one running or finishing recording.
struct ActiveRecording {
  std::string recording_id;
  std::string room_id;
  std::string room_name;
  std::string output;  // the file being written
  std::string started_at;
  std::optional<std::string> ended_at;
  std::string finishing_status;
  std::uint32_t pid = 0;
  std::uint64_t size_bytes = 0;
  bool has_written_media = false;
  std::uint64_t bitrate_bps = 0;
  std::uint32_t disconnect_count = 0;
  std::uint64_t predicted_required_bytes = 0;
  bool segment_enabled = false;
  std::uint64_t segment_seconds = 0;
  std::uint64_t max_recording_seconds = 0;
  std::uint64_t recorded_seconds = 0;
  std::uint64_t media_recorded_seconds = 0;
  std::string health_status;
  std::string health_label;
  std::uint32_t stall_recovery_count = 0;

  friend bool operator==(const ActiveRecording&, const ActiveRecording&) = default;
};

void write(base::json::Writer& w, const Recording& r);
void write(base::json::Writer& w, const ActiveRecording& r);

// The reply body of get_review_recording.
std::string recording_to_json(const Recording& r);

}  // namespace plumacast::model
