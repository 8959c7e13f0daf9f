/*
 * Tests how recording parts are registered, read back, sealed and matched to points in time, and
 * how product events get their part and offset from them. Registering merges into the row with the
 * same recording and path. A batch then places events again in the windows of the parts that
 * changed, all in one transaction. Times for matching are monotonic nanoseconds, while offsets are
 * whole milliseconds from a part's media origin.
 */
#include "plumacast/store/recording_parts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/store/recordings.hpp"
#include "store_fixture.hpp"

namespace plumacast::store {
namespace {

using store_test::StoreTest;

// Larger than SQLite's signed 64-bit integers can hold, so it tests how values are cut down on the
// way in.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Builds a part of process 0 whose path follows from its id. Without `end` the part is open, with
// both end fields unset; with it both are set.
model::RecordingPart part(std::string id, std::uint32_t sequence, std::uint64_t start,
                          std::optional<std::uint64_t> end = std::nullopt,
                          std::string recording = "r1") {
  model::RecordingPart p;
  p.id = std::move(id);
  p.recording_id = std::move(recording);
  p.sequence = sequence;
  p.process_sequence = 0;
  // Uses p.id because the parameter has already been moved from.
  p.file_path = "/v/" + p.id + ".mp4";
  p.process_spawned_at = "2024-05-01T10:00:00+00:00";
  p.process_spawned_monotonic_ns = 100;
  p.started_at = "2024-05-01T10:00:01+00:00";
  p.started_monotonic_ns = start;
  p.ended_monotonic_ns = end;
  if (end) p.ended_at = "2024-05-01T11:00:00+00:00";
  p.created_at = "2024-05-01T10:00:02+00:00";
  return p;
}

class PartsTest : public StoreTest {
 protected:
  void SetUp() override {
    store_test::StoreTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so this stops the setup from
    // going on without a usable store.
    if (HasFatalFailure()) return;
    for (const char* id : {"r1", "r2"}) {
      model::Recording r;
      r.id = id;
      r.room_id = "room";
      r.room_name = "主播";
      r.platform = "douyin";
      r.file_path = "/v/a.mp4";
      r.started_at = "2024-05-01T10:00:00+00:00";
      r.status = "录制中";
      auto st = insert_recording(store(), r);
      ASSERT_TRUE(st.has_value()) << st.error().message;
    }
    // The event rows below name session s1, so it must exist before add_event runs. It belongs to
    // r1; r2 serves to show that calls stay within one recording.
    sql("INSERT INTO product_monitor_sessions(id,recording_id,room_id,started_at,"
        "observer_version,status) VALUES('s1','r1','room','t','1','healthy');");
  }

  // Registers one part and answers how many rows the statement changed.
  std::int64_t upsert(const model::RecordingPart& p) {
    auto st = upsert_recording_part(store(), p);
    EXPECT_TRUE(st.has_value()) << st.error().message;
    // SQLite reports the rows changed by the latest write on the connection, so this must be read
    // before any other statement. A merge that finds nothing new counts 0.
    return store().db.changes();
  }
  model::RecordingPart stored(std::string_view recording, std::string_view path) {
    // Not finding the part is a test failure here, and an empty part is then returned so that no
    // empty optional is read.
    auto p = get_recording_part_by_path(store(), recording, path);
    EXPECT_TRUE(p.has_value()) << p.error().message;
    EXPECT_TRUE(p.has_value() && p->has_value());
    return p.has_value() && p->has_value() ? **p : model::RecordingPart{};
  }
  void add_event(std::string id, std::int64_t at) {
    // Leaves part and offset out, so each event starts unplaced and its place can come only from
    // the code under test.
    sql("INSERT INTO product_events(id,monitor_session_id,recording_id,promotion_id,occurrence_no,"
        "event_utc,event_monotonic_ns,observer_version,created_at) VALUES('" +
        id + "','s1','r1','promo',1,'t'," + std::to_string(at) + ",'1','t');");
  }
  std::string events() {
    // quote() prints NULL as a word and text in quotes, which keeps a missing part apart from an
    // empty id.
    return sql(
        "SELECT id,quote(recording_part_id),quote(offset_ms) FROM product_events ORDER BY id;");
  }
};

// A second registration of the same path updates the row only when it brings something new. Absent
// values do not erase stored ones.
TEST_P(PartsTest, RegistrationMergesOnlyNewInformation) {
  model::RecordingPart base = part("p0", 0, 1000);
  EXPECT_EQ(upsert(base), 1);
  EXPECT_EQ(stored("r1", base.file_path), base);

  struct Step {
    const char* what;
    void (*change)(model::RecordingPart&);
    std::int64_t changes;
    void (*expect)(model::RecordingPart&);  // applied to the previously stored row
  };
  // The steps build on each other: each meets the row that the earlier ones left, so their order
  // matters.
  const std::vector<Step> steps = {
      {"same values", [](model::RecordingPart&) {}, 0, [](model::RecordingPart&) {}},
      {"start only",
       [](model::RecordingPart& p) {
         // A different start alone is not news, so the row keeps its old start and nothing is
         // written.
         p.started_at = "later";
         p.started_monotonic_ns = 5;
       },
       0, [](model::RecordingPart&) {}},
      {"start with a new word",
       [](model::RecordingPart& p) {
         // The new integrity word makes this a change, and the start that came with it is then
         // stored too.
         p.started_at = "later";
         p.started_monotonic_ns = 5;
         p.integrity_status = "完整";
       },
       1, [](model::RecordingPart&) {}},
      {"first write",
       [](model::RecordingPart& p) {
         // The word is repeated from here on; the registration is built from `base`, and its
         // default word would otherwise be a difference of its own.
         p.integrity_status = "完整";
         p.first_write_at = "w1";
       },
       1, [](model::RecordingPart& p) { p.first_write_at = "w1"; }},
      {"another first write",
       [](model::RecordingPart& p) {
         // The first write is kept once set: w2 neither replaces w1 nor counts as a change.
         p.integrity_status = "完整";
         p.first_write_at = "w2";
       },
       0, [](model::RecordingPart&) {}},
      {"end values",
       [](model::RecordingPart& p) {
         p.integrity_status = "完整";
         p.ended_at = "e1";
         p.ended_monotonic_ns = 9000;
         p.media_duration_ms = 8;
         p.media_origin_monotonic_ns = 1000;
         p.media_start_us = 0;
       },
       1,
       [](model::RecordingPart& p) {
         p.ended_at = "e1";
         p.ended_monotonic_ns = 9000;
         p.media_duration_ms = 8;
         p.media_origin_monotonic_ns = 1000;
         p.media_start_us = 0;
       }},
      {"absent values keep the stored ones",
       [](model::RecordingPart& p) { p.integrity_status = "完整"; }, 0,
       [](model::RecordingPart&) {}},
      {"a new origin replaces the old, fixed columns stay",
       [](model::RecordingPart& p) {
         // Only the media origin gets through. Sequence, process data, reason, indexes and
         // creation time are fixed by the first registration, even when the same call changes the
         // row.
         p.integrity_status = "完整";
         p.media_origin_monotonic_ns = 2000;
         p.sequence = 7;
         p.process_sequence = 3;
         p.process_spawned_at = "x";
         p.process_spawned_monotonic_ns = 1;
         p.part_reason = "reconnect";
         p.disconnect_index = 4;
         p.recovery_index = 5;
         p.created_at = "x";
       },
       1, [](model::RecordingPart& p) { p.media_origin_monotonic_ns = 2000; }},
      {"saturating values",
       [](model::RecordingPart& p) {
         // Values above the signed 64-bit maximum are stored as that maximum; they do not wrap to
         // negative numbers.
         p.integrity_status = "完整";
         p.ended_monotonic_ns = kMaxU64;
         p.media_duration_ms = kMaxU64;
       },
       1,
       [](model::RecordingPart& p) {
         p.ended_monotonic_ns = std::numeric_limits<std::int64_t>::max();
         p.media_duration_ms = std::numeric_limits<std::int64_t>::max();
       }},
  };
  // Follows the row as it should be stored, while `next` is made from `base` anew for each step.
  model::RecordingPart want = base;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    model::RecordingPart next = base;
    s.change(next);
    EXPECT_EQ(upsert(next), s.changes);
    s.expect(want);
    // The start can move back as well: the third step stores 5, and the next change, built from
    // `base`, returns it to 1000.
    if (s.changes != 0) {
      // A stored change brings the registration's start and word with it.
      want.started_at = next.started_at;
      want.started_monotonic_ns = next.started_monotonic_ns;
      want.integrity_status = next.integrity_status;
    }
    EXPECT_EQ(stored("r1", base.file_path), want);
  }
  EXPECT_EQ(sql("SELECT ended_monotonic_ns,media_duration_ms FROM recording_parts;"),
            "9223372036854775807|9223372036854775807\n");

  // The id is taken by a part of another path: the primary key refuses it.
  std::string before = dump();
  // The merge goes by recording and path. This part matches no row by those, so it is a plain
  // insert and runs into the primary key.
  model::RecordingPart clash = part("p0", 1, 1000);
  clash.file_path = "/v/elsewhere.mp4";
  EXPECT_FALSE(upsert_recording_part(store(), clash).has_value());
  // The path is now one already in use, but under the other recording, so again nothing is merged
  // and the id still clashes.
  clash.recording_id = "r2";
  clash.file_path = base.file_path;
  EXPECT_FALSE(upsert_recording_part(store(), clash).has_value());
  EXPECT_EQ(dump(), before);
}

TEST_P(PartsTest, ReaderClampsNegativesAndRefusesWrongClasses) {
  EXPECT_EQ(upsert(part("p0", 0, 1000, 2000)), 1);
  // Written by direct SQL, since the struct's unsigned fields cannot carry negative numbers to the
  // store.
  sql("UPDATE recording_parts SET sequence=-1,process_spawned_monotonic_ns=-2,"
      "media_origin_monotonic_ns=-3,media_duration_ms=-4,disconnect_index=-5;");
  model::RecordingPart p = stored("r1", "/v/p0.mp4");
  EXPECT_EQ(p.sequence, 0u);
  EXPECT_EQ(p.process_spawned_monotonic_ns, 0u);
  EXPECT_EQ(p.media_origin_monotonic_ns, std::optional<std::uint64_t>(0));
  EXPECT_EQ(p.media_duration_ms, std::optional<std::uint64_t>(0));
  // NULL remains absent, which differs from the 0 that a negative number turns into.
  EXPECT_EQ(p.media_start_us, std::nullopt);
  EXPECT_EQ(p.disconnect_index, 0u);

  // 4294967296 is one more than a 32-bit field can hold. The others are a blob or a word where
  // another type belongs, and even an empty blob is refused as text.
  for (std::string bad : {"recovery_index=4294967296", "first_write_at=X'00'",
                          "media_start_us='soon'", "integrity_status=X''"}) {
    SCOPED_TRACE(bad);
    sql("UPDATE recording_parts SET " + bad + ";");
    EXPECT_FALSE(list_recording_parts(store(), "r1").has_value());
    EXPECT_FALSE(get_recording_part_by_path(store(), "r1", "/v/p0.mp4").has_value());
    // Mends all four columns, so that the next round fails through its own bad value alone. The
    // read that follows proves the row is good again.
    sql("UPDATE recording_parts SET recovery_index=0,first_write_at=NULL,media_start_us=NULL,"
        "integrity_status='待检测';");
    EXPECT_TRUE(list_recording_parts(store(), "r1").has_value());
  }
}

TEST_P(PartsTest, ListingAndSequences) {
  // A recording without parts starts at 0.
  EXPECT_EQ(next_part_sequence(store(), "r1"), base::Result<std::uint32_t>(0));
  EXPECT_EQ(upsert(part("p5", 5, 1)), 1);
  EXPECT_EQ(upsert(part("p0", 0, 1)), 1);
  EXPECT_EQ(upsert(part("p1", 1, 1)), 1);
  EXPECT_EQ(upsert(part("q0", 0, 1, std::nullopt, "r2")), 1);
  // The next sequence is the highest plus one, not the number of parts: 0, 1 and 5 give 6, not 3.
  EXPECT_EQ(next_part_sequence(store(), "r1"), base::Result<std::uint32_t>(6));
  EXPECT_EQ(next_part_sequence(store(), "r2"), base::Result<std::uint32_t>(1));
  auto list = list_recording_parts(store(), "r1");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  // The parts went in as 5, 0, 1, so this order comes from the sequence and not from insertion.
  EXPECT_EQ((*list)[0].id, "p0");
  EXPECT_EQ((*list)[1].id, "p1");
  EXPECT_EQ((*list)[2].id, "p5");
  // The path exists but belongs to r1; the lookup needs both to match.
  auto none = get_recording_part_by_path(store(), "r2", "/v/p0.mp4");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A sequence at the top of the 32-bit range has no next one.
  sql("UPDATE recording_parts SET sequence=4294967295 WHERE id='p5';");
  // Adding one to 4294967295 would wrap to 0 and hand out a sequence already in use, so the call
  // fails instead.
  EXPECT_FALSE(next_part_sequence(store(), "r1").has_value());
}

// The part that holds a time is the one with the latest start among those covering it. The offset
// is counted from its media origin, not from its start.
TEST_P(PartsTest, FindPartAtTime) {
  model::RecordingPart a = part("a", 0, 1'000'000'000, 2'000'000'000);
  a.media_origin_monotonic_ns = 1'000'000'000;
  model::RecordingPart b = part("b", 1, 1'500'000'000, 3'000'000'000);  // overlaps a
  model::RecordingPart c = part("c", 2, 1'500'000'000, 2'500'000'000);  // same start as b
  model::RecordingPart d = part("d", 3, 4'000'000'000);                 // open
  // The origin lies one second after the start, so for that second the part holds a time but has
  // no offset to give.
  d.media_origin_monotonic_ns = 5'000'000'000;
  for (const auto& p : {a, b, c, d}) ASSERT_EQ(upsert(p), 1);

  struct Case {
    std::uint64_t t;
    std::optional<PartAt> want;
  };
  // Both ends of a part are inclusive. Offsets are cut to whole milliseconds, so 1,999,999 ns
  // after the origin gives 1. At 1.5 s a, b and c all match: b and c start later than a, and c
  // wins by its higher sequence. One nanosecond after c ends, b takes over. An open part reaches
  // up to the largest time.
  const std::vector<Case> cases = {
      {999'999'999, std::nullopt},
      {1'000'000'000, PartAt{"a", 0}},
      {1'001'999'999, PartAt{"a", 1}},
      {1'499'999'999, PartAt{"a", 499}},
      {1'500'000'000, PartAt{"c", std::nullopt}},
      {2'500'000'000, PartAt{"c", std::nullopt}},
      {2'500'000'001, PartAt{"b", std::nullopt}},
      {3'000'000'000, PartAt{"b", std::nullopt}},
      {3'500'000'000, std::nullopt},
      {4'000'000'000, PartAt{"d", std::nullopt}},  // before its origin
      {5'002'000'000, PartAt{"d", 2}},
      {kMaxU64, PartAt{"d", (kMaxU64 - 5'000'000'000) / 1'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto found = find_part_at(store(), "r1", c.t);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, c.want);
  }
  // The origin is taken as stored: a negative one gives no offset.
  sql("UPDATE recording_parts SET media_origin_monotonic_ns=-1 WHERE id='a';");
  // The part is still found at 1.2 s. Reading -1 as 0 would have produced an offset of 1200 ms
  // instead.
  EXPECT_EQ(find_part_at(store(), "r1", 1'200'000'000),
            base::Result<std::optional<PartAt>>(PartAt{"a", std::nullopt}));
  EXPECT_EQ(find_part_at(store(), "r2", 1'200'000'000), base::Result<std::optional<PartAt>>());
}

// The window argument decides which events are looked at; the placing itself follows the rules of
// find_part_at.
TEST_P(PartsTest, LocateProductEvents) {
  model::RecordingPart a = part("a", 0, 1'000'000'000, 3'000'000'000);
  a.media_origin_monotonic_ns = 1'000'000'000;
  ASSERT_EQ(upsert(a), 1);
  add_event("e1", 1'001'999'999);  // inside, after the origin
  add_event("e2", 500'000'000);    // outside every part
  add_event("e3", 2'000'000'000);
  add_event("e4", -7);  // counts as 0
  // Moves the origin to 1.5 s, after e1. So e1 gets the part but no offset, while e3 at 2.0 s gets
  // 500.
  sql("UPDATE recording_parts SET media_origin_monotonic_ns=1500000000;");
  ASSERT_TRUE(locate_product_events(store(), "r1", std::nullopt).has_value());
  EXPECT_EQ(events(), "e1|'a'|NULL\ne2|NULL|NULL\ne3|'a'|500\ne4|NULL|NULL\n");

  // Without a window only events missing a part or offset are looked at.
  sql("UPDATE recording_parts SET media_origin_monotonic_ns=1000000000;"
      "UPDATE product_events SET offset_ms=77 WHERE id='e3';");
  ASSERT_TRUE(locate_product_events(store(), "r1", std::nullopt).has_value());
  // e1 lacked an offset, so it was looked at again and got 1. e3 had both part and offset, so its
  // stale 77 was left alone.
  EXPECT_EQ(events(), "e1|'a'|1\ne2|NULL|NULL\ne3|'a'|77\ne4|NULL|NULL\n");

  // A window places its events again, located or not; an event no part
  // holds any more loses its place.
  ASSERT_TRUE(locate_product_events(store(), "r1", MonotonicWindow{1'500'000'000, 2'000'000'000})
                  .has_value());
  // e3 lies exactly on the window's upper end and is still included: 2.0 s less the 1.0 s origin
  // is 1000 ms.
  EXPECT_EQ(events(), "e1|'a'|1\ne2|NULL|NULL\ne3|'a'|1000\ne4|NULL|NULL\n");
  // The part now starts at 1.1 s, so it no longer covers e1 at about 1.002 s.
  sql("UPDATE recording_parts SET started_monotonic_ns=1100000000;");
  // No upper end means all events from 0 on, which brings e1 back under review and clears its part
  // and offset.
  ASSERT_TRUE(locate_product_events(store(), "r1", MonotonicWindow{0, std::nullopt}).has_value());
  EXPECT_EQ(events(), "e1|NULL|NULL\ne2|NULL|NULL\ne3|'a'|1000\ne4|NULL|NULL\n");

  // An unchanged placement writes nothing.
  fail_on("product_events", "UPDATE");
  // Any update of an event would fail here, so success shows that equal placements, including NULL
  // staying NULL, are not written.
  EXPECT_TRUE(locate_product_events(store(), "r1", MonotonicWindow{0, kMaxU64}).has_value());
}

// Placing follows the merge's own test for news: a part whose registration changed nothing causes
// no placing.
TEST_P(PartsTest, BatchPlacesEventsOnlyForChangedParts) {
  model::RecordingPart a = part("a", 0, 1'000'000'000);
  a.media_origin_monotonic_ns = 1'000'000'000;
  model::RecordingPart b = part("b", 1, 5'000'000'000);
  b.media_origin_monotonic_ns = 5'000'000'000;
  add_event("e1", 2'000'000'000);
  add_event("e2", 6'000'000'000);
  auto st = upsert_recording_parts(store(), {a, b});
  ASSERT_TRUE(st.has_value()) << st.error().message;
  // Both are open; for e2 the later start wins.
  EXPECT_EQ(events(), "e1|'a'|1000\ne2|'b'|1000\n");

  // Unchanged registrations place nothing, even where the events are stale.
  sql("UPDATE product_events SET offset_ms=5;");
  ASSERT_TRUE(upsert_recording_parts(store(), {a, b}).has_value());
  EXPECT_EQ(events(), "e1|'a'|5\ne2|'b'|5\n");

  // Sealing a changes it, and the window is that of the registration passed
  // in: no event lies in it.
  a.ended_at = "e";
  a.ended_monotonic_ns = 4'000'000'000;
  // With the end at 4 s the window is 3 to 4 s. e1 at 2 s and e2 at 6 s both lie outside it and
  // keep the planted 5.
  a.started_monotonic_ns = 3'000'000'000;
  // b comes along unchanged. Had it been placed again, e2 would be back at 1000.
  ASSERT_TRUE(upsert_recording_parts(store(), {b, a}).has_value());
  EXPECT_EQ(events(), "e1|'a'|5\ne2|'b'|5\n");
  a.started_monotonic_ns = 1'000'000'000;
  // The new word makes this registration count as a change; the start alone would not. The window
  // of 1 to 4 s now takes in e1 but not e2.
  a.integrity_status = "完整";
  ASSERT_TRUE(upsert_recording_parts(store(), {a}).has_value());
  EXPECT_EQ(events(), "e1|'a'|1000\ne2|'b'|5\n");

  // An empty batch is a success.
  EXPECT_TRUE(upsert_recording_parts(store(), {}).has_value());
}

TEST_P(PartsTest, BatchIsAllOrNothing) {
  model::RecordingPart a = part("a", 0, 1'000'000'000);
  a.media_origin_monotonic_ns = 1'000'000'000;
  model::RecordingPart b = part("b", 1, 5'000'000'000);
  // Lies inside a, so a successful batch has an event to update, which the second failure below
  // needs.
  add_event("e1", 2'000'000'000);

  // The second upsert fails.
  fail_on("recording_parts", "INSERT", "NEW.id='b'");
  // Taken with the failure already in place, like the dump it is compared with. Part a was written
  // before b failed, so equal dumps show that it was rolled back.
  std::string before = dump();
  auto st = upsert_recording_parts(store(), {a, b});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "forced failure");
  EXPECT_EQ(dump(), before);
  clear_failures();

  // The upserts succeed and the placing of events fails.
  fail_on("product_events", "UPDATE");
  // This failure comes after both parts were merged, and they have to be undone together with the
  // placing.
  before = dump();
  st = upsert_recording_parts(store(), {a, b});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(dump(), before);
  clear_failures();
  // Taken again because the forced failure is gone, so the earlier dump no longer describes the
  // same state.
  before = dump();

  // An id already used under another path fails the whole batch.
  model::RecordingPart clash = part("a", 2, 9);
  clash.file_path = "/v/other.mp4";
  st = upsert_recording_parts(store(), {a, b, clash});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(dump(), before);

  // The same two parts go in without trouble once nothing interferes, so the failed batches left
  // no rows in their way.
  ASSERT_TRUE(upsert_recording_parts(store(), {a, b}).has_value());
  EXPECT_EQ(events(), "e1|'a'|1000\n");
}

// Covers two bulk updates of different reach: sealing touches the parts of one process, the
// integrity word all parts of a recording.
TEST_P(PartsTest, SealingAndIntegrityWords) {
  model::RecordingPart open0 = part("o0", 0, 1);
  model::RecordingPart half = part("h", 1, 2);
  // Has an end text but no monotonic end, to show that the two columns are filled separately.
  half.ended_at = "kept";
  model::RecordingPart done = part("d", 2, 3, 30);
  model::RecordingPart other = part("x", 3, 4);
  other.process_sequence = 1;
  for (const auto& p : {open0, half, done, other}) ASSERT_EQ(upsert(p), 1);
  // Fills just the end values that are missing: h keeps its text and gains the number, d keeps
  // both. The time is cut to the signed maximum, and x stays open because it belongs to process 1.
  ASSERT_TRUE(close_process_parts(store(), "r1", 0, "now", kMaxU64).has_value());
  EXPECT_EQ(sql("SELECT id,quote(ended_at),quote(ended_monotonic_ns) FROM recording_parts "
                "ORDER BY sequence;"),
            "o0|'now'|9223372036854775807\nh|'kept'|9223372036854775807\n"
            "d|'2024-05-01T11:00:00+00:00'|30\nx|NULL|NULL\n");

  // A part of the other recording, which must keep the default word.
  ASSERT_EQ(upsert(part("y", 0, 1, std::nullopt, "r2")), 1);
  ASSERT_TRUE(set_parts_integrity_status(store(), "r1", "完整").has_value());
  // All four parts of r1 have the new word, the open x and the already finished d included.
  EXPECT_EQ(sql("SELECT recording_id,integrity_status,count(*) FROM recording_parts "
                "GROUP BY 1,2 ORDER BY 1;"),
            "r1|完整|4\nr2|待检测|1\n");
}

PLUMACAST_STORE_SHAPES(PartsTest);

}  // namespace
}  // namespace plumacast::store
