#pragma once
// Product-tracking sessions (one per recording) and their capture gaps: the
// intervals in which products may have been presented without being
// recorded. Every operation runs while the caller holds the store mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/product_records.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

// One row of product_monitor_sessions.
struct ProductSession {
  std::string id;
  std::string recording_id;
  std::string room_id;
  std::string platform_room_id;
  std::string started_at;
  std::optional<std::string> ended_at;  // absent while the session is open
  std::string observer_version;
  std::string status;
  std::string last_message_at;
  std::string last_confirmed_promotion_id;
  std::string last_confirmed_title;
  std::string error_summary;
  std::string export_excel_path;
  std::string export_csv_path;

  friend bool operator==(const ProductSession&, const ProductSession&) = default;
};

struct ProductCaptureGap {
  std::string started_at;
  std::optional<std::string> ended_at;  // absent while the gap is open
  std::string reason;

  friend bool operator==(const ProductCaptureGap&, const ProductCaptureGap&) = default;
};

inline constexpr std::string_view kLateStartGapReason = "商品记录晚于录像启动，此前未采集商品";
inline constexpr std::string_view kReopenGapReason = "商品记录停止后重新启用，中间未采集商品";

// Stores a new session. When it starts 30 s or more after its recording, the
// time before it is recorded as a closed capture gap. All or nothing: a
// failure leaves neither the session nor a gap.
base::Status insert_product_session(Store& store, const ProductSession& session);

// Ends the session now (an earlier end is replaced) with its final status,
// summary and export paths. An unknown id changes nothing.
base::Status finish_product_session(Store& store, std::string_view session_id,
                                    std::string_view status, std::string_view error_summary,
                                    std::string_view export_excel_path,
                                    std::string_view export_csv_path);

// The same columns without touching the end time.
base::Status set_product_session_export(Store& store, std::string_view session_id,
                                        std::string_view status, std::string_view error_summary,
                                        std::string_view export_excel_path,
                                        std::string_view export_csv_path);

// The observer's status write: status and error_summary set, and
// last_message_at when `last_message_at` is not empty (else kept). The row
// changes only when the status or summary differ, or the given message
// time is set while the stored one is empty or at least a minute older, so
// a quiet session writes its message time once a minute. True when the row
// changed.
base::Result<bool> write_product_session_status(Store& store, std::string_view session_id,
                                                std::string_view status,
                                                std::string_view last_message_at,
                                                std::string_view error_summary);

// Opens the session again with status "connecting" and a clean summary; the
// pause since its end becomes a closed capture gap. All or nothing. An
// unknown id changes nothing.
base::Status reopen_product_session(Store& store, std::string_view session_id);

// The recording's session, with the capture-gap notice folded into its
// summary when the session has any gap. Nothing is written back.
base::Result<std::optional<ProductSession>> find_product_session(Store& store,
                                                                 std::string_view recording_id);

// Opens a gap unless the session already has an open one (then nothing
// happens and the call succeeds).
base::Status open_capture_gap(Store& store, std::string_view session_id,
                              std::string_view started_at, std::string_view reason);

// Closes the session's open gap, if any, at the given time.
base::Status close_capture_gap(Store& store, std::string_view session_id,
                               std::string_view ended_at);

// The same two, answering whether this call opened (closed) a gap: the
// observer writes its gap warnings only for gaps it really opened.
base::Result<bool> open_capture_gap_counted(Store& store, std::string_view session_id,
                                            std::string_view started_at, std::string_view reason);
base::Result<bool> close_capture_gap_counted(Store& store, std::string_view session_id,
                                             std::string_view ended_at);

// In order of creation.
base::Result<std::vector<ProductCaptureGap>> list_capture_gaps(Store& store,
                                                               std::string_view session_id);

// The open sessions whose recording still exists, newest session start first.
base::Result<std::vector<model::ActiveProductSession>> list_active_product_sessions(Store& store);

// Sessions by their recording's start, newest first; at most min(limit, 200).
base::Result<std::vector<model::RecentProductRecording>> list_recent_product_sessions(
    Store& store, std::uint64_t limit);

}  // namespace plumacast::store
