/*
 * Exercises the store's product session functions on a SQLite database and checks both what they
 * return and which rows they leave behind. A recording goes in first, because the session's
 * foreign key refers to it; then sessions, gaps, parts and events are added through the store or
 * by direct SQL. Reads are compared with raw queries where the two may differ, as with the gap
 * notice. Failure tests compare dump() before and after a call, so a write left half done shows
 * up.
 */
#include "plumacast/store/products.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "plumacast/model/product_labels.hpp"
#include "plumacast/model/recording.hpp"
#include "plumacast/store/recordings.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using store::ProductCaptureGap;
using store::ProductSession;

// Kept as a std::string so that expected summaries can be built with +.
const std::string kNotice(model::kCaptureGapNotice);

class ProductSessionsTest : public StoreTest {
 protected:
  // The room id is derived from the recording id in the same way as in session(), so the two rows
  // agree. A failed ASSERT here leaves only this helper, and the calling test runs on with the
  // failure recorded.
  void add_recording(const std::string& id, const std::string& started_at,
                     const std::string& room_name = "主播") {
    model::Recording r;
    r.id = id;
    r.room_id = "room-" + id;
    r.room_name = room_name;
    r.platform = "douyin";
    r.file_path = "/videos/" + id + ".ts";
    r.started_at = started_at;
    r.status = "录制中";
    auto st = store::insert_recording(store(), r);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  void add_part(const std::string& id, const std::string& recording_id, int sequence,
                const std::string& file_path) {
    // The arguments are pasted into the SQL text, so none may hold a single quote. The times are
    // mere fillers; the list test that uses these parts depends on their sequence and path.
    sql("INSERT INTO recording_parts(id,recording_id,sequence,file_path,process_spawned_at,"
        "started_at,created_at) VALUES('" +
        id + "','" + recording_id + "'," + std::to_string(sequence) + ",'" + file_path +
        "','t','t','t');");
  }

  // An event row written directly, as a delivery would have stored it.
  void add_event(const std::string& id, const std::string& session_id,
                 const std::string& recording_id, long long monotonic_ns,
                 const std::string& part_id_sql, const std::string& offset_sql) {
    // part_id_sql and offset_sql are SQL expressions, not values: a part id is passed with its
    // quotes, as "'p1a'", while "NULL" leaves the column empty.
    sql("INSERT INTO product_events(id,monitor_session_id,recording_id,recording_part_id,"
        "promotion_id,occurrence_no,event_utc,event_monotonic_ns,offset_ms,observer_version,"
        "created_at) VALUES('" +
        id + "','" + session_id + "','" + recording_id + "'," + part_id_sql + ",'p',1,'t'," +
        std::to_string(monotonic_ns) + "," + offset_sql + ",'v','t');");
  }

  // Builds a session that has not ended. Callers pick started_at with care, since 30 seconds or
  // more after the recording's start makes the insert add a gap as well.
  static ProductSession session(const std::string& id, const std::string& recording_id,
                                const std::string& started_at) {
    ProductSession s;
    s.id = id;
    s.recording_id = recording_id;
    s.room_id = "room-" + recording_id;
    s.platform_room_id = "7300";
    s.started_at = started_at;
    s.observer_version = "v5";
    s.status = "connecting";
    return s;
  }

  // For inserts that have to succeed. Tests that expect a refusal call the store directly and look
  // at the error.
  void insert(const ProductSession& s) {
    auto st = store::insert_product_session(store(), s);
    ASSERT_TRUE(st.has_value()) << st.error().message;
  }

  // A function that returns a value cannot use ASSERT, so a failed read is recorded by EXPECT and
  // an empty list is handed back.
  std::vector<ProductCaptureGap> gaps(const std::string& session_id) {
    auto g = store::list_capture_gaps(store(), session_id);
    EXPECT_TRUE(g.has_value()) << g.error().message;
    return g.value_or(std::vector<ProductCaptureGap>{});
  }

  // A time the store wrote: its own form, not older than `after`.
  void expect_store_time(const std::string& text, const std::string& after) {
    // SQLite does the pattern match and prints 1 on success. The * admits a fraction of a second
    // between the seconds and the +00:00 offset.
    EXPECT_EQ(sql("SELECT '" + text +
                  "' GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9]"
                  "[0-9]*+00:00';"),
              "1\n")
        << text;
    // Text order equals time order here because both are UTC with fixed-width fields. With `after`
    // cut to whole seconds, "10:00:05" is a prefix of "10:00:05.2+00:00" and so sorts before it.
    EXPECT_GE(text, after);
  }
};

// Inserting a session compares its start with that of its recording. From 30 seconds on, the
// missed stretch is stored as a gap that already has its end.
TEST_P(ProductSessionsTest, LateStartRecordsTheMissedIntervalAsAClosedGap) {
  struct Case {
    const char* name;
    std::optional<std::string> recording_start;  // no recording row when absent
    std::string session_start;
    bool gap;
  };
  // The limit is inclusive and counts fractions: 00.5 to 30.6 is 30.1 s and gives a gap, while
  // 00.6 to 30.5 is 29.9 s and gives none. Offsets are taken into account, as 18:00:00+08:00 is
  // 10:00:00Z, 45 s before the session. A time that cannot be read, a start before the recording
  // or a missing recording gives no gap, yet the session is still stored.
  const Case cases[] = {
      {"just_under", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:29.900+00:00", false},
      {"exactly_30s", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:30+00:00", true},
      {"fraction_over", "2026-03-01T10:00:00.5+00:00", "2026-03-01T10:00:30.6+00:00", true},
      {"fraction_under", "2026-03-01T10:00:00.6+00:00", "2026-03-01T10:00:30.5+00:00", false},
      {"other_offsets", "2026-03-01T18:00:00+08:00", "2026-03-01T10:00:45Z", true},
      {"before_recording", "2026-03-01T10:00:00+00:00", "2026-03-01T09:00:00+00:00", false},
      {"unparsable_session", "2026-03-01T10:00:00+00:00", "昨天", false},
      {"unparsable_recording", "2026-03-01 10:00", "2026-03-01T11:00:00+00:00", false},
      {"impossible_date", "2026-02-30T10:00:00+00:00", "2026-03-03T11:00:00+00:00", false},
      {"no_recording", std::nullopt, "2026-03-01T11:00:00+00:00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids are made from the case name because the cases share one database and a recording takes
    // just one session.
    const std::string rec = std::string("rec-") + c.name;
    if (c.recording_start) add_recording(rec, *c.recording_start);
    if (!c.recording_start) {
      // Without the recording row the foreign key would refuse the session,
      // so this case runs on a connection without enforcement, as rows of a
      // deleted recording might have been left by hand.
      ASSERT_TRUE(store().db.execute("PRAGMA foreign_keys=OFF").has_value());
    }
    insert(session(std::string("s-") + c.name, rec, c.session_start));
    // Enforcement goes back on for the cases that follow. SQLite does not recheck rows already
    // present, so the session without a recording stays.
    if (!c.recording_start) {
      ASSERT_TRUE(store().db.execute("PRAGMA foreign_keys=ON").has_value());
    }
    auto g = gaps(std::string("s-") + c.name);
    if (c.gap) {
      ASSERT_EQ(g.size(), 1u);
      // The gap keeps both times as the texts given, not converted to a common offset: for
      // other_offsets it runs from the +08:00 text to the Z text.
      EXPECT_EQ(g[0], (ProductCaptureGap{*c.recording_start, c.session_start,
                                         std::string(store::kLateStartGapReason)}));
    } else {
      EXPECT_TRUE(g.empty());
    }
  }
}

// A round trip through the store has to give back an equal struct, with the optional fields filled
// as well.
TEST_P(ProductSessionsTest, SessionRowHoldsEveryFieldAsGiven) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  ProductSession s = session("s1", "r1", "2026-03-01T10:00:05+00:00");
  s.status = "healthy";
  s.last_message_at = "2026-03-01T10:00:06+00:00";
  s.last_confirmed_promotion_id = "promo";
  // Quotes and non-ASCII text must come back unchanged.
  s.last_confirmed_title = "标题 \"引号\"";
  // The empty summary survives the read because a start 5 s after the recording leaves no gap;
  // with a gap the read would add the notice and the comparison would fail.
  s.error_summary = "";
  s.export_excel_path = "/x.xlsx";
  s.export_csv_path = "/x.csv";
  insert(s);
  // The lookup key is the recording id, not the session id.
  auto found = store::find_product_session(store(), "r1");
  ASSERT_TRUE(found.has_value()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, s);
  // Reads the columns without the store's reader, which shows that the unset end is stored as NULL
  // and not as an empty text.
  EXPECT_EQ(sql("SELECT ended_at IS NULL,platform_room_id FROM product_monitor_sessions;"),
            "1|7300\n");

  // Finding nothing is a success that holds an empty optional; the outer result is reserved for
  // errors.
  auto none = store::find_product_session(store(), "r2");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// A recording has at most one session, and the database's unique constraint enforces it.
TEST_P(ProductSessionsTest, SecondSessionOfARecordingIsRefusedAndChangesNothing) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  insert(session("s1", "r1", "2026-03-01T10:05:00+00:00"));
  const std::string before = dump();
  // This session is 9 minutes late and would bring a gap of its own, so the equal dump shows that
  // neither a session nor a gap was left behind.
  auto st =
      store::insert_product_session(store(), session("s2", "r1", "2026-03-01T10:09:00+00:00"));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message.find("UNIQUE"), std::string::npos) << st.error().message;
  EXPECT_EQ(dump(), before);
}

// The session row, the opening of its gap and the closing of that gap form one unit. A session
// stored without its gap would hide the missed time.
TEST_P(ProductSessionsTest, InsertIsAllOrNothingWhenTheGapCannotBeWritten) {
  // The sessions below start 300 s after this time, so the insert has to write the gap and runs
  // into the forced failure.
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  const std::string before = dump();
  // Opening the gap, then closing it.
  for (const char* op : {"INSERT", "UPDATE"}) {
    SCOPED_TRACE(op);
    fail_on("product_capture_gaps", op);
    auto st =
        store::insert_product_session(store(), session("s1", "r1", "2026-03-01T10:05:00+00:00"));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().message.find("forced failure"), std::string::npos) << st.error().message;
    // Cleared before the dump, so that both dumps are taken with no forced failure in place.
    clear_failures();
    EXPECT_EQ(dump(), before);
    // A transaction left open would take in the next round's insert and the retry below.
    EXPECT_FALSE(store().db.in_transaction());
  }
  // The retry that start-up's next attempt makes records the gap.
  insert(session("s1", "r1", "2026-03-01T10:05:00+00:00"));
  // Exactly one gap: the two failed rounds left nothing that the retry could add to.
  EXPECT_EQ(gaps("s1").size(), 1u);
}

TEST_P(ProductSessionsTest, FinishReplacesTheEndAndExportKeepsIt) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  insert(session("s1", "r1", "2026-03-01T10:00:05+00:00"));
  // Plants an old end, so that the check below can tell a replaced end from one that was merely
  // kept.
  sql("UPDATE product_monitor_sessions SET ended_at='2000-01-01T00:00:00+00:00';");
  // Taken before the call as a lower bound for the end the store writes. The query output ends in
  // a newline, which the substr below cuts off.
  const std::string start = sql("SELECT strftime('%Y-%m-%dT%H:%M:%S','now');");

  ASSERT_TRUE(
      store::finish_product_session(store(), "s1", "completed", "摘要", "/a.xlsx", "/a.csv"));
  auto found = store::find_product_session(store(), "r1");
  ASSERT_TRUE(found.has_value() && found->has_value());
  const ProductSession& s = **found;
  ASSERT_TRUE(s.ended_at.has_value());
  // The end is the store's own clock time, as the call takes no time argument.
  expect_store_time(*s.ended_at, start.substr(0, start.size() - 1));
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.error_summary, "摘要");
  EXPECT_EQ(s.export_excel_path, "/a.xlsx");
  EXPECT_EQ(s.export_csv_path, "/a.csv");

  // Setting the export result writes status, summary and paths but leaves the end alone, since an
  // export may be reported after the session is over. Empty paths overwrite the old ones; they do
  // not mean "keep".
  ASSERT_TRUE(
      store::set_product_session_export(store(), "s1", "export_failed", "导出失败", "", ""));
  auto after = store::find_product_session(store(), "r1");
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->ended_at, s.ended_at);
  EXPECT_EQ((*after)->status, "export_failed");
  EXPECT_EQ((*after)->error_summary, "导出失败");
  EXPECT_EQ((*after)->export_excel_path, "");

  // Unknown ids change nothing and are no failure.
  const std::string before = dump();
  EXPECT_TRUE(store::finish_product_session(store(), "nope", "completed", "", "", ""));
  EXPECT_TRUE(store::set_product_session_export(store(), "nope", "completed", "", "", ""));
  EXPECT_TRUE(store::reopen_product_session(store(), "nope"));
  EXPECT_EQ(dump(), before);
}

// Reopening clears the end, summary and export paths and sets the status to connecting. Where an
// end was stored, the time since then is recorded as a gap.
TEST_P(ProductSessionsTest, ReopenRecordsThePauseAndStartsOverClean) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  add_recording("r2", "2026-03-01T10:00:00+00:00");
  insert(session("open", "r1", "2026-03-01T10:00:05+00:00"));
  insert(session("ended", "r2", "2026-03-01T10:00:05+00:00"));
  // Both sessions get leftovers to clear. This call sets no end, so "open" still has none
  // afterwards.
  for (const char* id : {"open", "ended"}) {
    ASSERT_TRUE(
        store::set_product_session_export(store(), id, "paused", "网络异常", "/e.xlsx", "/e.csv"));
  }
  sql("UPDATE product_monitor_sessions SET ended_at='2026-03-01T11:00:00+00:00' WHERE id='ended';");
  const std::string start = sql("SELECT strftime('%Y-%m-%dT%H:%M:%S','now');");

  ASSERT_TRUE(store::reopen_product_session(store(), "open"));
  ASSERT_TRUE(store::reopen_product_session(store(), "ended"));

  // The two rows must come out alike, whether or not the session had ended.
  EXPECT_EQ(sql("SELECT id,ended_at IS NULL,status,error_summary,export_excel_path,"
                "export_csv_path FROM product_monitor_sessions ORDER BY id;"),
            "ended|1|connecting|||\nopen|1|connecting|||\n");
  // With no stored end there is no known start of a pause, so no gap is recorded.
  EXPECT_TRUE(gaps("open").empty());
  auto g = gaps("ended");
  ASSERT_EQ(g.size(), 1u);
  // The gap starts at the old end, so the reopen has to use that value before it is cleared from
  // the session row.
  EXPECT_EQ(g[0].started_at, "2026-03-01T11:00:00+00:00");
  EXPECT_EQ(g[0].reason, store::kReopenGapReason);
  ASSERT_TRUE(g[0].ended_at.has_value());
  expect_store_time(*g[0].ended_at, start.substr(0, start.size() - 1));
}

// When a gap is already open at the reopen, the pause is part of it. That gap is closed and no
// second one is added, which would count the same time twice.
TEST_P(ProductSessionsTest, ReopenWithAnOpenGapClosesThatGapNow) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  insert(session("s1", "r1", "2026-03-01T10:00:05+00:00"));
  ASSERT_TRUE(store::open_capture_gap(store(), "s1", "2026-03-01T10:30:00+00:00", "页面断开"));
  // A second open gap is never added.
  ASSERT_TRUE(store::open_capture_gap(store(), "s1", "2026-03-01T10:31:00+00:00", "其他"));
  // Gives the session an end, which without the open gap would make the reopen record a gap of its
  // own.
  ASSERT_TRUE(store::finish_product_session(store(), "s1", "paused", "", "", ""));
  ASSERT_TRUE(store::reopen_product_session(store(), "s1"));
  auto g = gaps("s1");
  ASSERT_EQ(g.size(), 1u);
  // Start and reason are those of the first open_capture_gap call; the second call succeeded but
  // changed neither.
  EXPECT_EQ(g[0].started_at, "2026-03-01T10:30:00+00:00");
  EXPECT_EQ(g[0].reason, "页面断开");
  ASSERT_TRUE(g[0].ended_at.has_value());
  // Being later than 10:31 rules out the second call's time as the end.
  EXPECT_GT(*g[0].ended_at, "2026-03-01T10:31:00+00:00");
}

TEST_P(ProductSessionsTest, ReopenIsAllOrNothing) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  insert(session("s1", "r1", "2026-03-01T10:00:05+00:00"));
  // The stored end is needed here: without it the reopen would write no gap, and the two gap
  // failures would never be reached.
  ASSERT_TRUE(store::finish_product_session(store(), "s1", "paused", "已暂停", "", ""));
  const std::string before = dump();
  struct Step {
    const char* table;
    const char* op;
  };
  // The gap opened, the gap closed, the session row reopened.
  for (const Step& step :
       {Step{"product_capture_gaps", "INSERT"}, Step{"product_capture_gaps", "UPDATE"},
        Step{"product_monitor_sessions", "UPDATE"}}) {
    SCOPED_TRACE(std::string(step.table) + " " + step.op);
    fail_on(step.table, step.op);
    auto st = store::reopen_product_session(store(), "s1");
    ASSERT_FALSE(st.has_value());
    // The message shows that the call stopped at the forced step and not for some other reason.
    EXPECT_NE(st.error().message.find("forced failure"), std::string::npos) << st.error().message;
    clear_failures();
    // For the last step the gap has already been opened and closed when the session update fails,
    // so the equal dump shows both writes undone.
    EXPECT_EQ(dump(), before);
  }
}

TEST_P(ProductSessionsTest, CloseAndOpenWithoutAnOpenGap) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  insert(session("s1", "r1", "2026-03-01T10:00:05+00:00"));
  const std::string before = dump();
  // Closing with no gap open succeeds and writes nothing, so callers need not check first.
  ASSERT_TRUE(store::close_capture_gap(store(), "s1", "2026-03-01T10:10:00+00:00"));
  EXPECT_EQ(dump(), before);
  ASSERT_TRUE(store::open_capture_gap(store(), "s1", "2026-03-01T10:20:00+00:00", "a"));
  ASSERT_TRUE(store::close_capture_gap(store(), "s1", "2026-03-01T10:21:00+00:00"));
  // A new gap may open once the earlier one is closed. The one-open-gap rule looks at gaps without
  // an end, not at all gaps of the session.
  ASSERT_TRUE(store::open_capture_gap(store(), "s1", "2026-03-01T10:30:00+00:00", "b"));
  // Gaps come back oldest first. An absent end marks the gap that is still open, and opening "b"
  // leaves the end of "a" as it was.
  EXPECT_EQ(gaps("s1"), (std::vector<ProductCaptureGap>{
                            {"2026-03-01T10:20:00+00:00", "2026-03-01T10:21:00+00:00", "a"},
                            {"2026-03-01T10:30:00+00:00", std::nullopt, "b"}}));
}

// The notice is added while reading and is not stored, so the row keeps the text that was written
// to it.
TEST_P(ProductSessionsTest, FoundSummaryCarriesTheGapNoticeButTheRowKeepsItsOwn) {
  struct Case {
    std::string stored;
    bool gap;
    std::string shown;
  };
  // An empty summary becomes the notice alone, without the separator. Other text gets the
  // separator and the notice, unless it already ends with the notice, as when a shown summary was
  // saved back.
  const Case cases[] = {
      {"", true, kNotice},
      {"网络异常", true, "网络异常；" + kNotice},
      {"网络异常；" + kNotice, true, "网络异常；" + kNotice},
      {"网络异常", false, "网络异常"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string rec = "r" + std::to_string(++n);
    const std::string sid = "s" + std::to_string(n);
    add_recording(rec, "2026-03-01T10:00:00+00:00");
    ProductSession s = session(sid, rec, "2026-03-01T10:00:05+00:00");
    s.error_summary = c.stored;
    insert(s);
    if (c.gap) {
      ASSERT_TRUE(store::open_capture_gap(store(), sid, "2026-03-01T10:01:00+00:00", "x"));
      // The gap is closed again, which shows that a past gap calls for the notice too and not just
      // an open one.
      ASSERT_TRUE(store::close_capture_gap(store(), sid, "2026-03-01T10:02:00+00:00"));
    }
    auto found = store::find_product_session(store(), rec);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->error_summary, c.shown);
    EXPECT_EQ(sql("SELECT error_summary FROM product_monitor_sessions WHERE id='" + sid + "';"),
              c.stored + "\n");
  }
}

// Covers the list of sessions without an end: which sessions appear, and how the current file,
// offset, count and label of each are found.
TEST_P(ProductSessionsTest, ActiveListFollowsTheNewestEventOrTheLastPart) {
  add_recording("r1", "2026-03-01T10:00:00+00:00", "一号");
  add_recording("r2", "2026-03-01T10:00:00+00:00", "二号");
  add_recording("r3", "2026-03-01T10:00:00+00:00", "三号");
  add_recording("r4", "2026-03-01T10:00:00+00:00", "四号");
  add_part("p1a", "r1", 0, "/v/r1_000.ts");
  add_part("p1b", "r1", 1, "/v/r1_001.ts");
  add_part("p2a", "r2", 0, "/v/r2_000.ts");
  add_part("p2b", "r2", 1, "/v/r2_001.ts");
  ProductSession s1 = session("s1", "r1", "2026-03-01T10:00:04+00:00");
  s1.status = "healthy";
  s1.last_confirmed_promotion_id = "promo-9";
  s1.last_confirmed_title = "保温杯";
  s1.last_message_at = "2026-03-01T10:07:00+00:00";
  insert(s1);
  insert(session("s2", "r2", "2026-03-01T10:00:03+00:00"));
  ProductSession s3 = session("s3", "r3", "2026-03-01T10:00:02+00:00");
  // A status the labels do not know; it has to give the fallback label and not an error.
  s3.status = "something_new";
  s3.error_summary = "页面断开";
  insert(s3);
  insert(session("s4", "r4", "2026-03-01T10:00:01+00:00"));
  // The end set here is what keeps s4 out of the list.
  ASSERT_TRUE(store::finish_product_session(store(), "s4", "completed", "", "", ""));

  // s1: the newest event (largest time, then largest id) is on the first
  // part, with a negative stored offset.
  add_event("e1", "s1", "r1", 100, "'p1b'", "5");
  // e2 and e0 share the time 300, so the larger id decides and e2 wins, although e0 was inserted
  // later and lies on the later part.
  add_event("e2", "s1", "r1", 300, "'p1a'", "-7");
  add_event("e0", "s1", "r1", 300, "'p1b'", "9");
  // s2: the newest event has no part, so the recording's last part shows,
  // and its offset is unknown although an older event has one.
  add_event("e3", "s2", "r2", 100, "'p2a'", "5");
  add_event("e4", "s2", "r2", 200, "NULL", "NULL");
  // s3: no events, no parts; a gap.
  ASSERT_TRUE(store::open_capture_gap(store(), "s3", "2026-03-01T10:01:00+00:00", "x"));

  auto list = store::list_active_product_sessions(store());
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Three of the four sessions. The checks by index below rely on the order s1, s2, s3, which is
  // newest start first.
  ASSERT_EQ(list->size(), 3u);
  const auto& a1 = (*list)[0];
  // The file is that of e2's part. Its stored offset of -7 is shown as 0, and the count of 3 takes
  // in all events of the session, not just the newest.
  EXPECT_EQ(a1, (model::ActiveProductSession{"s1", "r1", "room-r1", "一号", "healthy", "监听正常",
                                             "promo-9", "保温杯", "/v/r1_000.ts", 0, 3,
                                             "2026-03-01T10:07:00+00:00", ""}));
  const auto& a2 = (*list)[1];
  EXPECT_EQ(a2.monitor_session_id, "s2");
  EXPECT_EQ(a2.current_file_path, "/v/r2_001.ts");
  // The 5 ms of e3 is not borrowed: an old offset next to the file of a newer event would point to
  // a wrong place.
  EXPECT_EQ(a2.current_offset_ms, std::nullopt);
  EXPECT_EQ(a2.event_count, 2u);
  EXPECT_EQ(a2.status_label, "连接中");
  const auto& a3 = (*list)[2];
  EXPECT_EQ(a3.monitor_session_id, "s3");
  EXPECT_EQ(a3.current_file_path, "");
  EXPECT_EQ(a3.current_offset_ms, std::nullopt);
  EXPECT_EQ(a3.event_count, 0u);
  EXPECT_EQ(a3.status_label, "等待中");
  // The gap is still open, and the notice is joined to the stored summary just as in
  // find_product_session.
  EXPECT_EQ(a3.error_summary, "页面断开；" + kNotice);

  // The newest event's part row gone: its part id is cleared and the last
  // part shows instead.
  ASSERT_TRUE(store().db.execute("DELETE FROM recording_parts WHERE id='p1a'").has_value());
  list = store::list_active_product_sessions(store());
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Deleting the part cleared the reference in e2 but not the event, so e2 is still the newest and
  // the part with the highest sequence steps in.
  EXPECT_EQ((*list)[0].current_file_path, "/v/r1_001.ts");
  // The offset still comes from e2, so -7 shows as 0 and not as the 9 of e0.
  EXPECT_EQ((*list)[0].current_offset_ms, std::optional<std::uint64_t>(0));

  // A session whose recording is gone is not listed.
  sql("PRAGMA foreign_keys=OFF; DELETE FROM recordings WHERE id='r2';");
  list = store::list_active_product_sessions(store());
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // s2 still has its row, because with enforcement off the delete did not touch it, but there is
  // no recording left to list it with.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].monitor_session_id, "s1");
  EXPECT_EQ((*list)[1].monitor_session_id, "s3");
}

TEST_P(ProductSessionsTest, RecentListIsByRecordingStartAndCapped) {
  add_recording("old", "2026-01-01T10:00:00+00:00", "旧");
  add_recording("new", "2026-02-01T10:00:00+00:00", "新");
  // This session starts later than s-new while its recording is the older one, so sorting by
  // session start would turn the expected order round.
  insert(session("s-old", "old", "2026-03-05T10:00:00+00:00"));
  insert(session("s-new", "new", "2026-02-01T10:00:10+00:00"));
  ASSERT_TRUE(
      store::finish_product_session(store(), "s-new", "completed", "", "/n.xlsx", "/n.csv"));
  add_event("e1", "s-new", "new", 1, "NULL", "NULL");

  auto recent = store::list_recent_product_sessions(store(), 100);
  ASSERT_TRUE(recent.has_value()) << recent.error().message;
  ASSERT_EQ(recent->size(), 2u);
  // An ended session is listed here, unlike in the active list, together with its export paths and
  // event count.
  EXPECT_EQ((*recent)[0],
            (model::RecentProductRecording{"new", "room-new", "新", "2026-02-01T10:00:00+00:00", 1,
                                           "/n.xlsx", "/n.csv", "completed", ""}));
  // Started long after its recording: the late-start gap shows.
  EXPECT_EQ((*recent)[1].recording_id, "old");
  EXPECT_EQ((*recent)[1].error_summary, kNotice);

  // A limit of 0 means no rows; it is not read as "no limit" or as a default.
  auto none = store::list_recent_product_sessions(store(), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // 250 more sessions; at most 200 come back.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
      "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) "
      "SELECT 'bulk'||i,'room','x','douyin','/f','2026-04-01T00:00:00+00:00','完成' FROM n;"
      "INSERT INTO product_monitor_sessions(id,recording_id,room_id,started_at,observer_version,"
      "status) SELECT 's-'||id,id,'room',started_at,'v','completed' FROM recordings "
      "WHERE id LIKE 'bulk%';");
  // There are 252 sessions by now, so the 200 comes from the cap and not from running out of rows.
  auto capped = store::list_recent_product_sessions(store(), 500);
  ASSERT_TRUE(capped.has_value()) << capped.error().message;
  EXPECT_EQ(capped->size(), 200u);
  // Converted to a signed 64-bit number this limit would be -1, which SQLite takes as no limit at
  // all. The cap therefore has to apply before the value reaches the query.
  auto huge = store::list_recent_product_sessions(store(), UINT64_MAX);
  ASSERT_TRUE(huge.has_value()) << huge.error().message;
  EXPECT_EQ(huge->size(), 200u);
}

// The usual case is many recordings and few or no product sessions: the
// list's work follows the sessions, not the recordings (counted in SQLite
// steps, not in time).
TEST_P(ProductSessionsTest, RecentListWorkFollowsTheSessionsNotTheRecordings) {
  // These 5000 start in 2023 and the one recording with a session in 2020, so a query that walks
  // recordings from the newest would pass all of them before it finds its row.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
      "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) "
      "SELECT 'bulk'||i,'room','x','douyin','/f',"
      "strftime('%Y-%m-%dT%H:%M:%S+00:00',1700000000+i,'unixepoch'),'完成' FROM n;");
  add_recording("with-session", "2020-01-01T00:00:00+00:00", "有");
  insert(session("s1", "with-session", "2020-01-01T00:00:01+00:00"));
  std::uint64_t steps = 0;
  ::sqlite3_progress_handler(
      store().db.handle(), 1,
      [](void* count) {
        // Called once for each step of SQLite's virtual machine, because the interval given is 1.
        // Returning 0 lets the query go on; another value would interrupt it.
        ++*static_cast<std::uint64_t*>(count);
        return 0;
      },
      &steps);
  // The handler is set around this call alone and removed straight after, since it holds a pointer
  // to the local counter.
  auto recent = store::list_recent_product_sessions(store(), 100);
  ::sqlite3_progress_handler(store().db.handle(), 0, nullptr, nullptr);
  ASSERT_TRUE(recent.has_value()) << recent.error().message;
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].recording_id, "with-session");
  // Visiting 5000 recordings takes at least one step each, so a count below 1000 rules such a walk
  // out.
  EXPECT_LT(steps, 1000u) << "the query walked the recordings";
}

TEST_P(ProductSessionsTest, AWrongStoredTypeFailsTheRead) {
  add_recording("r1", "2026-03-01T10:00:00+00:00");
  insert(session("s1", "r1", "2026-03-01T10:00:05+00:00"));
  // SQLite stores a blob in a text column as it is, so the reader meets a type it does not expect.
  sql("UPDATE product_monitor_sessions SET last_confirmed_title=X'00ff';");
  EXPECT_FALSE(store::find_product_session(store(), "r1").has_value());
  // One bad row fails the whole list; it is not skipped or shown with an empty title.
  EXPECT_FALSE(store::list_active_product_sessions(store()).has_value());
}

PLUMACAST_STORE_SHAPES(ProductSessionsTest);

}  // namespace
}  // namespace plumacast::store_test
