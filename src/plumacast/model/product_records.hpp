#pragma once
// What the page reads about product tracking: the open and recent sessions,
// the recordings waiting for an observer slot, the block that gathers them
// for the snapshot, and one confirmed product presentation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/base/json.hpp"

namespace plumacast::model {

// One open product-tracking session.
struct ActiveProductSession {
  std::string monitor_session_id;
  std::string recording_id;
  std::string room_id;
  std::string room_name;
  std::string status;
  std::string status_label;
  std::string current_promotion_id;
  std::string current_title;
  std::string current_file_path;
  std::optional<std::uint64_t> current_offset_ms;
  std::uint32_t event_count = 0;
  std::string last_message_at;
  std::string error_summary;

  friend bool operator==(const ActiveProductSession&, const ActiveProductSession&) = default;
};

// One recent recording that had product tracking.
struct RecentProductRecording {
  std::string recording_id;
  std::string room_id;
  std::string room_name;
  std::string started_at;
  std::uint32_t event_count = 0;
  std::string export_excel_path;
  std::string export_csv_path;
  std::string status;
  std::string error_summary;

  friend bool operator==(const RecentProductRecording&, const RecentProductRecording&) = default;
};

// One recording waiting for a product-tracking slot.
struct QueuedProductSession {
  std::string recording_id;
  std::string room_id;
  std::string room_name;
  bool manually_requested = false;
  std::string status_label;
  std::uint64_t wait_seconds = 0;

  friend bool operator==(const QueuedProductSession&, const QueuedProductSession&) = default;
};

// The product-tracking block of the snapshot.
struct ProductFeatureStatus {
  std::string observer_version;
  std::string login_status;
  std::string login_label;
  std::string login_message;
  std::vector<ActiveProductSession> active_sessions;
  std::vector<RecentProductRecording> recent_recordings;
  std::uint32_t observer_limit = 0;
  std::uint32_t running_count = 0;
  std::vector<QueuedProductSession> queued_sessions;

  friend bool operator==(const ProductFeatureStatus&, const ProductFeatureStatus&) = default;
};

// One row of the table product_events with the file of the part holding it.
struct ProductEvent {
  std::string id;
  std::string monitor_session_id;
  std::string recording_id;
  std::optional<std::string> recording_part_id;
  std::string recording_file_path;
  std::string promotion_id;
  std::string product_id;
  std::string shop_id;
  std::string title;
  std::string cover_url;
  std::string detail_url;
  std::optional<std::uint32_t> catalog_index;
  std::uint32_t occurrence_no = 0;
  std::string event_utc;
  std::uint64_t event_monotonic_ns = 0;
  std::optional<std::uint64_t> offset_ms;
  std::string source_msg_id;
  std::string source_method;
  std::string observer_version;
  double confidence = 0.0;
  std::string created_at;

  friend bool operator==(const ProductEvent&, const ProductEvent&) = default;
};

void write(base::json::Writer& w, const ActiveProductSession& s);
void write(base::json::Writer& w, const RecentProductRecording& r);
void write(base::json::Writer& w, const QueuedProductSession& q);
void write(base::json::Writer& w, const ProductFeatureStatus& p);
void write(base::json::Writer& w, const ProductEvent& e);

}  // namespace plumacast::model
