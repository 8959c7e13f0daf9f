#pragma once
// The small records that single commands answer the page with. They are
// only ever written; the text goes to the page unchanged.
//
// Writing cannot fail: the writers return the text itself.

#include <cstdint>
#include <string>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/model/snapshot.hpp"

namespace plumacast::model {

// The BIGO or TikTok official login window and its saved session.
struct LoginStatus {
  std::string status;
  std::string label;
  std::string message;
  std::string saved_at;  // RFC 3339 UTC; empty when no record is held
  bool window_open = false;

  friend bool operator==(const LoginStatus&, const LoginStatus&) = default;
};

// The Taobao official window or the Kuaishou verification window.
struct SessionStatus {
  std::string status;
  std::string label;
  std::string message;
  std::string saved_at;  // RFC 3339 UTC; empty when no record is held
  std::string source;    // room link held by the platform's session state
  bool window_open = false;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// The Douyin login window used by product tracking.
struct DouyinLoginStatus {
  std::string status;
  std::string label;
  std::string message;

  friend bool operator==(const DouyinLoginStatus&, const DouyinLoginStatus&) = default;
};

// The outcome of one live check.
struct ResolveResult {
  bool live = false;
  // Kept for the caller's decisions; never sent to the page.
  bool profile_state_confirmed = false;
  std::string platform;
  std::string stream_url;
  std::string live_page_url;
  std::string live_session_id;
  std::string canonical_source;
  std::vector<std::string> backup_urls;
  std::string room_name;
  std::string account_id;
  std::string avatar_url;
  std::string cover_url;
  std::string message;
  bool needs_verification = false;
  // Kept for the caller; never sent to the page: a pasted stream that was
  // not live because it answered nothing in time (or a header only), which
  // does not say the stream is gone.
  bool stream_silent = false;
  // Kept for the caller; never sent to the page: a pasted stream's check
  // keeps the connection it proved live, and the recording's first process
  // reads it at this loopback address instead of opening one of its own (a
  // source may allow one reader). Taken once; it lapses within seconds.
  std::string handed_stream_url;
  // Of a silent one: it answered with the container's header and no media,
  // the server's way of saying it has nothing to send.
  bool stream_header_only = false;

  friend bool operator==(const ResolveResult&, const ResolveResult&) = default;
};

// The disk-space prediction for one room.
struct SpacePrediction {
  std::string directory;
  std::uint64_t available_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  std::uint64_t predicted_required_bytes = 0;
  bool sufficient = false;
  bool will_switch = false;
  std::string message;

  friend bool operator==(const SpacePrediction&, const SpacePrediction&) = default;
};

// The outcome of importing pasted room lines.
struct ImportRoomsResult {
  std::uint64_t added = 0;
  std::uint64_t skipped_duplicates = 0;
  std::uint64_t pending_identity = 0;
  std::uint64_t failed_inputs = 0;
  std::string message;
  bool auto_record = false;
  bool monitor_paused = false;

  friend bool operator==(const ImportRoomsResult&, const ImportRoomsResult&) = default;
};

// The outcome of exporting a recording's product events again.
struct ProductExportResult {
  std::string recording_id;
  std::uint32_t event_count = 0;
  std::string excel_path;
  std::string csv_path;

  friend bool operator==(const ProductExportResult&, const ProductExportResult&) = default;
};

// One entry of the Taobao or Kuaishou per-room fetch-mode list.
struct FetchStatus {
  std::string room_id;
  std::string method;
  std::string outcome;
  std::string message;
  std::string checked_at;

  friend bool operator==(const FetchStatus&, const FetchStatus&) = default;
};

// One WeChat Channels watch target with its runtime state.
struct WatchTargetStatus {
  std::string room_id;
  std::string name;
  std::uint64_t interval_seconds = 0;
  bool bound = false;
  bool enabled = false;
  std::string state;
  std::string detail;
  std::string last_checked_at;

  friend bool operator==(const WatchTargetStatus&, const WatchTargetStatus&) = default;
};

// One external program the self-check looks for.
struct SelfCheckItem {
  std::string name;
  bool ok = false;
  std::string detail;

  friend bool operator==(const SelfCheckItem&, const SelfCheckItem&) = default;
};

void write(base::json::Writer& w, const LoginStatus& s);
void write(base::json::Writer& w, const SessionStatus& s);
void write(base::json::Writer& w, const DouyinLoginStatus& s);
void write(base::json::Writer& w, const ResolveResult& r);
void write(base::json::Writer& w, const SpacePrediction& p);
void write(base::json::Writer& w, const ImportRoomsResult& r);
void write(base::json::Writer& w, const ProductExportResult& r);
void write(base::json::Writer& w, const FetchStatus& s);
void write(base::json::Writer& w, const WatchTargetStatus& s);
void write(base::json::Writer& w, const SelfCheckItem& i);

// Single-record replies.
std::string login_status_to_json(LoginStatus s);
std::string session_status_to_json(SessionStatus s);       // Taobao commands
std::string verification_status_to_json(SessionStatus s);  // Kuaishou commands
std::string douyin_login_status_to_json(DouyinLoginStatus s);
std::string parser_status_to_json(ParserStatus s);
std::string resolve_result_to_json(ResolveResult r);
std::string space_prediction_to_json(SpacePrediction p);
std::string import_rooms_result_to_json(ImportRoomsResult r);
std::string product_export_result_to_json(ProductExportResult r);

// Element writers: each appends one object to an array the caller's writer
// has open.
void fetch_status_to_json(const FetchStatus& s, base::json::Writer& w);
void watch_target_status_to_json(const WatchTargetStatus& s, base::json::Writer& w);
void self_check_item_to_json(const SelfCheckItem& i, base::json::Writer& w);

// List replies: a JSON array of the elements in the order given, [] when
// empty.
std::string fetch_statuses_to_json(const std::vector<FetchStatus>& list);
std::string watch_target_statuses_to_json(const std::vector<WatchTargetStatus>& list);
std::string self_check_items_to_json(const std::vector<SelfCheckItem>& list);

}  // namespace plumacast::model
