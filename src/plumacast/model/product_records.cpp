/*
 * Turns product-tracking records into JSON objects for the page, through one overload of write per
 * record. The feature status is the outermost record: it hands its session, recording and queue
 * vectors whole to the writer, so their elements come out in the form set by the overloads above
 * it. The product event stands alone and is nested in none of the others. No state is kept between
 * calls; text goes only to the writer passed in.
 */
#include "plumacast/model/product_records.hpp"

namespace plumacast::model {

// The key strings are what the page reads. They repeat the field names in declared order, but
// nothing ties the two together, so renaming a field must leave its string alone.
void write(base::json::Writer& w, const ActiveProductSession& s) {
  w.begin_object();
  w.member("monitor_session_id", s.monitor_session_id);
  w.member("recording_id", s.recording_id);
  w.member("room_id", s.room_id);
  w.member("room_name", s.room_name);
  w.member("status", s.status);
  w.member("status_label", s.status_label);
  w.member("current_promotion_id", s.current_promotion_id);
  w.member("current_title", s.current_title);
  w.member("current_file_path", s.current_file_path);
  // Passed on as an optional instead of being replaced by 0, since offset 0 is a valid value and
  // differs from having none.
  w.member("current_offset_ms", s.current_offset_ms);
  w.member("event_count", s.event_count);
  w.member("last_message_at", s.last_message_at);
  w.member("error_summary", s.error_summary);
  w.end_object();
}

void write(base::json::Writer& w, const RecentProductRecording& r) {
  w.begin_object();
  w.member("recording_id", r.recording_id);
  w.member("room_id", r.room_id);
  w.member("room_name", r.room_name);
  w.member("started_at", r.started_at);
  w.member("event_count", r.event_count);
  w.member("export_excel_path", r.export_excel_path);
  w.member("export_csv_path", r.export_csv_path);
  w.member("status", r.status);
  w.member("error_summary", r.error_summary);
  w.end_object();
}

// A waiting recording has no monitor_session_id, so recording_id is the key it shares with the
// open and recent records.
void write(base::json::Writer& w, const QueuedProductSession& q) {
  w.begin_object();
  w.member("recording_id", q.recording_id);
  w.member("room_id", q.room_id);
  w.member("room_name", q.room_name);
  w.member("manually_requested", q.manually_requested);
  w.member("status_label", q.status_label);
  w.member("wait_seconds", q.wait_seconds);
  w.end_object();
}

void write(base::json::Writer& w, const ProductFeatureStatus& p) {
  w.begin_object();
  w.member("observer_version", p.observer_version);
  w.member("login_status", p.login_status);
  w.member("login_label", p.login_label);
  w.member("login_message", p.login_message);
  w.member("active_sessions", p.active_sessions);
  w.member("recent_recordings", p.recent_recordings);
  w.member("observer_limit", p.observer_limit);
  // Written as stored: neither this count nor the limit is derived from the length of a list in
  // this block.
  w.member("running_count", p.running_count);
  w.member("queued_sessions", p.queued_sessions);
  w.end_object();
}

void write(base::json::Writer& w, const ProductEvent& e) {
  w.begin_object();
  w.member("id", e.id);
  w.member("monitor_session_id", e.monitor_session_id);
  w.member("recording_id", e.recording_id);
  // One of three optional fields, with catalog_index and offset_ms: an event can be held without
  // them.
  w.member("recording_part_id", e.recording_part_id);
  w.member("recording_file_path", e.recording_file_path);
  w.member("promotion_id", e.promotion_id);
  w.member("product_id", e.product_id);
  w.member("shop_id", e.shop_id);
  w.member("title", e.title);
  w.member("cover_url", e.cover_url);
  w.member("detail_url", e.detail_url);
  w.member("catalog_index", e.catalog_index);
  w.member("occurrence_no", e.occurrence_no);
  w.member("event_utc", e.event_utc);
  w.member("event_monotonic_ns", e.event_monotonic_ns);
  w.member("offset_ms", e.offset_ms);
  w.member("source_msg_id", e.source_msg_id);
  w.member("source_method", e.source_method);
  w.member("observer_version", e.observer_version);
  w.member("confidence", e.confidence);
  w.member("created_at", e.created_at);
  w.end_object();
}

}  // namespace plumacast::model
