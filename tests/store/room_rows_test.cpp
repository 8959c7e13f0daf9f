/*
 * Checks that the in-memory copies of the rooms and of the settings follow the database. Each test
 * writes, calls refresh and compares the copy with a fresh read or an expected value. For rooms,
 * the version and the change report are checked too, since a reader uses them to see whether
 * anything changed and which rows to copy. Writes go through the store's own connection or, with
 * sql, through another one, as both have to be noticed.
 */
#include "plumacast/store/room_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"
#include "store_fixture.hpp"

namespace plumacast::store_test {
namespace {

using namespace plumacast::store;

class RoomRowsTest : public StoreTest {
 protected:
  // Success needs both: the call did not fail, and it really inserted a row instead of finding the
  // source present.
  void add(const std::string& source) {
    auto added =
        insert_room_if_absent(store(), RoomIdentity{}, "主播", source, "bilibili", "OD", "", true);
    ASSERT_TRUE(added && *added) << source;
  }
  // Ids are looked up by source at the time of use; an unknown source gives an empty string.
  std::string id_of(const std::string& source) {
    auto rooms = list_rooms(store());
    for (const auto& r : *rooms)
      if (r.source == source) return r.id;
    return "";
  }
  // Runs on the store's own connection, which the BEGIN, ROLLBACK and COMMIT steps need in order
  // to enclose the updates between them.
  base::Status exec(const std::string& text) { return store().db.execute(text); }
};

// After every kind of write (through the store, raw SQL, a rolled-back
// transaction, more updates than the log holds, another connection) the
// kept list equals a fresh read; writes elsewhere and no writes leave it
// as it was without reading.
TEST_P(RoomRowsTest, KeptListFollowsEveryWrite) {
  RoomRows rows;
  ASSERT_TRUE(rows.refresh(store()));
  EXPECT_TRUE(rows.rooms().empty());
  struct Step {
    const char* what;
    std::function<void()> write;
    // False demands that the version stays the same. True demands no new version, only a right
    // list, so a rolled-back write may be counted either way.
    bool changes;
  };
  // The steps share one database and one RoomRows, so their order matters: the delete of room 2
  // needs the insert, and the last step empties what is left.
  const std::vector<Step> steps = {
      {"insert",
       [&] {
         add("https://live.bilibili.com/1");
         add("https://live.bilibili.com/2");
         add("https://live.bilibili.com/3");
       },
       true},
      {"nothing", [] {}, false},
      {"event row", [&] { ASSERT_TRUE(append_event_log(store(), "info", "e", "", "", "m", "")); },
       false},
      {"status",
       [&] {
         ASSERT_TRUE(
             set_room_status(store(), id_of("https://live.bilibili.com/2"), "检测失败", "超时\n"));
       },
       true},
      {"checked",
       [&] { ASSERT_TRUE(touch_room_checked(store(), id_of("https://live.bilibili.com/1"))); },
       true},
      {"order",
       [&] {
         ASSERT_TRUE(
             exec("UPDATE rooms SET created_at='1999-01-01T00:00:00Z' WHERE source="
                  "'https://live.bilibili.com/3'"));
       },
       true},
      {"rolled back",
       [&] {
         ASSERT_TRUE(exec("BEGIN"));
         ASSERT_TRUE(exec("UPDATE rooms SET name='临时'"));
         ASSERT_TRUE(exec("ROLLBACK"));
       },
       true},
      {"many updates",
       [&] {
         ASSERT_TRUE(exec("BEGIN"));
         // The updates go round the three rooms, as 1 + i % 3 gives 1, 2, 3, 1 and so on. The last
         // names are 名699 for room 1, 名697 for room 2 and 名698 for room 3.
         for (int i = 0; i < 700; ++i) {
           ASSERT_TRUE(exec("UPDATE rooms SET name='名" + std::to_string(i) +
                            "' WHERE source='https://live.bilibili.com/" +
                            std::to_string(1 + i % 3) + "'"));
         }
         ASSERT_TRUE(exec("COMMIT"));
       },
       true},
      {"other connection",
       [&] { sql("UPDATE rooms SET quality='HD' WHERE source='https://live.bilibili.com/1';"); },
       true},
      {"delete",
       [&] {
         auto deleted = delete_rooms(store(), {id_of("https://live.bilibili.com/2")});
         ASSERT_TRUE(deleted);
       },
       true},
      {"delete every row", [&] { ASSERT_TRUE(exec("DELETE FROM rooms")); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    // An ASSERT inside a step leaves only its lambda, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    const auto before = rows.version();
    ASSERT_TRUE(rows.refresh(store()));
    auto fresh = list_rooms(store());
    ASSERT_TRUE(fresh);
    // Compares the order as well as the contents.
    EXPECT_EQ(rows.rooms(), *fresh);
    if (!step.changes) {
      EXPECT_EQ(rows.version(), before);
    }
  }
}

TEST_P(RoomRowsTest, SettingsFollowWritesHereAndElsewhere) {
  SettingsRow row;
  ASSERT_TRUE(row.refresh(store()));
  // A separate value is edited, so the kept row can learn of the 45 only through the write and the
  // next refresh.
  auto settings = *row.refresh(store());
  settings.check_interval_seconds = 45;
  ASSERT_TRUE(write_settings(store(), settings));
  ASSERT_TRUE(row.refresh(store()));
  EXPECT_EQ(row.refresh(store())->check_interval_seconds, 45u);
  // Changes the stored JSON text directly, without write_settings. The replace finds its match
  // only if the text holds the key and 45 with no space between; otherwise the check for 90 fails.
  sql("UPDATE app_state SET value=replace(value,'\"check_interval_seconds\":45',"
      "'\"check_interval_seconds\":90') WHERE key='settings';");
  ASSERT_TRUE(row.refresh(store()));
  EXPECT_EQ(row.refresh(store())->check_interval_seconds, 90u);
  EXPECT_EQ(*row.refresh(store()), *load_settings(store()));
}

// A write of a few rows reports which rows were read again in place, so a
// loop can copy those alone; a change of the order or the set of rows is a
// whole new list.
TEST_P(RoomRowsTest, ReportsTheRowsReadAgainInPlace) {
  for (int i = 1; i <= 5; ++i) add("https://live.bilibili.com/" + std::to_string(i));
  RoomRows rows;
  ASSERT_TRUE(rows.refresh(store()));
  EXPECT_TRUE(rows.last_change_whole());
  // Gives the size of the list, which is no valid index, when the source is not found.
  const auto index_of = [&](const std::string& source) {
    for (std::size_t i = 0; i < rows.rooms().size(); ++i)
      if (rows.rooms()[i].source == source) return i;
    return rows.rooms().size();
  };
  const std::string two = "https://live.bilibili.com/2", four = "https://live.bilibili.com/4";
  ASSERT_TRUE(set_room_status(store(), id_of(two), "检测失败", "超时"));
  ASSERT_TRUE(touch_room_checked(store(), id_of(four)));
  const auto before = rows.version();
  ASSERT_TRUE(rows.refresh(store()));
  // Two writes to different rows come before one refresh and raise the version by one, not two.
  EXPECT_EQ(rows.version(), before + 1);
  EXPECT_FALSE(rows.last_change_whole());
  auto patched = rows.last_patched();
  // Sorted because the order in which rows are reported is left open.
  std::sort(patched.begin(), patched.end());
  std::vector<std::size_t> expected{index_of(two), index_of(four)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(patched, expected);
  EXPECT_EQ(rows.rooms()[index_of(two)].status, "检测失败");

  add("https://live.bilibili.com/6");
  ASSERT_TRUE(rows.refresh(store()));
  EXPECT_TRUE(rows.last_change_whole());
  // A whole new list clears the indexes of the refresh before, which might no longer point at the
  // same rooms.
  EXPECT_TRUE(rows.last_patched().empty());
}

PLUMACAST_STORE_SHAPES(RoomRowsTest);

}  // namespace
}  // namespace plumacast::store_test
