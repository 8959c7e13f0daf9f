#pragma once
// The whole UI state the page polls, and the entry records only the
// snapshot (and a few command replies) carry. Written only, never read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/model/event_log.hpp"
#include "plumacast/model/product_records.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/model/templates.hpp"

namespace plumacast::model {

// One entry of the transcode queue.
struct TranscodeJob {
  std::string id;
  std::string input_path;
  std::string output_path;
  std::string mode;
  std::string status;
  bool delete_source = false;
  std::uint64_t output_size_bytes = 0;
  std::string error;
  std::string created_at;
  // While converting: the media time done and the source's length (0 when
  // unknown), and when the conversion began (RFC 3339, "" before).
  std::uint64_t processed_ms = 0;
  std::uint64_t total_ms = 0;
  std::string started_at;

  friend bool operator==(const TranscodeJob&, const TranscodeJob&) = default;
};

// The words a transcode job ends with: 完成, 失败, 已取消, and 已是 MP4 /
// 已是兼容格式 for a source that needed no copy.
bool transcode_settled(std::string_view status);

// The update state of the stream-resolver helper; also the reply of the
// parser check and update commands.
struct ParserStatus {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string checked_at;
  std::string message;

  friend bool operator==(const ParserStatus&, const ParserStatus&) = default;
};

// Whether one room's watch schedule lets it record now.
struct WatchScheduleState {
  std::string room_id;
  bool allowed_now = false;
  std::string label;

  friend bool operator==(const WatchScheduleState&, const WatchScheduleState&) = default;
};

// The live-check state of one room.
struct MonitorState {
  std::string room_id;
  std::uint32_t failure_count = 0;
  std::uint64_t retry_seconds = 0;
  bool checking = false;
  bool stopped_for_this_live = false;
  std::string stopped_reason;

  friend bool operator==(const MonitorState&, const MonitorState&) = default;
};

// The whole UI state of one poll.
struct Snapshot {
  std::vector<Room> rooms;
  std::vector<Recording> recordings;
  std::vector<ActiveRecording> active;
  Settings settings;
  bool monitor_enabled = false;
  std::uint64_t available_space_bytes = 0;
  bool low_disk_space = false;
  std::string disk_space_error;
  std::vector<TranscodeJob> transcodes;
  std::vector<EventLog> event_logs;
  std::vector<RoomTemplate> templates;
  ParserStatus parser_status;
  std::vector<WatchScheduleState> watch_schedules;
  ProductFeatureStatus product_feature;
  std::string audio_room_id;
  std::vector<MonitorState> monitor_states;
  // Recordings waiting for a finishing slot ("排队校验").
  std::uint64_t finishing_queued = 0;
  // The helper programs this build does not ship (the WeChat ones on
  // Linux): the page offers nothing that needs them.
  std::vector<std::string> missing_helpers;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

void write(base::json::Writer& w, const TranscodeJob& t);
void write(base::json::Writer& w, const ParserStatus& p);
void write(base::json::Writer& w, const WatchScheduleState& s);
void write(base::json::Writer& w, const MonitorState& m);
void write(base::json::Writer& w, const Snapshot& s);

// The reply body of get_snapshot, written in one pass into one buffer.
std::string snapshot_to_json(Snapshot s);

}  // namespace plumacast::model
