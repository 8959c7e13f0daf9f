/*
 * Builds the JSON answers for logins, stream resolving, disk space, room import, product export
 * and status checks. The write overloads fix the keys of each record, and the named functions
 * below them choose the packaging: a finished string for one record, a finished string for a list,
 * or output into a writer the caller already holds. Both string forms go through the two small
 * templates at the top, so every form of a record shares one layout.
 */
#include "plumacast/model/results.hpp"

namespace plumacast::model {

namespace {

// Single answers are small; one early allocation covers most of them.
template <class T>
std::string reply(const T& record) {
  // The writer is built over this string and fills it, so the string has to be declared first. The
  // unqualified call to write is resolved by the record's type when the template is instantiated,
  // which is why overloads defined further down are found. A new kind of answer needs only its own
  // overload in the namespace of its type.
  std::string out;
  out.reserve(128);
  base::json::Writer w(out);
  write(w, record);
  return out;
}

// Takes the vector as a whole, leaving brackets and separators to the writer. The size is not
// known beforehand, so nothing is reserved.
template <class T>
std::string list_reply(const std::vector<T>& list) {
  std::string out;
  base::json::Writer w(out);
  write(w, list);
  return out;
}

}  // namespace

void write(base::json::Writer& w, const LoginStatus& s) {
  w.begin_object();
  w.member("status", s.status);
  w.member("label", s.label);
  w.member("message", s.message);
  w.member("saved_at", s.saved_at);
  w.member("window_open", s.window_open);
  w.end_object();
}

// Has the keys of a login status plus source, placed before window_open. The two layouts are
// written out separately, so a key meant for both must be added twice.
void write(base::json::Writer& w, const SessionStatus& s) {
  w.begin_object();
  w.member("status", s.status);
  w.member("label", s.label);
  w.member("message", s.message);
  w.member("saved_at", s.saved_at);
  w.member("source", s.source);
  w.member("window_open", s.window_open);
  w.end_object();
}

// The short form: no saved_at and no window_open, so a reader shared with the other login answers
// cannot count on those keys.
void write(base::json::Writer& w, const DouyinLoginStatus& s) {
  w.begin_object();
  w.member("status", s.status);
  w.member("label", s.label);
  w.member("message", s.message);
  w.end_object();
}

void write(base::json::Writer& w, const ResolveResult& r) {
  w.begin_object();
  w.member("live", r.live);
  w.member("platform", r.platform);
  w.member("stream_url", r.stream_url);
  w.member("live_page_url", r.live_page_url);
  w.member("live_session_id", r.live_session_id);
  w.member("canonical_source", r.canonical_source);
  w.member("backup_urls", r.backup_urls);
  w.member("room_name", r.room_name);
  w.member("account_id", r.account_id);
  w.member("avatar_url", r.avatar_url);
  w.member("cover_url", r.cover_url);
  w.member("message", r.message);
  w.member("needs_verification", r.needs_verification);
  w.end_object();
}

void write(base::json::Writer& w, const SpacePrediction& p) {
  w.begin_object();
  w.member("directory", p.directory);
  w.member("available_bytes", p.available_bytes);
  w.member("reserve_bytes", p.reserve_bytes);
  w.member("predicted_required_bytes", p.predicted_required_bytes);
  // Taken from the record as it is. The writer does not compare the byte counts, so whoever fills
  // the record decides sufficient, will_switch and message together.
  w.member("sufficient", p.sufficient);
  w.member("will_switch", p.will_switch);
  w.member("message", p.message);
  w.end_object();
}

void write(base::json::Writer& w, const ImportRoomsResult& r) {
  w.begin_object();
  w.member("added", r.added);
  w.member("skipped_duplicates", r.skipped_duplicates);
  w.member("pending_identity", r.pending_identity);
  w.member("failed_inputs", r.failed_inputs);
  w.member("message", r.message);
  w.member("auto_record", r.auto_record);
  w.member("monitor_paused", r.monitor_paused);
  w.end_object();
}

void write(base::json::Writer& w, const ProductExportResult& r) {
  w.begin_object();
  w.member("recording_id", r.recording_id);
  w.member("event_count", r.event_count);
  w.member("excel_path", r.excel_path);
  w.member("csv_path", r.csv_path);
  w.end_object();
}

void write(base::json::Writer& w, const FetchStatus& s) {
  w.begin_object();
  w.member("room_id", s.room_id);
  w.member("method", s.method);
  w.member("outcome", s.outcome);
  w.member("message", s.message);
  w.member("checked_at", s.checked_at);
  w.end_object();
}

void write(base::json::Writer& w, const WatchTargetStatus& s) {
  w.begin_object();
  w.member("room_id", s.room_id);
  w.member("name", s.name);
  w.member("interval_seconds", s.interval_seconds);
  w.member("bound", s.bound);
  w.member("enabled", s.enabled);
  w.member("state", s.state);
  w.member("detail", s.detail);
  w.member("last_checked_at", s.last_checked_at);
  w.end_object();
}

void write(base::json::Writer& w, const SelfCheckItem& i) {
  w.begin_object();
  w.member("name", i.name);
  w.member("ok", i.ok);
  w.member("detail", i.detail);
  w.end_object();
}

std::string login_status_to_json(LoginStatus s) {
  return reply(s);
}
std::string session_status_to_json(SessionStatus s) {
  return reply(s);
}
// Same type and same layout as session_status_to_json, so equal records give equal text; only the
// name tells callers which status is meant.
std::string verification_status_to_json(SessionStatus s) {
  return reply(s);
}
std::string douyin_login_status_to_json(DouyinLoginStatus s) {
  return reply(s);
}
std::string parser_status_to_json(ParserStatus s) {
  return reply(s);
}
std::string resolve_result_to_json(ResolveResult r) {
  return reply(r);
}
std::string space_prediction_to_json(SpacePrediction p) {
  return reply(p);
}
std::string import_rooms_result_to_json(ImportRoomsResult r) {
  return reply(r);
}
std::string product_export_result_to_json(ProductExportResult r) {
  return reply(r);
}

// This and the next two functions add one object to a document the caller is building. They open
// no enclosing array or object, so the caller's writer must already be at a place where a value
// may stand.
void fetch_status_to_json(const FetchStatus& s, base::json::Writer& w) {
  write(w, s);
}
void watch_target_status_to_json(const WatchTargetStatus& s, base::json::Writer& w) {
  write(w, s);
}
void self_check_item_to_json(const SelfCheckItem& i, base::json::Writer& w) {
  write(w, i);
}

// The list forms return a complete text of their own, with the elements in the order of the
// vector; no sorting or filtering happens here.
std::string fetch_statuses_to_json(const std::vector<FetchStatus>& list) {
  return list_reply(list);
}
std::string watch_target_statuses_to_json(const std::vector<WatchTargetStatus>& list) {
  return list_reply(list);
}
std::string self_check_items_to_json(const std::vector<SelfCheckItem>& list) {
  return list_reply(list);
}

}  // namespace plumacast::model
