/*
 * Checks how a batch of product messages is stored: a checkpoint, catalogue rows and events go in
 * together or not at all. The fixture prepares two recordings with one session each, and commit()
 * passes a batch on with the checkpoint revision the caller believes is stored. Tests compare full
 * dumps around refused or failing batches and read single columns after accepted ones. The later
 * tests cover the reading side: occurrence numbers, the event list, the row by row walk and the
 * paged list for one file.
 */
#include "plumacast/store/product_delivery.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "plumacast/model/recording.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recordings.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using store::DeliveryCheckpoint;
using store::ProductCatalogRow;

// SQLite integers are signed 64 bit, so values between these two limits fit the C++ fields but not
// the columns.
constexpr std::uint64_t kMaxU64 = UINT64_MAX;
constexpr std::uint64_t kMaxI64 = INT64_MAX;

// A Douyin recording "r1" with two files and its session "s1"; a second
// recording "r2" with session "s2".
class ProductDeliveryTest : public StoreTest {
 protected:
  // Recordings come first because the parts and sessions refer to them. The second recording and
  // session exist so that tests can show a batch for s1 leaves s2 alone.
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    add_recording("r1", "douyin", {"/v/r1_000.ts", "/v/r1_001.ts"});
    add_recording("r2", "douyin", {});
    sql("INSERT INTO recording_parts(id,recording_id,sequence,file_path,process_spawned_at,"
        "started_at,created_at) VALUES"
        "('p0','r1',0,'/v/r1_000.ts','t','t','t'),('p1','r1',1,'/v/r1_001.ts','t','t','t');");
    for (const char* n : {"1", "2"}) {
      store::ProductSession s;
      s.id = std::string("s") + n;
      s.recording_id = std::string("r") + n;
      s.room_id = "room";
      s.started_at = "2026-03-01T10:00:00+00:00";
      s.observer_version = "v5";
      s.status = "healthy";
      // A known earlier progress, so a test can tell a session that was advanced from one that was
      // left untouched.
      s.last_message_at = "2026-03-01T10:00:01+00:00";
      s.last_confirmed_promotion_id = "before";
      s.last_confirmed_title = "之前";
      auto st = store::insert_product_session(store(), s);
      ASSERT_TRUE(st.has_value()) << st.error().message;
    }
  }

  // With an empty parts list the recording's only file is its main path, /v/<id>.ts. The status
  // counts as finished; a test that needs a running recording changes it afterwards.
  void add_recording(const std::string& id, const std::string& platform,
                     std::vector<std::string> parts) {
    model::Recording r;
    r.id = id;
    r.room_id = "room";
    r.room_name = "主播";
    r.platform = platform;
    r.file_path = "/v/" + id + ".ts";
    r.started_at = "2026-03-01T10:00:00+00:00";
    r.status = "完成";
    r.parts = std::move(parts);
    auto st = store::insert_recording(store(), r);
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ASSERT_TRUE(store::close_recording_end(store(), id).has_value());
  }

  // The contents depend on the revision, so a stored row shows which batch wrote it: revision 2
  // gives last_sequence 20 and the state {"seen":2}.
  static DeliveryCheckpoint checkpoint(std::uint64_t revision, std::string session = "s1") {
    return DeliveryCheckpoint{
        std::move(session), revision, "probe-a",
        10 * revision,      3,        "{\"seen\":" + std::to_string(revision) + "}"};
  }

  // Belongs to s1 and r1 and, by default, to the first file. The recording_file_path is left
  // empty, since it is not the writer's to give: reading fills it from the part row.
  static model::ProductEvent event(const std::string& id, const std::string& promotion,
                                   std::uint32_t occurrence, std::uint64_t monotonic_ns,
                                   std::optional<std::string> part = "p0") {
    model::ProductEvent e;
    e.id = id;
    e.monitor_session_id = "s1";
    e.recording_id = "r1";
    e.recording_part_id = std::move(part);
    e.promotion_id = promotion;
    e.product_id = "prod-" + promotion;
    e.shop_id = "shop";
    e.title = "商品" + promotion;
    e.cover_url = "https://img/c.jpg";
    e.detail_url = "https://item/" + promotion;
    e.catalog_index = 2;
    e.occurrence_no = occurrence;
    e.event_utc = "2026-03-01T10:05:00+00:00";
    e.event_monotonic_ns = monotonic_ns;
    // Whole milliseconds, rounded down: 9'000'000 ns gives 9, and the tiny times such as 5 ns used
    // in many tests give 0.
    e.offset_ms = monotonic_ns / 1'000'000;
    e.source_msg_id = "m-" + id;
    e.source_method = "WebcastProductChangeMessage";
    e.observer_version = "v5";
    e.confidence = 0.75;
    e.created_at = "2026-03-01T10:05:01+00:00";
    return e;
  }

  // One time serves as both first and last sighting, as for a product seen for the first time.
  // Tests of the update rules set the two fields apart themselves.
  static ProductCatalogRow catalog_row(const std::string& promotion, const std::string& seen) {
    return ProductCatalogRow{
        "s1", promotion, "prod", "shop", "保温杯", "https://img/c.jpg", "https://item/1",
        4,    seen,      seen};
  }

  // An expected value of nullopt states that no checkpoint is stored yet for the session.
  // Otherwise it is the revision the caller read before building the batch.
  base::Status commit(std::optional<std::uint64_t> expected, const DeliveryCheckpoint& c,
                      const std::vector<ProductCatalogRow>& catalog = {},
                      const std::vector<model::ProductEvent>& events = {}) {
    return store::commit_product_delivery(store(), expected, c, catalog, events);
  }

  // No column list, so the five values must follow the table's column order and count.
  void add_retry(const std::string& session) {
    sql("INSERT INTO product_delivery_retries VALUES('" + session +
        "','probe-a',5,2,'2026-03-01T10:00:00+00:00');");
  }
};

// Two separate rules are checked. The new revision must be the expected one plus 1, or 1 when
// nothing is expected, else the checkpoint is invalid; and the expected one must match what is
// stored, else the caller has to read again. For example 1 to 3 breaks the first rule, while 4 to
// 5 keeps it but fails the second because 1 is stored.
TEST_P(ProductDeliveryTest, RevisionsChainFromOneAndOutdatedBatchesAreRefused) {
  const std::string invalid = "商品接收检查点无效";
  const std::string changed = "商品接收代次已变化，请重读检查点";
  struct Case {
    const char* name;
    bool stored_first;  // a checkpoint with revision 1 exists
    std::optional<std::uint64_t> expected;
    std::uint64_t revision;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"first", false, std::nullopt, 1, ""},
      {"first_not_one", false, std::nullopt, 2, invalid},
      {"first_zero", false, std::nullopt, 0, invalid},
      {"first_claims_base", false, 1, 2, changed},
      {"second_without_base", true, std::nullopt, 1, changed},
      {"second", true, 1, 2, ""},
      {"second_skips", true, 1, 3, invalid},
      {"second_wrong_base", true, 4, 5, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the checkpoint is reset between cases; events of accepted cases stay in the table.
    sql("DELETE FROM product_delivery_checkpoints;");
    if (c.stored_first) {
      ASSERT_TRUE(commit(std::nullopt, checkpoint(1)));
    }
    const std::string before = dump();
    // The case name makes the event id unique, since an id left by an earlier accepted case would
    // be refused as a duplicate.
    auto st = commit(c.expected, checkpoint(c.revision), {catalog_row("a", "2026-03-01T10:00:00Z")},
                     {event(std::string("e-") + c.name, "a", 1, 5)});
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message;
      EXPECT_EQ(sql("SELECT revision FROM product_delivery_checkpoints;"),
                std::to_string(c.revision) + "\n");
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.error);
      // The batch also carried a catalogue row and an event, so equal dumps show that neither was
      // kept.
      EXPECT_EQ(dump(), before);
    }
  }
}

// Two writers read revision 1 and both build revision 2. The first moves the stored value to 2, so
// the second, still expecting 1, is refused instead of overwriting the first one's state.
TEST_P(ProductDeliveryTest, TwoBatchesOnTheSameCheckpointOnlyTheFirstLands) {
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1)));
  auto base = store::get_delivery_checkpoint(store(), "s1");
  // The outer value tells whether the read worked, the inner one whether a checkpoint exists, so
  // both are checked before the double dereference.
  ASSERT_TRUE(base.has_value() && base->has_value());
  EXPECT_EQ(**base, checkpoint(1));

  ASSERT_TRUE(commit((*base)->revision, checkpoint(2), {}, {event("e1", "a", 1, 5)}));
  const std::string before = dump();
  auto second = commit((*base)->revision, checkpoint(2), {}, {event("e2", "a", 2, 6)});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "商品接收代次已变化，请重读检查点");
  EXPECT_EQ(dump(), before);
}

TEST_P(ProductDeliveryTest, StateSizeAndProbeAreCheckedBeforeTheDatabase) {
  DeliveryCheckpoint at_limit = checkpoint(1);
  // Not JSON, yet accepted further down: the state is stored as plain text and only its size is
  // checked here.
  at_limit.state_json = std::string(store::kMaxDeliveryStateBytes, 'x');
  DeliveryCheckpoint over = at_limit;
  over.state_json += 'x';
  DeliveryCheckpoint no_probe = checkpoint(1);
  no_probe.probe_id = "";
  // An unknown session would fail inside the transaction; these fail first.
  DeliveryCheckpoint over_unknown = over;
  // Both faults are present at once. Getting the invalid checkpoint message rather than the
  // missing row error proves which check runs first.
  over_unknown.session_id = "nope";

  const std::string before = dump();
  for (const auto* c : {&over, &no_probe, &over_unknown}) {
    auto st = commit(std::nullopt, *c);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "商品接收检查点无效");
  }
  EXPECT_EQ(dump(), before);

  // The limit itself is allowed; one byte more was refused above.
  ASSERT_TRUE(commit(std::nullopt, at_limit));
  EXPECT_EQ(sql("SELECT length(state_json) FROM product_delivery_checkpoints;"), "524288\n");
}

// The last event of the batch supplies the session's new message time, promotion and title. The
// rows of s2, its retry included, must stay as they were.
TEST_P(ProductDeliveryTest, BatchStoresEverythingAndAdvancesTheSession) {
  add_retry("s1");
  add_retry("s2");
  // UTC with whole seconds and no offset, taken before the commit as a lower bound for updated_at.
  const std::string start = sql("SELECT strftime('%Y-%m-%dT%H:%M:%S','now');");
  // Placed in the second file with its own event time, so the session's new values can only come
  // from this event and not from e1.
  auto last = event("e2", "b", 1, 9'000'000, "p1");
  last.event_utc = "2026-03-01T10:09:00+00:00";
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1), {catalog_row("a", "2026-03-01T10:00:00+00:00")},
                     {event("e1", "a", 1, 5'000'000), last}));

  EXPECT_EQ(sql("SELECT last_message_at,last_confirmed_promotion_id,last_confirmed_title "
                "FROM product_monitor_sessions ORDER BY id;"),
            "2026-03-01T10:09:00+00:00|b|商品b\n2026-03-01T10:00:01+00:00|before|之前\n");
  EXPECT_EQ(sql("SELECT session_id FROM product_delivery_retries;"), "s2\n");
  EXPECT_EQ(sql("SELECT session_id,revision,probe_id,last_sequence,catalog_revision,state_json "
                "FROM product_delivery_checkpoints;"),
            "s1|1|probe-a|10|3|{\"seen\":1}\n");
  const std::string updated = sql("SELECT updated_at FROM product_delivery_checkpoints;");
  // The output of sql() ends in a newline, which is cut off first; left in, it would stand after
  // +00:00 and the pattern would not match.
  EXPECT_EQ(sql("SELECT '" + updated.substr(0, updated.size() - 1) +
                "' GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*+00:00';"),
            "1\n");
  // Plain text comparison works because both times have the same fixed layout. If they fall in the
  // same second, start is the shorter text with the same beginning and so sorts first.
  EXPECT_GE(updated, start);
  EXPECT_EQ(sql("SELECT * FROM product_catalog;"),
            "s1|a|prod|shop|保温杯|https://img/c.jpg|https://item/1|4|2026-03-01T10:00:00+00:00|"
            "2026-03-01T10:00:00+00:00\n");

  auto events = store::list_product_events(store(), "r1");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  // What reading adds is filled in by hand: the path comes from the event's part, p0 for the first
  // file and p1 for the second.
  auto e1 = event("e1", "a", 1, 5'000'000);
  e1.recording_file_path = "/v/r1_000.ts";
  last.recording_file_path = "/v/r1_001.ts";
  EXPECT_EQ(*events, (std::vector<model::ProductEvent>{e1, last}));
}

// A batch may bring nothing but a new checkpoint. The session row then stays exactly as it was,
// but the pending retry is still cleared, because the delivery itself succeeded.
TEST_P(ProductDeliveryTest, BatchWithoutEventsKeepsTheSessionProgress) {
  add_retry("s1");
  const std::string session_before = sql("SELECT * FROM product_monitor_sessions WHERE id='s1';");
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1)));
  EXPECT_EQ(sql("SELECT * FROM product_monitor_sessions WHERE id='s1';"), session_before);
  EXPECT_EQ(sql("SELECT count(*) FROM product_delivery_retries;"), "0\n");
  EXPECT_EQ(sql("SELECT revision FROM product_delivery_checkpoints;"), "1\n");
}

TEST_P(ProductDeliveryTest, ForeignRowsRefuseTheWholeBatch) {
  add_retry("s1");
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1)));
  const std::string before = dump();

  // Each foreign row differs from a valid one in a single id, so only that id can be the reason
  // for the refusal.
  auto other_recording = event("e3", "c", 1, 7);
  other_recording.recording_id = "r2";
  auto other_session = event("e3", "c", 1, 7);
  other_session.monitor_session_id = "s2";
  auto foreign_catalog = catalog_row("z", "2026-03-01T10:00:00+00:00");
  foreign_catalog.monitor_session_id = "s2";

  struct Case {
    const char* name;
    std::vector<ProductCatalogRow> catalog;
    std::vector<model::ProductEvent> events;
    std::string error;
  };
  // In every case the foreign row comes after valid ones, so a check made row by row would already
  // have written something that has to be undone.
  const Case cases[] = {
      {"third_event_other_recording",
       {catalog_row("a", "2026-03-01T10:00:00+00:00")},
       {event("e1", "a", 1, 5), event("e2", "b", 1, 6), other_recording},
       "商品事件不属于当前录制会话"},
      {"event_other_session",
       {},
       {event("e1", "a", 1, 5), other_session},
       "商品事件不属于当前录制会话"},
      {"catalog_other_session",
       {catalog_row("a", "2026-03-01T10:00:00+00:00"), foreign_catalog},
       {event("e1", "a", 1, 5)},
       "商品目录不属于当前采集会话"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Step 1 to 2 is a valid successor of the stored checkpoint, which rules out a refusal over
    // the revision.
    auto st = commit(1, checkpoint(2), c.catalog, c.events);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(dump(), before);
  }

  // A session that does not exist.
  auto st = commit(std::nullopt, checkpoint(1, "nope"));
  ASSERT_FALSE(st.has_value());
  // The missing session is recognised by the kind of error, not by a message text.
  EXPECT_TRUE(store::is_no_row(st.error())) << st.error().message;
  EXPECT_EQ(dump(), before);
}

TEST_P(ProductDeliveryTest, AFailureInAnyStatementLeavesNothing) {
  // A catalogue row and a checkpoint exist already, so both the insert and
  // the update paths of the upserts are reached.
  add_retry("s1");
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1), {catalog_row("a", "2026-03-01T10:00:00+00:00")}));
  // The commit just above cleared the first retry. Without a new one the DELETE step below would
  // find no row to fail on.
  add_retry("s1");
  const std::string before = dump();
  struct Step {
    const char* table;
    const char* op;
  };
  // One entry for each kind of write the batch makes, so a failure is tried at the first write, at
  // the last and in between.
  const Step steps[] = {
      {"product_catalog", "INSERT"},
      {"product_catalog", "UPDATE"},
      {"product_events", "INSERT"},
      {"product_monitor_sessions", "UPDATE"},
      {"product_delivery_checkpoints", "UPDATE"},
      {"product_delivery_retries", "DELETE"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.table) + " " + s.op);
    fail_on(s.table, s.op);
    // Product "a" is already stored and comes five minutes later, past the one minute limit, so it
    // is updated even though its values are equal. Product "b" is new and is inserted.
    auto st = commit(1, checkpoint(2),
                     {catalog_row("a", "2026-03-01T10:05:00+00:00"),
                      catalog_row("b", "2026-03-01T10:05:00+00:00")},
                     {event("e1", "a", 1, 5), event("e2", "b", 1, 6)});
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find("forced failure"), std::string::npos) << st.error().message;
    // Cleared before the comparison, because the reference dump was taken before fail_on.
    clear_failures();
    EXPECT_EQ(dump(), before);
    // An open transaction would survive in the connection and disturb the next step, even if the
    // data looks the same.
    EXPECT_FALSE(store().db.in_transaction());
  }
  // The first checkpoint's insert path.
  sql("DELETE FROM product_delivery_checkpoints;");
  // With no checkpoint stored, the next commit has to insert one; the loop above could reach only
  // the update.
  const std::string empty = dump();
  fail_on("product_delivery_checkpoints", "INSERT");
  auto st = commit(std::nullopt, checkpoint(1), {}, {event("e1", "a", 1, 5)});
  ASSERT_FALSE(st.has_value());
  clear_failures();
  EXPECT_EQ(dump(), empty);

  // And with nothing in the way the same batch lands.
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1), {}, {event("e1", "a", 1, 5)}));
}

// Values beyond the signed range are cut to 9223372036854775807 when stored, instead of turning
// negative. The arithmetic on revisions has to stop at the top in the same spirit rather than wrap
// around.
TEST_P(ProductDeliveryTest, CountersAboveTheSignedRangeAreStoredAsItsLargestValue) {
  sql("INSERT INTO product_delivery_checkpoints VALUES('s1',9223372036854775807,'probe-a',1,1,"
      "'{}','t');");
  auto stored = store::get_delivery_checkpoint(store(), "s1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->revision, kMaxI64);

  // One more than the stored revision in unsigned arithmetic, so it is accepted as the successor.
  // Stored, it is cut back to the same largest value as before.
  DeliveryCheckpoint big = checkpoint(kMaxI64 + 1);
  big.last_sequence = kMaxU64;
  big.catalog_revision = kMaxI64 + 5;
  auto far = event("e1", "a", 1, kMaxU64);
  far.offset_ms = kMaxU64;
  ASSERT_TRUE(commit((*stored)->revision, big, {}, {far}));
  EXPECT_EQ(
      sql("SELECT revision,last_sequence,catalog_revision FROM product_delivery_checkpoints;"),
      "9223372036854775807|9223372036854775807|9223372036854775807\n");
  EXPECT_EQ(sql("SELECT event_monotonic_ns,offset_ms FROM product_events;"),
            "9223372036854775807|9223372036854775807\n");

  // The successor of the largest expected revision is that revision itself.
  auto top = commit(kMaxU64, checkpoint(kMaxU64));
  // The pair passes the successor rule, so the refusal comes from the comparison with the stored
  // 9223372036854775807.
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().message, "商品接收代次已变化，请重读检查点");
  // Revision 1 is valid only when nothing is expected; the largest expected value does not start
  // the chain again.
  auto wrapped = commit(kMaxU64, checkpoint(1));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message, "商品接收检查点无效");
}

// A catalogue row is rewritten only if a value changed or the stored last_seen_at is at least 60
// seconds old, which keeps repeated sightings from causing constant writes. The checkpoint still
// advances with every batch.
TEST_P(ProductDeliveryTest, CatalogueWritesOnlyWhatChangedOrAfterAMinute) {
  const std::string t0 = "2026-03-01T10:00:00+00:00";
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1), {catalog_row("a", t0)}));
  std::uint64_t revision = 1;
  // Each call needs the revision that follows the previous one, so the counter is shared by
  // reference and moves only after a successful commit. The assertion leaves the lambda alone, not
  // the test.
  auto again = [&](ProductCatalogRow row) {
    auto st = commit(revision, checkpoint(revision + 1), {row});
    ASSERT_TRUE(st.has_value()) << st.error().message;
    ++revision;
  };
  // An absent index is printed as a dash, so it can't be mistaken for an empty text in the
  // expected line.
  auto stored = [&] {
    return sql(
        "SELECT product_id,shop_id,title,cover_url,detail_url,ifnull(catalog_index,'-'),"
        "first_seen_at,last_seen_at FROM product_catalog;");
  };
  const std::string base = "prod|shop|保温杯|https://img/c.jpg|https://item/1|4|" + t0 + "|";

  // Same values 30 s later, and 59.999 s later: no write.
  again(catalog_row("a", "2026-03-01T10:00:30+00:00"));
  // The age is measured from the stored time, not from the last call: the sighting at 30 s was not
  // written, so this one is 59.999 s old and still just short of the limit.
  again(catalog_row("a", "2026-03-01T10:00:59.999+00:00"));
  EXPECT_EQ(stored(), base + t0 + "\n");
  // Exactly a minute later: only last_seen_at moves, first_seen_at never.
  auto minute = catalog_row("a", "2026-03-01T10:01:00+00:00");
  // An earlier first sighting is offered on purpose, and the stored one must win.
  minute.first_seen_at = "2026-03-01T09:00:00+00:00";
  again(minute);
  EXPECT_EQ(stored(), base + "2026-03-01T10:01:00+00:00\n");
  // Empty texts and an absent index keep the stored ones, and alone cause no
  // write.
  ProductCatalogRow blank{"s1", "a", "",           "",  "",
                          "",   "",  std::nullopt, "x", "2026-03-01T10:01:10+00:00"};
  // This comes 10 s after the stored time, so the minute rule can't cause a write either.
  again(blank);
  EXPECT_EQ(stored(), base + "2026-03-01T10:01:00+00:00\n");
  // A changed title or index is written at once, with the new last_seen_at.
  auto retitled = blank;
  // Only the title differs and just 20 s have passed, so the write can be due to the title alone.
  // The fields left empty keep their stored values.
  retitled.title = "新标题";
  retitled.last_seen_at = "2026-03-01T10:01:20+00:00";
  again(retitled);
  EXPECT_EQ(stored(), "prod|shop|新标题|https://img/c.jpg|https://item/1|4|" + t0 +
                          "|2026-03-01T10:01:20+00:00\n");
  auto moved = blank;
  // Zero is a real position, not an absent one, and must replace the stored 4. The title is empty
  // again here, so the new title from the step before has to survive.
  moved.catalog_index = 0;
  moved.last_seen_at = "2026-03-01T10:01:30+00:00";
  again(moved);
  EXPECT_EQ(stored(), "prod|shop|新标题|https://img/c.jpg|https://item/1|0|" + t0 +
                          "|2026-03-01T10:01:30+00:00\n");
}

// The numbering is counted per session and product and starts at 1. It is the caller's task to ask
// for the next number and count on within a batch; the commit stores the numbers it is given.
TEST_P(ProductDeliveryTest, OccurrenceNumbersContinueFromStoredEvents) {
  EXPECT_EQ(store::next_occurrence_no(store(), "s1", "a"), base::Result<std::uint32_t>(1));
  ASSERT_TRUE(store::insert_product_event(store(), event("old", "a", 1, 1)));
  auto next = store::next_occurrence_no(store(), "s1", "a");
  ASSERT_EQ(next, base::Result<std::uint32_t>(2));
  // Other sessions and products do not count.
  EXPECT_EQ(store::next_occurrence_no(store(), "s1", "b"), base::Result<std::uint32_t>(1));
  EXPECT_EQ(store::next_occurrence_no(store(), "s2", "a"), base::Result<std::uint32_t>(1));

  std::vector<model::ProductEvent> batch;
  for (std::uint32_t i = 0; i < 3; ++i) {
    // Gives 2, 3 and 4 at times 10, 11 and 12, all later than the stored event at time 1, so
    // ordering by time must yield 1 to 4.
    batch.push_back(event("n" + std::to_string(i), "a", *next + i, 10 + i));
  }
  ASSERT_TRUE(commit(std::nullopt, checkpoint(1), {}, batch));
  EXPECT_EQ(sql("SELECT group_concat(occurrence_no) FROM (SELECT occurrence_no FROM "
                "product_events ORDER BY event_monotonic_ns);"),
            "1,2,3,4\n");
  EXPECT_EQ(store::next_occurrence_no(store(), "s1", "a"), base::Result<std::uint32_t>(5));
  EXPECT_EQ(store::count_product_events(store(), "r1"), base::Result<std::uint64_t>(4));
  EXPECT_EQ(store::count_product_events(store(), "r2"), base::Result<std::uint64_t>(0));

  // A duplicate id is the database's refusal.
  auto dup = store::insert_product_event(store(), event("old", "a", 9, 99));
  // Occurrence 9 and time 99 are new, so the id is what clashes.
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
}

// Reading has to cope with rows that the store itself would not write. Numbers are lifted to the
// smallest value their field allows, 0 in general and 1 for the occurrence, while NULL stays
// absent. Values of the wrong type or encoding are an error instead.
TEST_P(ProductDeliveryTest, StoredValuesOutsideTheirRangeReadBackSafely) {
  // Written by hand with the checks of the store bypassed.
  sql("INSERT INTO product_events(id,monitor_session_id,recording_id,recording_part_id,"
      "promotion_id,catalog_index,occurrence_no,event_utc,event_monotonic_ns,offset_ms,"
      "observer_version,confidence,created_at) VALUES"
      "('b','s1','r1','p0','a',-3,0,'t',-5,-7,'v',1,'t'),"
      "('a','s1','r1','gone','a',NULL,-2,'t',-5,NULL,'v',0.5,'t'),"
      "('c','s1','r1',NULL,'a',7,3,'t',2,4,'v',0,'t');"
      "INSERT INTO product_delivery_retries VALUES('s1','probe',-1,-2,'t');");
  auto events = store::list_product_events(store(), "r1");
  ASSERT_TRUE(events.has_value()) << events.error().message;
  ASSERT_EQ(events->size(), 3u);
  // Equal times order by id.
  const auto& a = (*events)[0];
  const auto& b = (*events)[1];
  const auto& c = (*events)[2];
  EXPECT_EQ(a.id, "a");
  // There is no part row with this id. The event is still listed and keeps the id, but no path can
  // be found for it.
  EXPECT_EQ(a.recording_part_id, std::optional<std::string>("gone"));
  EXPECT_EQ(a.recording_file_path, "");
  EXPECT_EQ(a.catalog_index, std::nullopt);
  // Stored as -2; occurrences start at 1, so that is the floor here and not 0.
  EXPECT_EQ(a.occurrence_no, 1u);
  EXPECT_EQ(a.offset_ms, std::nullopt);
  EXPECT_EQ(a.confidence, 0.5);
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.recording_file_path, "/v/r1_000.ts");
  // The stored -3 becomes 0, which stays distinct from the absent index of the first event.
  EXPECT_EQ(b.catalog_index, std::optional<std::uint32_t>(0));
  EXPECT_EQ(b.occurrence_no, 1u);
  // Both -5 times read as 0, and the order of a before b comes from the id.
  EXPECT_EQ(b.event_monotonic_ns, 0u);
  EXPECT_EQ(b.offset_ms, std::optional<std::uint64_t>(0));
  EXPECT_EQ(b.confidence, 1.0);
  EXPECT_EQ(c.id, "c");
  EXPECT_EQ(c.recording_part_id, std::nullopt);
  EXPECT_EQ(c.recording_file_path, "");
  EXPECT_EQ(c.occurrence_no, 3u);

  auto retry = store::get_delivery_retry(store(), "s1");
  ASSERT_TRUE(retry.has_value() && retry->has_value());
  // The stored -1 and -2 both read as 0.
  EXPECT_EQ(**retry, (store::DeliveryRetry{"probe", 0, 0, "t"}));
  auto none = store::get_delivery_retry(store(), "s2");
  // A session without a retry is a successful read with an empty result, not an error. The
  // checkpoint read below follows the same rule.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto no_checkpoint = store::get_delivery_checkpoint(store(), "s1");
  ASSERT_TRUE(no_checkpoint.has_value());
  EXPECT_FALSE(no_checkpoint->has_value());

  // The export's walk reads the same rows with the same rules, in order.
  std::vector<model::ProductEvent> walked;
  // The visitor copies the fields into events of its own, so they can be compared once the walk is
  // over. It takes no id, which is why the comparison goes by position.
  auto walk = store::for_each_product_event(
      store(), "r1", [&](const store::ProductEventFields& f) -> base::Status {
        model::ProductEvent e;
        if (f.recording_part_id) e.recording_part_id = std::string(*f.recording_part_id);
        e.promotion_id = f.promotion_id;
        e.product_id = f.product_id;
        e.shop_id = f.shop_id;
        e.title = f.title;
        e.detail_url = f.detail_url;
        e.catalog_index = f.catalog_index;
        e.occurrence_no = f.occurrence_no;
        e.event_utc = f.event_utc;
        e.offset_ms = f.offset_ms;
        e.source_method = f.source_method;
        walked.push_back(std::move(e));
        return {};
      });
  ASSERT_TRUE(walk.has_value()) << walk.error().message;
  ASSERT_EQ(walked.size(), events->size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    // fields_of brings both sides into the same form. The list and the walk read the table
    // separately, so a rule changed in one of them alone shows up here.
    const auto want = store::fields_of((*events)[i]);
    const auto got = store::fields_of(walked[i]);
    EXPECT_EQ(got.recording_part_id, want.recording_part_id) << i;
    EXPECT_EQ(got.catalog_index, want.catalog_index) << i;
    EXPECT_EQ(got.occurrence_no, want.occurrence_no) << i;
    EXPECT_EQ(got.offset_ms, want.offset_ms) << i;
    EXPECT_EQ(std::tie(got.promotion_id, got.title, got.event_utc, got.source_method),
              std::tie(want.promotion_id, want.title, want.event_utc, want.source_method))
        << i;
  }
  // A failing visit ends the walk with its error.
  int visits = 0;
  auto stopped = store::for_each_product_event(
      store(), "r1", [&](const store::ProductEventFields&) -> base::Status {
        ++visits;
        return base::fail(std::string("stop"));
      });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "stop");
  // Three rows match, so a count of 1 proves that the walk stopped at the first error and did not
  // merely report it at the end.
  EXPECT_EQ(visits, 1);

  // A text column holding a blob fails the whole list, and the walk.
  sql("UPDATE product_events SET title=X'00ff' WHERE id='c';");
  // The blob is in the last of the three rows, yet the rows before it are not returned as a
  // partial list.
  EXPECT_FALSE(store::list_product_events(store(), "r1").has_value());
  EXPECT_FALSE(store::for_each_product_event(store(), "r1", [](const auto&) -> base::Status {
                 return {};
               }).has_value());
  // So does invalid UTF-8 in a column the export does not show.
  sql("UPDATE product_events SET title='t', cover_url=CAST(X'ff' AS TEXT) WHERE id='c';");
  // The title is valid text again, so the single bad byte in cover_url is the only cause. The
  // visitor above never copies that column, but the walk checks it all the same.
  EXPECT_FALSE(store::list_product_events(store(), "r1").has_value());
  EXPECT_FALSE(store::for_each_product_event(store(), "r1", [](const auto&) -> base::Status {
                 return {};
               }).has_value());
}

TEST_P(ProductDeliveryTest, FileEventsArePagedForFinishedDouyinFilesOnly) {
  // 150 events on the second file, 1 on the first, 1 without a part.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<150) "
      "INSERT INTO product_events(id,monitor_session_id,recording_id,recording_part_id,"
      "promotion_id,occurrence_no,event_utc,event_monotonic_ns,offset_ms,observer_version,"
      "created_at) SELECT printf('e%03d',i),'s1','r1','p1','a',i,'t',1000-i,i,'v','t' FROM n;"
      "INSERT INTO product_events(id,monitor_session_id,recording_id,recording_part_id,"
      "promotion_id,occurrence_no,event_utc,event_monotonic_ns,observer_version,created_at) "
      "VALUES('x0','s1','r1','p0','a',1,'t',1,'v','t'),('x1','s1','r1',NULL,'a',1,'t',1,'v','t');");

  // Times are 1000 - i, so e150 at 850 comes first and e001 at 999 last, the reverse of the
  // insertion order. Reading in insertion order would therefore fail the checks below.
  auto first = store::product_events_for_file(store(), "r1", "/v/r1_001.ts", 0);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // The total counts every event of the file, while items holds one page of at most 100.
  EXPECT_EQ(first->total, 150u);
  ASSERT_EQ(first->items.size(), 100u);
  // Ordered by time: the last inserted has the smallest time.
  EXPECT_EQ(first->items.front().id, "e150");
  EXPECT_EQ(first->items.front().recording_file_path, "/v/r1_001.ts");
  // Starting at 100 skips the first page and leaves 150 - 100 = 50 events, ending with the latest
  // one.
  auto second = store::product_events_for_file(store(), "r1", "/v/r1_001.ts", 100);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->total, 150u);
  ASSERT_EQ(second->items.size(), 50u);
  EXPECT_EQ(second->items.back().id, "e001");
  // A start far past the end is no error: the page is empty and the total is still reported.
  auto far = store::product_events_for_file(store(), "r1", "/v/r1_001.ts", 5'000'000);
  ASSERT_TRUE(far.has_value()) << far.error().message;
  EXPECT_EQ(far->total, 150u);
  EXPECT_TRUE(far->items.empty());
  // Only x0 belongs to this file. The event without a part, x1, is counted for neither file.
  auto other = store::product_events_for_file(store(), "r1", "/v/r1_000.ts", 0);
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_EQ(other->total, 1u);

  // Neither recording has a parts list, so its main path is a real file. The first is then refused
  // for its platform alone and the second for its status.
  add_recording("ks", "kuaishou", {});
  add_recording("running", "douyin", {});
  sql("UPDATE recordings SET status='收尾中' WHERE id='running';");
  struct Case {
    const char* recording;
    const char* path;
    const char* error;
  };
  // The last entry asks for a name pattern, which is not a recorded file even though it resembles
  // the names in the list.
  const Case refusals[] = {
      {"missing", "/v/r1_001.ts", "录像记录不存在"},
      {"ks", "/v/ks.ts", "商品记录目前仅支持抖音"},
      {"running", "/v/running.ts", "请选择已收尾的实际录制文件"},
      // With a parts list the main file path is not one of the files.
      {"r1", "/v/r1.ts", "请选择已收尾的实际录制文件"},
      {"r1", "/v/r1_00%d.ts", "请选择已收尾的实际录制文件"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.recording);
    auto page = store::product_events_for_file(store(), c.recording, c.path, 0);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().message, c.error);
  }
}

PLUMACAST_STORE_SHAPES(ProductDeliveryTest);

}  // namespace
}  // namespace plumacast::store_test
