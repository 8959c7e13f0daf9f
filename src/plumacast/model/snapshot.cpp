/*
 * Writes the state the page polls for as one JSON object, together with the smaller records inside
 * it, and decides whether a transcode has ended. snapshot_to_json is the entry point: it opens a
 * writer on a string, and the Snapshot writer adds the members in a fixed order. Its only state
 * kept between calls is the size of the last reply, used to reserve memory for the next.
 */
#include "plumacast/model/snapshot.hpp"

#include <atomic>

namespace plumacast::model {

void write(base::json::Writer& w, const TranscodeJob& t) {
  w.begin_object();
  w.member("id", t.id);
  w.member("input_path", t.input_path);
  w.member("output_path", t.output_path);
  w.member("mode", t.mode);
  w.member("status", t.status);
  w.member("delete_source", t.delete_source);
  w.member("output_size_bytes", t.output_size_bytes);
  w.member("error", t.error);
  w.member("created_at", t.created_at);
  w.member("processed_ms", t.processed_ms);
  w.member("total_ms", t.total_ms);
  w.member("started_at", t.started_at);
  w.end_object();
}

// The status words mean done, failed, cancelled, already MP4 and already a compatible format. The
// match is exact, so an empty or unknown status counts as not settled, and a new final status must
// be added to this list.
bool transcode_settled(std::string_view status) {
  for (std::string_view settled : {"完成", "失败", "已取消", "已是 MP4", "已是兼容格式"})
    if (status == settled) return true;
  return false;
}

void write(base::json::Writer& w, const ParserStatus& p) {
  w.begin_object();
  w.member("current_version", p.current_version);
  w.member("latest_version", p.latest_version);
  w.member("update_available", p.update_available);
  w.member("checked_at", p.checked_at);
  w.member("message", p.message);
  w.end_object();
}

void write(base::json::Writer& w, const WatchScheduleState& s) {
  w.begin_object();
  w.member("room_id", s.room_id);
  w.member("allowed_now", s.allowed_now);
  w.member("label", s.label);
  w.end_object();
}

void write(base::json::Writer& w, const MonitorState& m) {
  w.begin_object();
  w.member("room_id", m.room_id);
  w.member("failure_count", m.failure_count);
  w.member("retry_seconds", m.retry_seconds);
  w.member("checking", m.checking);
  w.member("stopped_for_this_live", m.stopped_for_this_live);
  w.member("stopped_reason", m.stopped_reason);
  w.end_object();
}

void write(base::json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.member("rooms", s.rooms);
  w.member("recordings", s.recordings);
  w.member("active", s.active);
  w.member("settings", s.settings);
  w.member("monitor_enabled", s.monitor_enabled);
  w.member("available_space_bytes", s.available_space_bytes);
  w.member("low_disk_space", s.low_disk_space);
  w.member("disk_space_error", s.disk_space_error);
  w.member("transcodes", s.transcodes);
  w.member("event_logs", s.event_logs);
  w.member("templates", s.templates);
  w.member("parser_status", s.parser_status);
  w.member("watch_schedules", s.watch_schedules);
  w.member("product_feature", s.product_feature);
  w.member("audio_room_id", s.audio_room_id);
  w.member("monitor_states", s.monitor_states);
  w.member("finishing_queued", s.finishing_queued);
  w.member("missing_helpers", s.missing_helpers);
  w.end_object();
}

// May run on several threads at once: each call has its own string and writer, and the shared size
// is atomic.
std::string snapshot_to_json(Snapshot s) {
  // The page polls every second or two and the reply changes little between
  // polls: starting at the last size saves regrowing (and refaulting) half a
  // megabyte each time.
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  // Relaxed order is enough because the number is only a hint. A stale one costs a reallocation or
  // some spare memory, never a wrong reply.
  const std::size_t expected = last_size.load(std::memory_order_relaxed);
  // One sixteenth of headroom lets the reply grow a little without reallocating: after 480000
  // bytes, 510000 are reserved. The first call reserves nothing.
  out.reserve(expected + expected / 16);
  base::json::Writer w(out);
  write(w, s);
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace plumacast::model
