/*
 * Writes stored and running recordings as JSON objects with keys in the declared order of the
 * fields. Both overloads append to the caller's writer, while recording_to_json yields a complete
 * text for one stored recording. There is no reading side to keep in step.
 */
#include "plumacast/model/recording.hpp"

namespace plumacast::model {

void write(base::json::Writer& w, const Recording& r) {
  w.begin_object();
  w.member("id", r.id);
  w.member("room_id", r.room_id);
  w.member("room_name", r.room_name);
  w.member("platform", r.platform);
  w.member("file_path", r.file_path);
  w.member("started_at", r.started_at);
  w.member("ended_at", r.ended_at);
  w.member("status", r.status);
  w.member("size_bytes", r.size_bytes);
  w.member("error", r.error);
  w.member("disconnect_count", r.disconnect_count);
  w.member("integrity_status", r.integrity_status);
  // Plain strings, not RecordingPart records, so none of the timing or integrity details of a part
  // reach the page here.
  w.member("parts", r.parts);
  w.end_object();
}

void write(base::json::Writer& w, const ActiveRecording& r) {
  w.begin_object();
  w.member("recording_id", r.recording_id);
  w.member("room_id", r.room_id);
  w.member("room_name", r.room_name);
  w.member("output", r.output);
  w.member("started_at", r.started_at);
  // May be set while the record still counts as live, because a finishing recording is reported
  // through this type too.
  w.member("ended_at", r.ended_at);
  w.member("finishing_status", r.finishing_status);
  w.member("pid", r.pid);
  w.member("size_bytes", r.size_bytes);
  w.member("has_written_media", r.has_written_media);
  w.member("bitrate_bps", r.bitrate_bps);
  w.member("disconnect_count", r.disconnect_count);
  w.member("predicted_required_bytes", r.predicted_required_bytes);
  w.member("segment_enabled", r.segment_enabled);
  w.member("segment_seconds", r.segment_seconds);
  w.member("max_recording_seconds", r.max_recording_seconds);
  w.member("recorded_seconds", r.recorded_seconds);
  w.member("media_recorded_seconds", r.media_recorded_seconds);
  w.member("health_status", r.health_status);
  w.member("health_label", r.health_label);
  w.member("stall_recovery_count", r.stall_recovery_count);
  w.end_object();
}

// Gives the same object as the Recording overload of write, so a key added there appears in this
// reply as well.
std::string recording_to_json(const Recording& r) {
  return base::json::to_string(r);
}

}  // namespace plumacast::model
