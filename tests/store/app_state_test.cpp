/*
 * Checks how settings, plain state values and the event log are stored. The settings are one JSON
 * text in the app_state row with key 'settings'; they are normalised on the way in and again on
 * the way out. A typical test writes through the store and reads the table with plain SQL, or
 * plants a row with SQL and reads it through the store, so an error in one direction is not hidden
 * by the same error in the other. Tests that force a failure then compare the tables with their
 * earlier state.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "plumacast/model/settings.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/columns.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using SettingsTest = StoreTest;
using AppStateTest = StoreTest;
using EventLogTest = StoreTest;

// Doubles each single quote, which is how SQL writes one inside a text literal: 1.2'3 becomes
// '1.2''3'. The double quotes and braces of JSON need no change.
std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Gives the text that the tests expect in the row byte for byte, so comparing with it also covers
// field order and spacing, which a comparison of loaded structs would miss.
std::string settings_text(const model::Settings& s) {
  std::string out;
  model::settings_to_json(s, out);
  return out;
}

// Loading alone must not create the row. Writing the defaults down is left to
// load_settings_storing_defaults, tested further below.
TEST_P(SettingsTest, NoRowGivesNormalisedDefaultsAndWritesNothing) {
  auto s = store::load_settings(store());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(*s, model::normalize_settings(model::default_settings(record_dir())));
  EXPECT_EQ(s->record_dir, record_dir());
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key='settings';"), "0\n");
}

// One bad field is enough to give up the whole text: {"record_dir":5} is well-formed JSON, yet the
// result is the full set of defaults. The bad text stays in the row, so a read does not destroy
// what was there.
TEST_P(SettingsTest, UnreadableTextGivesDefaultsAndStaysAsItIs) {
  for (const char* text : {"{", "[]", "{\"record_dir\":5}", ""}) {
    SCOPED_TRACE(text);
    // OR REPLACE is needed because the row of the previous pass still has the same key.
    sql(std::string("INSERT OR REPLACE INTO app_state VALUES('settings',") + sql_literal(text) +
        ");");
    auto s = store::load_settings(store());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(*s, model::normalize_settings(model::default_settings(record_dir())));
    EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='settings';"), std::string(text) + "\n");
  }
}

// An interval of 1 is read as 5 and "hd" as "HD", but the row keeps the raw text, because the
// corrected values are not written back by a read.
TEST_P(SettingsTest, StoredOutOfRangeValuesAreNormalisedOnReadOnly) {
  model::Settings raw = model::default_settings("/rec");
  raw.check_interval_seconds = 1;
  raw.quality = "hd";
  // Serialised directly, without write_settings, which would normalise first and leave nothing out
  // of range to read.
  const std::string text = settings_text(raw);
  sql("INSERT INTO app_state VALUES('settings'," + sql_literal(text) + ");");
  auto s = store::load_settings(store());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->check_interval_seconds, 5u);
  EXPECT_EQ(s->quality, "HD");
  EXPECT_EQ(s->record_dir, "/rec");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='settings';"), text + "\n");
}

// A blob literal keeps its type in the column. That is reported as an error, unlike text that
// cannot be parsed, which quietly gives the defaults.
TEST_P(SettingsTest, NonTextValueIsAnError) {
  sql("INSERT INTO app_state VALUES('settings',X'7B7D');");
  auto s = store::load_settings(store());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "Invalid column type Blob at index: 0, name: value");
}

// The caller's struct must keep its 99999 while the row gets the normalised value. The later
// writes show that equal text causes no database write at all.
TEST_P(SettingsTest, WriteStoresANormalisedCopyAndSkipsEqualText) {
  model::Settings mine = model::default_settings("/rec");
  mine.check_interval_seconds = 99999;
  const model::Settings before = mine;
  ASSERT_TRUE(store::write_settings(store(), mine).has_value());
  EXPECT_EQ(mine, before);
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='settings';"),
            settings_text(model::normalize_settings(mine)) + "\n");
  auto loaded = store::load_settings(store());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, model::normalize_settings(mine));

  // The trigger adds a row to seen for each UPDATE. SQLite does not fire UPDATE triggers for
  // INSERT OR REPLACE, so the count of 1 after the proxy change also shows that the row is updated
  // in place.
  sql("CREATE TABLE seen(n); CREATE TRIGGER count_updates AFTER UPDATE ON app_state "
      "BEGIN INSERT INTO seen VALUES(1); END;");
  ASSERT_TRUE(store::write_settings(store(), mine).has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM seen;"), "0\n");
  mine.proxy = "http://127.0.0.1:1";
  ASSERT_TRUE(store::write_settings(store(), mine).has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM seen;"), "1\n");
}

// The first write creates the row, so the second one takes the UPDATE path, where the failure is
// planted.
TEST_P(SettingsTest, FailedWriteKeepsTheOldRow) {
  ASSERT_TRUE(store::write_settings(store(), model::default_settings("/a")).has_value());
  // Taken before the failure is planted and compared after it is cleared, so both dumps describe
  // the database without it.
  const std::string before = dump();
  fail_on("app_state", "UPDATE");
  auto st = store::write_settings(store(), model::default_settings("/b"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "forced failure");
  clear_failures();
  EXPECT_EQ(dump(), before);
}

// Text that is not UTF-8 would be stored, then refused by the reader on
// every load, so every other setting would silently fall back to the
// defaults. The write is refused instead and the stored row stays.
TEST_P(SettingsTest, IllFormedTextIsRefusedAndTheStoredRowStays) {
  model::Settings mine = model::default_settings("/a");
  mine.proxy = "http://127.0.0.1:1";
  ASSERT_TRUE(store::write_settings(store(), mine).has_value());
  const std::string before = dump();
  // Three different ways to be ill-formed: a byte that never occurs in UTF-8, a three-byte
  // sequence cut off after two bytes, and an encoded surrogate, which has the right bit pattern
  // but is forbidden.
  for (const char* bad : {"/rec/\xff", "/rec/\xe5\xbd", "/rec/\xed\xa0\x80"}) {
    SCOPED_TRACE(bad);
    model::Settings broken = mine;
    broken.record_dir = bad;
    auto st = store::write_settings(store(), broken);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "record_dir 的文字不是有效的 UTF-8，无法保存");
    EXPECT_EQ(dump(), before);
    // The proxy is checked as well as the folder: had the bad text been stored, this load would
    // have lost both to the defaults.
    auto loaded = store::load_settings(store());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->proxy, "http://127.0.0.1:1");
    EXPECT_EQ(loaded->record_dir, "/a");
  }
}

// The first start stores its default recording folder: opened later with
// another default (the desktop named another Videos folder), the settings
// still record where the recordings went.
TEST_P(SettingsTest, StoringDefaultsWritesTheFirstDefaultOnce) {
  const model::Settings first = model::normalize_settings(model::default_settings(record_dir()));
  auto s = store::load_settings_storing_defaults(store());
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(*s, first);
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='settings';"), settings_text(first) + "\n");

  // Opens the same file again with another default folder. The stored record_dir must win over it
  // and the row must not be rewritten.
  auto later = store::migrate_database(db_path(), "/home/u/Filme/泰萨直播录屏");
  ASSERT_TRUE(later.has_value()) << later.error().message;
  s = store::load_settings_storing_defaults(*later);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->record_dir, record_dir());
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='settings';"), settings_text(first) + "\n");
}

// A stored row is the user's, readable or not: it is read, never replaced.
TEST_P(SettingsTest, StoringDefaultsLeavesAStoredRowAsItIs) {
  model::Settings chosen = model::default_settings("/home/u/chosen");
  chosen.proxy = "http://127.0.0.1:1";
  struct Case {
    std::string text;
    std::string record_dir;
  };
  // What counts is whether a row exists, not whether it can be read. The last two texts yield the
  // store's default folder, yet the dump has to show them unchanged afterwards.
  const Case cases[] = {
      {settings_text(model::normalize_settings(chosen)), "/home/u/chosen"},
      {"{", record_dir()},
      {"", record_dir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sql("INSERT OR REPLACE INTO app_state VALUES('settings'," + sql_literal(c.text) + ");");
    const std::string before = dump();
    auto s = store::load_settings_storing_defaults(store());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_EQ(s->record_dir, c.record_dir);
    EXPECT_EQ(dump(), before);
  }
}

// With no row yet, storing the defaults is an INSERT. When it fails the caller gets the error, not
// defaults that were never saved.
TEST_P(SettingsTest, StoringDefaultsFailsWhenTheRowCannotBeWritten) {
  fail_on("app_state", "INSERT");
  auto s = store::load_settings_storing_defaults(store());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "forced failure");
  clear_failures();
  EXPECT_EQ(sql("SELECT count(*) FROM app_state WHERE key='settings';"), "0\n");
}

// The result has two layers: the outer one says whether the query worked, the inner optional
// whether the key exists. That is why a missing key is a success without a value, and why the
// value is reached through two dereferences.
TEST_P(AppStateTest, MissingKeyDiffersFromEmptyValue) {
  auto missing = store::get_app_state(store(), "parser_version");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store::set_app_state(store(), "parser_version", "").has_value());
  auto empty = store::get_app_state(store(), "parser_version");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(store::set_app_state(store(), "parser_version", "1.2'3").has_value());
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='parser_version';"), "1.2'3\n");
  EXPECT_EQ(store::get_app_state(store(), "parser_version").value(),
            std::optional<std::string>("1.2'3"));
  // This test never sets monitor_enabled, so the "0" comes from opening the store.
  EXPECT_EQ(store::get_app_state(store(), "monitor_enabled").value(),
            std::optional<std::string>("0"));
}

TEST_P(EventLogTest, AppendStampsTheRowAndListsNewestFirst) {
  ASSERT_TRUE(
      store::append_event_log(store(), "info", "start", "r1", "房间", "开始录制", "d").has_value());
  ASSERT_TRUE(store::append_event_log(store(), "error", "fail", "", "", "失败", "").has_value());
  EXPECT_EQ(
      sql("SELECT level,event,room_id,room_name,message,details FROM event_logs ORDER BY id;"),
      "info|start|r1|房间|开始录制|d\nerror|fail|||失败|\n");
  // The star before +00:00 lets fractional seconds through, while the offset itself must be UTC.
  EXPECT_EQ(
      sql("SELECT count(*) FROM event_logs WHERE timestamp GLOB "
          "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]*+00:00';"),
      "2\n");
  // Both rows may be stamped within the same second, so the order is judged by event and id, not
  // by timestamp.
  auto logs = store::recent_event_logs(store(), 500);
  ASSERT_TRUE(logs.has_value()) << logs.error().message;
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].event, "fail");
  EXPECT_EQ((*logs)[1].event, "start");
  EXPECT_EQ((*logs)[1].room_name, "房间");
  EXPECT_GT((*logs)[0].id, (*logs)[1].id);
}

// Starts exactly at the limit: the append makes 5001 rows, and pruning has to remove one, the row
// with the lowest id.
TEST_P(EventLogTest, KeepsTheNewest5000Rows) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
      "INSERT INTO event_logs(timestamp,level,event,message) SELECT 't','info','old','m'||i "
      "FROM n;");
  const std::string lowest = sql("SELECT min(id) FROM event_logs;");
  ASSERT_TRUE(store::append_event_log(store(), "info", "new", "", "", "newest", "").has_value());
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "5000\n");
  // The text in lowest ends with a newline, which is cut off before the id goes into the next
  // query.
  EXPECT_EQ(
      sql("SELECT count(*) FROM event_logs WHERE id=" + lowest.substr(0, lowest.size() - 1) + ";"),
      "0\n");
  EXPECT_EQ(sql("SELECT message FROM event_logs ORDER BY id DESC LIMIT 1;"), "newest\n");

  auto capped = store::recent_event_logs(store(), 10000);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), 5000u);
  EXPECT_EQ(capped->front().message, "newest");
  auto none = store::recent_event_logs(store(), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // UINT64_MAX does not fit SQLite's signed 64-bit integers, so the limit has to be brought into
  // range before the query can use it.
  auto huge = store::recent_event_logs(store(), UINT64_MAX);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), 5000u);
}

// Insert and prune are not undone together. A failed insert leaves the table as it was, but a
// failed prune reports an error while the new row stays, giving 5001 rows. The table is filled to
// 5000 first so that the append has something to prune.
TEST_P(EventLogTest, FailedInsertPrunesNothingAndFailedPruneKeepsTheRow) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
      "INSERT INTO event_logs(timestamp,level,event,message) SELECT 't','info','old','m' FROM n;");
  const std::string before = dump();
  fail_on("event_logs", "INSERT");
  auto st = store::append_event_log(store(), "info", "x", "", "", "m", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "forced failure");
  clear_failures();
  EXPECT_EQ(dump(), before);

  fail_on("event_logs", "DELETE");
  st = store::append_event_log(store(), "info", "kept", "", "", "m", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "forced failure");
  clear_failures();
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "5001\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='kept';"), "1\n");
}

// The bad row sits between two good ones. The caller gets an error instead of a list that silently
// lacks an entry.
TEST_P(EventLogTest, AnUnreadableRowFailsTheWholeList) {
  ASSERT_TRUE(store::append_event_log(store(), "info", "a", "", "", "m", "").has_value());
  sql("INSERT INTO event_logs(timestamp,level,event,message) VALUES('t','info','b',X'00');");
  ASSERT_TRUE(store::append_event_log(store(), "info", "c", "", "", "m", "").has_value());
  auto logs = store::recent_event_logs(store(), 10);
  ASSERT_FALSE(logs.has_value());
  EXPECT_EQ(logs.error().message, "Invalid column type Blob at index: 6, name: message");
}

TEST_P(EventLogTest, ShortcutsLockTheStoreAndSwallowErrors) {
  // The fixture's own store is closed so that the shared one takes its place. The sql() calls go
  // on working, as they do not go through that store.
  close_store();
  auto opened = store::migrate_database(db_path(), record_dir());
  ASSERT_TRUE(opened.has_value());
  store::SharedStore shared(std::move(*opened));
  model::Room room;
  room.id = "room-1";
  room.name = "主播";
  store::log_room_event(shared, "warn", "offline", room, "下播", "");
  store::log_event(shared, "info", "plain", "", "", "消息", "x");
  EXPECT_EQ(
      sql("SELECT level,event,room_id,room_name,message,details FROM event_logs ORDER BY id;"),
      "warn|offline|room-1|主播|下播|\ninfo|plain|||消息|x\n");
  // The failed insert shows up here only as a count that stays at 2.
  fail_on("event_logs", "INSERT");
  store::log_event(shared, "info", "lost", "", "", "m", "");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs;"), "2\n");
  // The lock was released: it can be taken again.
  EXPECT_TRUE(shared.lock()->db.is_open());
}

// The page's commands each run on a thread of their own: what one thread
// parsed is not parsed again by the next, so nothing is kept per thread
// (a copy per thread stayed in every malloc arena there ever was).
TEST_P(SettingsTest, ParsedTextsAreSharedByShortLivedThreads) {
  auto s = store::load_settings(store()).value();
  s.proxy = "http://127.0.0.1:7890";
  ASSERT_TRUE(store::write_settings(store(), s));
  const std::string tags = "[\"早场\",\"晚场\",\"带货\"]";
  // Each thread is joined before the next one starts, so this is not a test of parallel reads: it
  // checks that parsed texts outlive the thread that parsed them.
  const auto read_on_a_new_thread = [&] {
    std::thread([&] {
      EXPECT_EQ(store::load_settings(store()).value().proxy, "http://127.0.0.1:7890");
      EXPECT_EQ(store::columns::parse_text_list(tags).size(), 3u);
    }).join();
  };
  // Warms up both caches, so that the counters read next already include the parsing of these two
  // texts.
  read_on_a_new_thread();
  // The counters may already have been raised by other tests in the process, so the checks compare
  // against these readings, not against zero.
  const auto settings_before = store::settings_texts_parsed();
  const auto lists_before = store::columns::list_texts_parsed();
  for (int i = 0; i < 8; ++i) read_on_a_new_thread();
  EXPECT_EQ(store::settings_texts_parsed(), settings_before);
  EXPECT_EQ(store::columns::list_texts_parsed(), lists_before);
  // A changed text is read again, once.
  s.proxy = "http://127.0.0.1:7891";
  ASSERT_TRUE(store::write_settings(store(), s));
  EXPECT_EQ(store::load_settings(store()).value().proxy, "http://127.0.0.1:7891");
  EXPECT_EQ(store::load_settings(store()).value().proxy, "http://127.0.0.1:7891");
  // The write and the two loads together may add just one parse.
  EXPECT_EQ(store::settings_texts_parsed(), settings_before + 1);
}

// TEST_P only registers test bodies; they run once their suite is instantiated. The three names
// are aliases of one fixture but count as separate suites, so each needs its own line.
PLUMACAST_STORE_SHAPES(SettingsTest);
PLUMACAST_STORE_SHAPES(AppStateTest);
PLUMACAST_STORE_SHAPES(EventLogTest);

}  // namespace
}  // namespace plumacast::store_test
