/*
 * Stores what a product monitor observed, in batches tied to a per-session checkpoint, and reads
 * the events back by recording or by recorded file. commit_product_delivery is the path for a
 * batch: it checks the checkpoint on its own, compares the stored revision inside a transaction,
 * then writes catalogue, events, session progress and checkpoint, and clears the session's retry
 * mark. Revisions form a chain, so a caller reads the checkpoint, builds on its revision and
 * rereads it after a mismatch. Event rows are decoded by read_event_view into text views that last
 * until the statement's next step.
 */
#include "plumacast/store/product_delivery.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "plumacast/base/time.hpp"
#include "plumacast/model/recording_ready.hpp"
#include "plumacast/store/columns.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::store {

namespace {

using columns::all_ok;
using columns::utf8_text;

// These texts report refusals by the checks below; database errors are passed on with their own
// message.
constexpr std::string_view kCheckpointInvalid = "商品接收检查点无效";
constexpr std::string_view kRevisionChanged = "商品接收代次已变化，请重读检查点";
constexpr std::string_view kCatalogForeign = "商品目录不属于当前采集会话";
constexpr std::string_view kEventForeign = "商品事件不属于当前录制会话";
constexpr std::string_view kNoRecording = "录像记录不存在";
constexpr std::string_view kDouyinOnly = "商品记录目前仅支持抖音";
constexpr std::string_view kFileNotReady = "请选择已收尾的实际录制文件";

// The event list columns, the part's file path fifth. `p` is the part the
// event points to.
constexpr std::string_view kEventColumns =
    "e.id,e.monitor_session_id,e.recording_id,e.recording_part_id,COALESCE(p.file_path,''),"
    "e.promotion_id,e.product_id,e.shop_id,e.title,e.cover_url,e.detail_url,e.catalog_index,"
    "e.occurrence_no,e.event_utc,e.event_monotonic_ns,e.offset_ms,e.source_msg_id,"
    "e.source_method,e.observer_version,e.confidence,e.created_at";

constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Counts above the 32-bit range stop at the top instead of failing: 5000000000 reads as
// 4294967295. u32_at_least below treats the same value as an error, because there it is stored
// data and not a tally.
base::Result<std::uint32_t> count_u32(const sqlite::Statement& row, int index) {
  auto v = row.column_u64_clamped(index);
  if (!v) return base::fail(std::move(v.error()));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, kMaxU32));
}

// One row with one value, or nothing.
template <class Reader>
auto single_row(sqlite::Statement& stmt, Reader&& reader) -> base::Result<
    std::optional<typename std::invoke_result_t<Reader&, const sqlite::Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const sqlite::Statement&>::value_type;
  // One step is made, so a second row would go unnoticed; the queries used here select by session
  // id or are a bare COUNT(*).
  auto row = stmt.step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return std::optional<T>{};
  // The reader should return values that own their text. The statement usually ends with the
  // calling function, and a view into its row would not outlive it.
  auto value = reader(std::as_const(stmt));
  if (!value) return base::fail(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// The checkpoint has to carry the successor of the revision it builds on: no expected revision
// demands 1, expected 7 demands 8, and the 64-bit maximum stays where it is instead of wrapping to
// 0. A state of exactly kMaxDeliveryStateBytes bytes still passes. No database access is needed,
// so a malformed checkpoint is refused before a transaction is opened.
base::Status check_checkpoint(std::optional<std::uint64_t> expected_revision,
                              const DeliveryCheckpoint& checkpoint) {
  const std::uint64_t successor = !expected_revision ? 1
                                  : *expected_revision == std::numeric_limits<std::uint64_t>::max()
                                      ? *expected_revision
                                      : *expected_revision + 1;
  if (checkpoint.revision != successor || checkpoint.state_json.size() > kMaxDeliveryStateBytes ||
      checkpoint.probe_id.empty()) {
    return base::fail(std::string(kCheckpointInvalid));
  }
  return {};
}

// The stored revision must be the one the batch builds on, so a batch from an
// outdated checkpoint never overwrites newer state.
base::Status check_stored_revision(Store& store, std::optional<std::uint64_t> expected_revision,
                                   std::string_view session_id) {
  auto stmt =
      store.db.prepare("SELECT revision FROM product_delivery_checkpoints WHERE session_id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return st;
  auto stored =
      single_row(*stmt, [](const sqlite::Statement& row) { return row.column_u64_clamped(0); });
  if (!stored) return base::fail(std::move(stored.error()));
  // Both sides must agree on whether a checkpoint exists. Stored 5 with expected 5 matches, and so
  // does no row with no expectation; stored 5 with none expected, or no row with 5 expected, is
  // refused.
  const bool matches = *stored ? expected_revision && **stored == *expected_revision
                               : !expected_revision.has_value();
  if (!matches) return base::fail(std::string(kRevisionChanged));
  return {};
}

// Gives the recording that the session belongs to, which store_batch then demands of each event.
// An unknown session is an error and not an empty id, so nothing can be stored under a session
// that has no row.
base::Result<std::string> session_recording_id(Store& store, std::string_view session_id) {
  auto stmt = store.db.prepare("SELECT recording_id FROM product_monitor_sessions WHERE id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return base::fail(std::move(st.error()));
  auto id = single_row(*stmt, [](const sqlite::Statement& row) { return utf8_text(row, 0); });
  if (!id) return base::fail(std::move(id.error()));
  if (!*id) return base::fail(std::string(kNoRowMessage));
  return std::move(**id);
}

// Unchanged products that were seen less than a minute ago cost no write:
// the page repeats its catalogue often. The minute is compared in whole
// milliseconds because a julianday difference of exactly one minute can come
// out a hair short of 1/1440 in floating point.
base::Status upsert_catalog_row(Store& store, const ProductCatalogRow& c) {
  // An empty text or missing index in the new row means "not given" and keeps the stored value: a
  // stored title "A" survives an incoming "". first_seen_at is absent from the update, so it stays
  // as first inserted. The WHERE clause decides whether a known product is written at all. With
  // equal values, a sighting 59999 ms after the stored last_seen_at changes nothing and one at
  // 60000 ms does, so last_seen_at may lag by just under a minute.
  auto stmt = store.db.prepare(
      "INSERT INTO product_catalog(monitor_session_id,promotion_id,product_id,shop_id,title,"
      "cover_url,detail_url,catalog_index,first_seen_at,last_seen_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
      "ON CONFLICT(monitor_session_id,promotion_id) DO UPDATE SET "
      "product_id=CASE WHEN excluded.product_id<>'' THEN excluded.product_id "
      "ELSE product_catalog.product_id END,"
      "shop_id=CASE WHEN excluded.shop_id<>'' THEN excluded.shop_id "
      "ELSE product_catalog.shop_id END,"
      "title=CASE WHEN excluded.title<>'' THEN excluded.title ELSE product_catalog.title END,"
      "cover_url=CASE WHEN excluded.cover_url<>'' THEN excluded.cover_url "
      "ELSE product_catalog.cover_url END,"
      "detail_url=CASE WHEN excluded.detail_url<>'' THEN excluded.detail_url "
      "ELSE product_catalog.detail_url END,"
      "catalog_index=COALESCE(excluded.catalog_index,product_catalog.catalog_index),"
      "last_seen_at=excluded.last_seen_at "
      "WHERE (excluded.product_id<>'' AND excluded.product_id IS NOT product_catalog.product_id) "
      "OR (excluded.shop_id<>'' AND excluded.shop_id IS NOT product_catalog.shop_id) "
      "OR (excluded.title<>'' AND excluded.title IS NOT product_catalog.title) "
      "OR (excluded.cover_url<>'' AND excluded.cover_url IS NOT product_catalog.cover_url) "
      "OR (excluded.detail_url<>'' AND excluded.detail_url IS NOT product_catalog.detail_url) "
      "OR (excluded.catalog_index IS NOT NULL "
      "AND excluded.catalog_index IS NOT product_catalog.catalog_index) "
      "OR round((julianday(excluded.last_seen_at)-julianday(product_catalog.last_seen_at))"
      "*86400000.0)>=60000");
  if (!stmt) return base::fail(std::move(stmt.error()));
  // Absence is carried over as NULL, which the COALESCE above turns into "keep the stored index".
  // Index 0 is present and is therefore written.
  std::optional<std::int64_t> index;
  if (c.catalog_index) index = *c.catalog_index;
  if (auto st =
          all_ok({stmt->bind_text(1, c.monitor_session_id), stmt->bind_text(2, c.promotion_id),
                  stmt->bind_text(3, c.product_id), stmt->bind_text(4, c.shop_id),
                  stmt->bind_text(5, c.title), stmt->bind_text(6, c.cover_url),
                  stmt->bind_text(7, c.detail_url), stmt->bind_optional_int64(8, index),
                  stmt->bind_text(9, c.first_seen_at), stmt->bind_text(10, c.last_seen_at)});
      !st) {
    return st;
  }
  return stmt->run();
}

// The progress shown for a session is taken from the event the caller put last in the batch. Times
// are not compared here, so the order of the span matters.
base::Status update_session_progress(Store& store, std::string_view session_id,
                                     const model::ProductEvent& last) {
  auto stmt = store.db.prepare(
      "UPDATE product_monitor_sessions SET last_message_at=?2,last_confirmed_promotion_id=?3,"
      "last_confirmed_title=?4 WHERE id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, session_id), stmt->bind_text(2, last.event_utc),
                        stmt->bind_text(3, last.promotion_id), stmt->bind_text(4, last.title)});
      !st) {
    return st;
  }
  return stmt->run();
}

// Each session has one checkpoint row, replaced in full by the next one. The revision rule is not
// repeated here: check_stored_revision has to have passed in the same transaction, or newer state
// would be overwritten.
base::Status upsert_checkpoint(Store& store, const DeliveryCheckpoint& c) {
  auto stmt = store.db.prepare(
      "INSERT INTO product_delivery_checkpoints(session_id,revision,probe_id,last_sequence,"
      "catalog_revision,state_json,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7) "
      "ON CONFLICT(session_id) DO UPDATE SET revision=excluded.revision,"
      "probe_id=excluded.probe_id,last_sequence=excluded.last_sequence,"
      "catalog_revision=excluded.catalog_revision,state_json=excluded.state_json,"
      "updated_at=excluded.updated_at");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok(
          {stmt->bind_text(1, c.session_id), stmt->bind_u64_saturating(2, c.revision),
           stmt->bind_text(3, c.probe_id), stmt->bind_u64_saturating(4, c.last_sequence),
           stmt->bind_u64_saturating(5, c.catalog_revision), stmt->bind_text(6, c.state_json),
           stmt->bind_text(7, base::timefmt::now_rfc3339())});
      !st) {
    return st;
  }
  return stmt->run();
}

// Deleting where no mark exists is fine, so store_batch can call this after each batch without
// looking first.
base::Status delete_retry(Store& store, std::string_view session_id) {
  auto stmt = store.db.prepare("DELETE FROM product_delivery_retries WHERE session_id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return st;
  return stmt->run();
}

// Statements of the batch, in the order the page's observations build on
// each other; the caller's transaction makes them one.
base::Status store_batch(Store& store, const DeliveryCheckpoint& checkpoint,
                         std::span<const ProductCatalogRow> catalog,
                         std::span<const model::ProductEvent> events) {
  // The lookup comes first because the events are checked against its result, and because it
  // refuses an unknown session before anything is written.
  auto recording_id = session_recording_id(store, checkpoint.session_id);
  if (!recording_id) return base::fail(std::move(recording_id.error()));
  for (const auto& row : catalog) {
    // The test sits inside the loop, so rows before a foreign one have already been written by
    // then. The error returned here makes the caller's transaction undo them.
    if (row.monitor_session_id != checkpoint.session_id)
      return base::fail(std::string(kCatalogForeign));
    if (auto st = upsert_catalog_row(store, row); !st) return st;
  }
  for (const auto& event : events) {
    // An event must match on both ids. The right session with another recording would put the
    // event into that other recording's lists, which select by recording_id.
    if (event.monitor_session_id != checkpoint.session_id || event.recording_id != *recording_id) {
      return base::fail(std::string(kEventForeign));
    }
    if (auto st = insert_product_event(store, event); !st) return st;
  }
  // A batch may carry catalogue rows or a checkpoint alone. Session progress then stays as it was,
  // and back() is not called on an empty span.
  if (!events.empty()) {
    if (auto st = update_session_progress(store, checkpoint.session_id, events.back()); !st) {
      return st;
    }
  }
  // The checkpoint is written after the data it vouches for, and the retry mark goes last. Both
  // share the batch's transaction, so a failure in either also takes back the rows above.
  if (auto st = upsert_checkpoint(store, checkpoint); !st) return st;
  return delete_retry(store, checkpoint.session_id);
}

// Unsigned 32-bit with negatives read as `floor`; above the range is an
// error like any other unreadable value.
base::Result<std::uint32_t> u32_at_least(const sqlite::Statement& row, int index,
                                         std::uint32_t floor) {
  auto v = row.column_int64(index);
  if (!v) return base::fail(std::move(v.error()));
  // The upper bound is tested first, so the cast below always fits. With floor 1, a stored 0 or -3
  // reads as 1, while 4294967296 is an error.
  if (*v > kMaxU32) return base::fail(row.out_of_range(index, *v));
  return static_cast<std::uint32_t>(std::max<std::int64_t>(*v, floor));
}

// Every column of one event row, the texts pointing into the row.
struct EventRowView {
  // This is the portion for_each_product_event hands to its visitor. The members after it are
  // decoded as well, so a row with an unreadable value among them fails in the walk just as it
  // does in the list.
  ProductEventFields fields;
  std::string_view id;
  std::string_view monitor_session_id;
  std::string_view recording_id;
  std::string_view recording_file_path;
  std::string_view cover_url;
  std::string_view source_msg_id;
  std::string_view observer_version;
  std::string_view created_at;
  std::uint64_t event_monotonic_ns = 0;
  double confidence = 0.0;
};

// The one reading rule of an event row, for the copying list and the
// export's walk alike.
base::Result<EventRowView> read_event_view(const sqlite::Statement& row) {
  EventRowView v;
  ProductEventFields& f = v.fields;
  // Reads one text column, checked as UTF-8, into a view. It returns a Status so that several
  // reads can be grouped in all_ok, which reports the first failure in column order; the later
  // reads of that group still run.
  auto text = [&](int index, std::string_view& out) -> base::Status {
    auto t = columns::utf8_view(row, index);
    if (!t) return base::fail(std::move(t.error()));
    out = *t;
    return {};
  };
  // The indexes follow kEventColumns, from 0 for e.id to 20 for e.created_at. Adding or moving a
  // column there means renumbering here.
  if (auto st = all_ok({text(0, v.id), text(1, v.monitor_session_id), text(2, v.recording_id)});
      !st) {
    return base::fail(std::move(st.error()));
  }
  // NULL stays an absent part id. Events get into that state when commit_mp3_tail_merge removes
  // the part they were on, and their file path in column 4 then reads as "" through the COALESCE.
  if (!row.column_is_null(3)) {
    auto part = row.column_text_view(3);
    if (!part) return base::fail(std::move(part.error()));
    f.recording_part_id = *part;
  }
  if (auto st = all_ok({text(4, v.recording_file_path), text(5, f.promotion_id),
                        text(6, f.product_id), text(7, f.shop_id), text(8, f.title),
                        text(9, v.cover_url), text(10, f.detail_url)});
      !st) {
    return base::fail(std::move(st.error()));
  }
  // NULL means the position in the catalogue is unknown and stays absent, so it can be told apart
  // from position 0.
  if (!row.column_is_null(11)) {
    auto index = u32_at_least(row, 11, 0);
    if (!index) return base::fail(std::move(index.error()));
    f.catalog_index = *index;
  }
  // The n-th presentation of a product carries n, so 0 is never meaningful.
  auto occurrence = u32_at_least(row, 12, 1);
  if (!occurrence) return base::fail(std::move(occurrence.error()));
  f.occurrence_no = *occurrence;
  if (auto st = text(13, f.event_utc); !st) return base::fail(std::move(st.error()));
  auto monotonic = row.column_u64_clamped(14);
  if (!monotonic) return base::fail(std::move(monotonic.error()));
  v.event_monotonic_ns = *monotonic;
  // The offset is optional for the same reason as the part id: an event without a part has no
  // place in a file, and an offset of 0 would claim the file's start.
  auto offset = row.column_optional_u64_clamped(15);
  if (!offset) return base::fail(std::move(offset.error()));
  f.offset_ms = *offset;
  if (auto st = all_ok(
          {text(16, v.source_msg_id), text(17, f.source_method), text(18, v.observer_version)});
      !st) {
    return base::fail(std::move(st.error()));
  }
  // The column is REAL, but an integral value written by hand or by an old
  // version may have kept INTEGER storage.
  if (row.column_type(19) == sqlite::Type::integer) {
    auto whole = row.column_int64(19);
    if (!whole) return base::fail(std::move(whole.error()));
    v.confidence = static_cast<double>(*whole);
  } else {
    auto confidence = row.column_double(19);
    if (!confidence) return base::fail(std::move(confidence.error()));
    v.confidence = *confidence;
  }
  if (auto st = text(20, v.created_at); !st) return base::fail(std::move(st.error()));
  // The views still point into the statement's current row. A caller has to use or copy them
  // before it steps again.
  return v;
}

// read_product_event_row copies each row into strings of its own, which lets the whole list
// outlive the statement.
base::Result<std::vector<model::ProductEvent>> collect_events(sqlite::Statement& stmt) {
  return sqlite::collect_rows(stmt, read_product_event_row);
}

}  // namespace

// Writes a single catalogue row outside a delivery batch. The merging and one-minute rules of
// upsert_catalog_row apply, but no checkpoint is involved and the session id is taken as given.
base::Status upsert_product_catalog_row(Store& store, const ProductCatalogRow& row) {
  return upsert_catalog_row(store, row);
}

// Applies one batch whole or not at all. With revision 7 stored, a call expecting 7 and carrying a
// checkpoint of revision 8 succeeds and leaves 8. Sending the same call again finds 8 where 7 is
// expected and is refused with kRevisionChanged, so a repeated delivery does not store its events
// twice.
base::Status commit_product_delivery(Store& store, std::optional<std::uint64_t> expected_revision,
                                     const DeliveryCheckpoint& checkpoint,
                                     std::span<const ProductCatalogRow> catalog,
                                     std::span<const model::ProductEvent> events) {
  if (auto st = check_checkpoint(expected_revision, checkpoint); !st) return st;
  auto tx = begin(store);
  if (!tx) return base::fail(std::move(tx.error()));
  // Any return before the commit drops the guard, which rolls back.
  if (auto st = check_stored_revision(store, expected_revision, checkpoint.session_id); !st) {
    return st;
  }
  if (auto st = store_batch(store, checkpoint, catalog, events); !st) return st;
  return commit(*tx);
}

// Gives nullopt for a session without a checkpoint. That case and the revision of a found one map
// directly to the expected_revision of the next commit_product_delivery.
base::Result<std::optional<DeliveryCheckpoint>> get_delivery_checkpoint(
    Store& store, std::string_view session_id) {
  auto stmt = store.db.prepare(
      "SELECT revision,probe_id,last_sequence,catalog_revision,state_json "
      "FROM product_delivery_checkpoints WHERE session_id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return base::fail(std::move(st.error()));
  return single_row(*stmt, [&](const sqlite::Statement& row) -> base::Result<DeliveryCheckpoint> {
    DeliveryCheckpoint c;
    // The id is copied from the argument because the query does not select it.
    c.session_id = std::string(session_id);
    auto revision = row.column_u64_clamped(0);
    if (!revision) return base::fail(std::move(revision.error()));
    auto probe = utf8_text(row, 1);
    if (!probe) return base::fail(std::move(probe.error()));
    auto last = row.column_u64_clamped(2);
    if (!last) return base::fail(std::move(last.error()));
    auto catalog = row.column_u64_clamped(3);
    if (!catalog) return base::fail(std::move(catalog.error()));
    auto state = utf8_text(row, 4);
    if (!state) return base::fail(std::move(state.error()));
    c.revision = *revision;
    c.probe_id = std::move(*probe);
    c.last_sequence = *last;
    c.catalog_revision = *catalog;
    c.state_json = std::move(*state);
    return c;
  });
}

// Gives nullopt when no mark is set, which is also the state after each successful
// commit_product_delivery for the session.
base::Result<std::optional<DeliveryRetry>> get_delivery_retry(Store& store,
                                                              std::string_view session_id) {
  auto stmt = store.db.prepare(
      "SELECT probe_id,through_sequence,catalog_revision,started_at "
      "FROM product_delivery_retries WHERE session_id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, session_id); !st) return base::fail(std::move(st.error()));
  return single_row(*stmt, [](const sqlite::Statement& row) -> base::Result<DeliveryRetry> {
    DeliveryRetry r;
    auto probe = utf8_text(row, 0);
    if (!probe) return base::fail(std::move(probe.error()));
    auto through = row.column_u64_clamped(1);
    if (!through) return base::fail(std::move(through.error()));
    auto catalog = row.column_u64_clamped(2);
    if (!catalog) return base::fail(std::move(catalog.error()));
    auto started = utf8_text(row, 3);
    if (!started) return base::fail(std::move(started.error()));
    r.probe_id = std::move(*probe);
    r.through_sequence = *through;
    r.catalog_revision = *catalog;
    r.started_at = std::move(*started);
    return r;
  });
}

// Keeps at most one mark per session and only ever raises it. Over a mark of probe p at sequence
// 40 and catalogue 3, a new one of p at 35 and 5 leaves 40 and 5, and started_at keeps the time of
// the first mark. A mark from a different probe changes nothing while the old one stands, and the
// call still succeeds.
base::Status mark_delivery_retry(Store& store, std::string_view session_id,
                                 std::string_view probe_id, std::uint64_t through_sequence,
                                 std::uint64_t catalog_revision, std::string_view started_at) {
  auto stmt = store.db.prepare(
      "INSERT INTO product_delivery_retries(session_id,probe_id,through_sequence,"
      "catalog_revision,started_at) VALUES(?1,?2,?3,?4,?5) "
      "ON CONFLICT(session_id) DO UPDATE SET "
      "through_sequence=max(product_delivery_retries.through_sequence,excluded.through_sequence),"
      "catalog_revision=max(product_delivery_retries.catalog_revision,excluded.catalog_revision) "
      "WHERE product_delivery_retries.probe_id=excluded.probe_id");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st =
          all_ok({stmt->bind_text(1, session_id), stmt->bind_text(2, probe_id),
                  stmt->bind_u64_saturating(3, through_sequence),
                  stmt->bind_u64_saturating(4, catalog_revision), stmt->bind_text(5, started_at)});
      !st) {
    return st;
  }
  return stmt->run();
}

// A plain INSERT without a conflict clause: a row that breaks a table constraint is an error and
// is not merged or skipped. Within a batch that error undoes the whole batch.
base::Status insert_product_event(Store& store, const model::ProductEvent& e) {
  auto stmt = store.db.prepare(
      "INSERT INTO product_events(id,monitor_session_id,recording_id,recording_part_id,"
      "promotion_id,product_id,shop_id,title,cover_url,detail_url,catalog_index,occurrence_no,"
      "event_utc,event_monotonic_ns,offset_ms,source_msg_id,source_method,observer_version,"
      "confidence,created_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20)");
  if (!stmt) return base::fail(std::move(stmt.error()));
  // Widened to the type the bind call takes; an absent index is stored as NULL, which
  // read_event_view turns back into an absent one.
  std::optional<std::int64_t> index;
  if (e.catalog_index) index = *e.catalog_index;
  if (auto st = all_ok({stmt->bind_text(1, e.id),
                        stmt->bind_text(2, e.monitor_session_id),
                        stmt->bind_text(3, e.recording_id),
                        stmt->bind_optional_text(4, e.recording_part_id),
                        stmt->bind_text(5, e.promotion_id),
                        stmt->bind_text(6, e.product_id),
                        stmt->bind_text(7, e.shop_id),
                        stmt->bind_text(8, e.title),
                        stmt->bind_text(9, e.cover_url),
                        stmt->bind_text(10, e.detail_url),
                        stmt->bind_optional_int64(11, index),
                        stmt->bind_int64(12, e.occurrence_no),
                        stmt->bind_text(13, e.event_utc),
                        stmt->bind_u64_saturating(14, e.event_monotonic_ns),
                        stmt->bind_optional_u64_saturating(15, e.offset_ms),
                        stmt->bind_text(16, e.source_msg_id),
                        stmt->bind_text(17, e.source_method),
                        stmt->bind_text(18, e.observer_version),
                        stmt->bind_double(19, e.confidence),
                        stmt->bind_text(20, e.created_at)});
      !st) {
    return st;
  }
  return stmt->run();
}

// Numbers the next presentation of a product within a session by counting the stored ones: none
// gives 1, two give 3. Events not yet inserted are not counted, so a caller that numbers several
// of the same promotion before storing them has to allow for those itself.
base::Result<std::uint32_t> next_occurrence_no(Store& store, std::string_view session_id,
                                               std::string_view promotion_id) {
  auto stmt = store.db.prepare(
      "SELECT COUNT(*) FROM product_events WHERE monitor_session_id=?1 AND promotion_id=?2");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = all_ok({stmt->bind_text(1, session_id), stmt->bind_text(2, promotion_id)}); !st) {
    return base::fail(std::move(st.error()));
  }
  auto count = single_row(*stmt, [](const sqlite::Statement& row) { return count_u32(row, 0); });
  if (!count) return base::fail(std::move(count.error()));
  const std::uint32_t n = count->value_or(0);
  // At the 32-bit maximum the number stays there, since adding 1 would wrap to 0.
  return n == kMaxU32 ? n : n + 1;
}

namespace {

// Returns the statement bound but not yet stepped, shared by the copying list and the walk so that
// both see the same rows in the same order. The LEFT JOIN keeps events that have no part. The id
// settles ties between events with equal monotonic times, which makes the order repeatable.
base::Result<sqlite::Statement> recording_events(Store& store, std::string_view recording_id) {
  std::string sql = "SELECT ";
  sql += kEventColumns;
  sql +=
      " FROM product_events e LEFT JOIN recording_parts p ON p.id=e.recording_part_id "
      "WHERE e.recording_id=?1 ORDER BY e.event_monotonic_ns,e.id";
  auto stmt = store.db.prepare(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, recording_id); !st) return base::fail(std::move(st.error()));
  return stmt;
}

}  // namespace

base::Result<std::vector<model::ProductEvent>> list_product_events(Store& store,
                                                                   std::string_view recording_id) {
  auto stmt = recording_events(store, recording_id);
  if (!stmt) return base::fail(std::move(stmt.error()));
  return collect_events(*stmt);
}

// Visits the events one row at a time without building a list. The first error, from the database,
// from decoding or from the visitor, ends the walk and is returned; visits already made are not
// undone.
base::Status for_each_product_event(
    Store& store, std::string_view recording_id,
    const std::function<base::Status(const ProductEventFields&)>& visit) {
  auto stmt = recording_events(store, recording_id);
  if (!stmt) return base::fail(std::move(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return {};
    auto view = read_event_view(std::as_const(*stmt));
    if (!view) return base::fail(std::move(view.error()));
    // The fields point into the current row and die with the next step, so a visitor that wants to
    // keep a text must copy it.
    if (auto st = visit(view->fields); !st) return st;
  }
}

base::Result<ProductEventPage> product_events_for_file(Store& store, std::string_view recording_id,
                                                       std::string_view file_path,
                                                       std::uint32_t offset) {
  auto recording = get_recording(store, recording_id);
  if (!recording) {
    // A missing recording gets its own message, while other failures keep theirs, so a database
    // error is not reported as an unknown recording.
    if (is_no_row(recording.error())) return base::fail(std::string(kNoRecording));
    return base::fail(std::move(recording.error()));
  }
  if (recording->platform != "douyin") return base::fail(std::string(kDouyinOnly));
  if (!model::recording_file_ready(*recording, file_path)) {
    return base::fail(std::string(kFileNotReady));
  }

  // Both statements select the events whose part is this recording's part
  // with this path; events without a part are on no file.
  constexpr std::string_view kOnFile =
      " FROM product_events e JOIN recording_parts p ON p.id=e.recording_part_id "
      "WHERE e.recording_id=?1 AND p.recording_id=?1 AND p.file_path=?2";
  ProductEventPage page;
  {
    // total counts every event on the file, whatever the page, so a caller can tell how many pages
    // there are. The block ends this statement before the page query is prepared.
    std::string sql = "SELECT COUNT(*)";
    sql += kOnFile;
    auto stmt = store.db.prepare(sql);
    if (!stmt) return base::fail(std::move(stmt.error()));
    if (auto st = all_ok({stmt->bind_text(1, recording_id), stmt->bind_text(2, file_path)}); !st) {
      return base::fail(std::move(st.error()));
    }
    auto total = single_row(*stmt, [](const sqlite::Statement& row) { return count_u32(row, 0); });
    if (!total) return base::fail(std::move(total.error()));
    page.total = total->value_or(0);
  }
  std::string sql = "SELECT ";
  sql += kEventColumns;
  sql += kOnFile;
  // The id in the ordering matters for paging: without it, events with equal times could change
  // places between two queries and be shown twice or left out.
  sql += " ORDER BY e.event_monotonic_ns,e.id LIMIT ?3 OFFSET ?4";
  auto stmt = store.db.prepare(sql);
  if (!stmt) return base::fail(std::move(stmt.error()));
  // A larger offset is cut to kProductEventMaxOffset and does not fail. An offset past the last
  // event gives an empty page with total still filled in.
  if (auto st = all_ok({stmt->bind_text(1, recording_id), stmt->bind_text(2, file_path),
                        stmt->bind_int64(3, kProductEventPageSize),
                        stmt->bind_int64(4, std::min(offset, kProductEventMaxOffset))});
      !st) {
    return base::fail(std::move(st.error()));
  }
  auto items = collect_events(*stmt);
  if (!items) return base::fail(std::move(items.error()));
  page.items = std::move(*items);
  return page;
}

// Counts all events of the recording, with or without a part, so it can exceed the total that
// product_events_for_file gives for its files.
base::Result<std::uint64_t> count_product_events(Store& store, std::string_view recording_id) {
  auto stmt = store.db.prepare("SELECT COUNT(*) FROM product_events WHERE recording_id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, recording_id); !st) return base::fail(std::move(st.error()));
  auto count =
      single_row(*stmt, [](const sqlite::Statement& row) { return row.column_u64_clamped(0); });
  if (!count) return base::fail(std::move(count.error()));
  return count->value_or(0);
}

base::Result<std::optional<std::string>> earliest_product_event_utc(Store& store,
                                                                    std::string_view recording_id) {
  // Not MIN(): the walk reads each time as UTF-8 text and fails on one that
  // is not, and this must give the same answer as the walk.
  auto stmt = store.db.prepare("SELECT event_utc FROM product_events WHERE recording_id=?1");
  if (!stmt) return base::fail(std::move(stmt.error()));
  if (auto st = stmt->bind_text(1, recording_id); !st) return base::fail(std::move(st.error()));
  // Stays absent when the recording has no events, which is a normal result and not an error.
  std::optional<std::string> earliest;
  for (;;) {
    auto row = stmt->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return earliest;
    auto utc = columns::utf8_view(std::as_const(*stmt), 0);
    if (!utc) return base::fail(std::move(utc.error()));
    // The comparison is by bytes, so it finds the earliest time as long as the stored texts share
    // one format and time offset. The text is copied only when it wins, because the view is gone
    // after the next step.
    if (!earliest || *utc < *earliest) earliest = std::string(*utc);
  }
}

// Goes through read_event_view, so the list accepts and rejects the same rows as the walk, then
// copies each text so that the event no longer depends on the statement.
base::Result<model::ProductEvent> read_product_event_row(const sqlite::Statement& row) {
  auto view = read_event_view(row);
  if (!view) return base::fail(std::move(view.error()));
  const EventRowView& v = *view;
  const ProductEventFields& f = v.fields;
  model::ProductEvent e;
  e.id = v.id;
  e.monitor_session_id = v.monitor_session_id;
  e.recording_id = v.recording_id;
  if (f.recording_part_id) e.recording_part_id = std::string(*f.recording_part_id);
  e.recording_file_path = v.recording_file_path;
  e.promotion_id = f.promotion_id;
  e.product_id = f.product_id;
  e.shop_id = f.shop_id;
  e.title = f.title;
  e.cover_url = v.cover_url;
  e.detail_url = f.detail_url;
  e.catalog_index = f.catalog_index;
  e.occurrence_no = f.occurrence_no;
  e.event_utc = f.event_utc;
  e.event_monotonic_ns = v.event_monotonic_ns;
  e.offset_ms = f.offset_ms;
  e.source_msg_id = v.source_msg_id;
  e.source_method = f.source_method;
  e.observer_version = v.observer_version;
  e.confidence = v.confidence;
  e.created_at = v.created_at;
  return e;
}

// The opposite direction of read_product_event_row: it lets an event already held in memory be
// passed where the walk's fields are expected. Nothing is copied but the numbers; the texts point
// into e, which has to outlive the result, so a temporary event must not be passed if the fields
// are kept.
ProductEventFields fields_of(const model::ProductEvent& e) {
  ProductEventFields f;
  if (e.recording_part_id) f.recording_part_id = *e.recording_part_id;
  f.promotion_id = e.promotion_id;
  f.product_id = e.product_id;
  f.shop_id = e.shop_id;
  f.title = e.title;
  f.detail_url = e.detail_url;
  f.catalog_index = e.catalog_index;
  f.occurrence_no = e.occurrence_no;
  f.event_utc = e.event_utc;
  f.offset_ms = e.offset_ms;
  f.source_method = e.source_method;
  return f;
}

}  // namespace plumacast::store
