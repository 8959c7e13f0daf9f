#pragma once
// The store side of product delivery: the page observer's batches are
// committed one transaction each (catalogue, confirmed events, session
// progress, checkpoint) and acknowledged only afterwards; plus the event
// lists and counts that the page, the player and the export read. Every
// operation runs while the caller holds the store mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/product_records.hpp"
#include "plumacast/store/sqlite.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::store {

// The committed delivery state of one session. Counters above INT64_MAX are
// stored as INT64_MAX.
struct DeliveryCheckpoint {
  std::string session_id;
  std::uint64_t revision = 0;  // 1 for the first commit, then +1 each
  std::string probe_id;        // never empty
  std::uint64_t last_sequence = 0;
  std::uint64_t catalog_revision = 0;
  std::string state_json;  // opaque; at most kMaxDeliveryStateBytes

  friend bool operator==(const DeliveryCheckpoint&, const DeliveryCheckpoint&) = default;
};

// A pending re-delivery, written by product tracking; a successful commit
// removes it.
struct DeliveryRetry {
  std::string probe_id;
  std::uint64_t through_sequence = 0;
  std::uint64_t catalog_revision = 0;
  std::string started_at;

  friend bool operator==(const DeliveryRetry&, const DeliveryRetry&) = default;
};

// One product of a session's catalogue.
struct ProductCatalogRow {
  std::string monitor_session_id;
  std::string promotion_id;
  std::string product_id;
  std::string shop_id;
  std::string title;
  std::string cover_url;
  std::string detail_url;
  std::optional<std::uint32_t> catalog_index;
  std::string first_seen_at;
  std::string last_seen_at;

  friend bool operator==(const ProductCatalogRow&, const ProductCatalogRow&) = default;
};

struct ProductEventPage {
  std::vector<model::ProductEvent> items;  // at most kProductEventPageSize
  std::uint32_t total = 0;                 // every matching event

  friend bool operator==(const ProductEventPage&, const ProductEventPage&) = default;
};

inline constexpr std::size_t kMaxDeliveryStateBytes = 524'288;
inline constexpr std::uint32_t kProductEventPageSize = 100;
inline constexpr std::uint32_t kProductEventMaxOffset = 1'000'000;

// Stores one delivered batch in one transaction: the catalogue rows, the
// events, the session's last confirmed product, the new checkpoint, and
// removes the pending re-delivery. `expected_revision` is the revision of
// the checkpoint the batch builds on (none for the first batch); a batch
// built on an outdated checkpoint is refused. All or nothing.
base::Status commit_product_delivery(Store& store, std::optional<std::uint64_t> expected_revision,
                                     const DeliveryCheckpoint& checkpoint,
                                     std::span<const ProductCatalogRow> catalog,
                                     std::span<const model::ProductEvent> events);

// One catalogue row on its own (the observer's current product between
// batches); unchanged rows seen less than a minute ago are not written.
base::Status upsert_product_catalog_row(Store& store, const ProductCatalogRow& row);

base::Result<std::optional<DeliveryCheckpoint>> get_delivery_checkpoint(
    Store& store, std::string_view session_id);

base::Result<std::optional<DeliveryRetry>> get_delivery_retry(Store& store,
                                                              std::string_view session_id);

// Records a failed commit: a new row, or for a row of the same probe the
// larger of the stored and the new numbers while `started_at` stays (the
// uncertain interval began with the first failure). A row of another probe
// is left as it is.
base::Status mark_delivery_retry(Store& store, std::string_view session_id,
                                 std::string_view probe_id, std::uint64_t through_sequence,
                                 std::uint64_t catalog_revision, std::string_view started_at);

// One event row; recording_file_path is not stored. A duplicate id fails.
base::Status insert_product_event(Store& store, const model::ProductEvent& event);

// The occurrence number the next presentation of a product in a session
// takes: how many the session already has, plus 1.
base::Result<std::uint32_t> next_occurrence_no(Store& store, std::string_view session_id,
                                               std::string_view promotion_id);

// Every event of the recording by monotonic time, then id.
base::Result<std::vector<model::ProductEvent>> list_product_events(Store& store,
                                                                   std::string_view recording_id);

// The fields of a stored event that an export shows. The texts point into
// the statement's row and are valid only while the visit runs.
struct ProductEventFields {
  std::optional<std::string_view> recording_part_id;
  std::string_view promotion_id;
  std::string_view product_id;
  std::string_view shop_id;
  std::string_view title;
  std::string_view detail_url;
  std::optional<std::uint32_t> catalog_index;
  std::uint32_t occurrence_no = 0;
  std::string_view event_utc;
  std::optional<std::uint64_t> offset_ms;
  std::string_view source_method;
};

// The fields of an event held in memory, for the same visitors.
ProductEventFields fields_of(const model::ProductEvent& event);

// Every event of the recording in the order of list_product_events, read
// with the same rules, one row at a time, without copying the rows; a
// failing visit ends the walk with its error.
base::Status for_each_product_event(
    Store& store, std::string_view recording_id,
    const std::function<base::Status(const ProductEventFields&)>& visit);

// One page of the events held by one finished file of a Douyin recording.
base::Result<ProductEventPage> product_events_for_file(Store& store, std::string_view recording_id,
                                                       std::string_view file_path,
                                                       std::uint32_t offset);

base::Result<std::uint64_t> count_product_events(Store& store, std::string_view recording_id);

// The smallest event time of the recording's events (by text), read with
// the rule of the event walk; none without events.
base::Result<std::optional<std::string>> earliest_product_event_utc(Store& store,
                                                                    std::string_view recording_id);

// One row of the event lists: id, monitor_session_id, recording_id,
// recording_part_id, the part's file path, then the remaining stored columns
// in table order. Negative counters read as 0, an occurrence below 1 as 1.
base::Result<model::ProductEvent> read_product_event_row(const sqlite::Statement& row);

}  // namespace plumacast::store
