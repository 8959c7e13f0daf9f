#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../store/store_fixture.hpp"
#include "harness_cli.hpp"
#include "plumacast/model/backup.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::store_test {
namespace {

class HarnessStore : public ::testing::Test {
 protected:
  std::string db() const { return (dir_.path() / "data" / "plumacast.db").string(); }
  std::string sql(std::string_view q) { return sqlite3_output(db(), q); }
  TempDir dir_;
};

TEST_F(HarnessStore, OpenAddAndListRooms) {
  auto r = harness({"store-open", db()});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, "ok\n");
  EXPECT_EQ(sql("PRAGMA journal_mode; PRAGMA integrity_check; PRAGMA foreign_key_check;"),
            "wal\nok\n");

  r = harness({"store-add-room", db(), "https://live.douyin.com/123", "主播"});
  EXPECT_EQ(r.output, "added\n");
  r = harness({"store-add-room", db(), "https://live.douyin.com/123", "别名"});
  EXPECT_EQ(r.output, "exists\n");
  EXPECT_EQ(sql("SELECT name,platform,status FROM rooms;"), "主播|douyin|未检测\n");

  r = harness({"store-list-rooms", db()});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  auto room = model::room_from_json(r.output.substr(0, r.output.size() - 1));
  ASSERT_TRUE(room.has_value()) << room.error().message << "\n" << r.output;
  EXPECT_EQ(room->name, "主播");
  EXPECT_EQ(room->source, "https://live.douyin.com/123");
}

TEST_F(HarnessStore, SettingsRoundTripNormalised) {
  model::Settings s = model::default_settings("/rec");
  s.check_interval_seconds = 1;
  std::string text;
  model::settings_to_json(s, text);
  auto r = harness({"store-write-settings", db(), "-"}, text);
  ASSERT_EQ(r.exit_status, 0) << r.output;
  r = harness({"store-load-settings", db()});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  std::string expected;
  model::settings_to_json(model::normalize_settings(s), expected);
  EXPECT_EQ(r.output, expected + "\n");

  // A bad record is refused before the database is touched.
  const std::string before = sql(".dump");
  r = harness({"store-write-settings", db(), "{\"record_dir\":1}"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.output.starts_with("error: ")) << r.output;
  EXPECT_EQ(sql(".dump"), before);
}

TEST_F(HarnessStore, ManyEventsKeepTheNewest5000) {
  // Each append is two committed statements; fill most of the log directly
  // so the test stays fast.
  ASSERT_EQ(harness({"store-open", db()}).exit_status, 0);
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4998) "
      "INSERT INTO event_logs(timestamp,level,event,message) SELECT 't','info','old','old' FROM "
      "n;");
  auto r = harness({"store-log-events", db(), "5", "warn", "e", "m"});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output, "5\n");
  EXPECT_EQ(sql("SELECT count(*),min(id),count(*) FILTER (WHERE event='e') FROM event_logs;"),
            "5000|4|5\n");
  r = harness({"store-recent-events", db(), "1"});
  EXPECT_NE(r.output.find("\"level\":\"warn\",\"event\":\"e\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"message\":\"m 5\""), std::string::npos) << r.output;
}

TEST_F(HarnessStore, RestoreBackupFile) {
  model::BackupData b;
  b.settings = model::default_settings("/backup");
  b.monitor_enabled = true;
  model::Room room;
  room.name = "备份";
  room.source = "https://live.douyin.com/9";
  room.platform = "douyin";
  room.auto_record = true;
  b.rooms = {room};
  const auto file = dir_.path() / "backup.json";
  std::ofstream(file) << model::backup_to_pretty_json(b);
  auto r = harness({"store-restore-backup", db(), file.string()});
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(r.output,
            "{\"imported_rooms\":1,\"updated_rooms\":0,\"automatic_backup_path\":\"\",\"changed_"
            "settings\":[],\"room_record_dirs\":[]}\n");
  EXPECT_EQ(sql("SELECT name,auto_record FROM rooms;"), "备份|1\n");
  EXPECT_EQ(sql("SELECT value FROM app_state WHERE key='monitor_enabled';"), "1\n");
}

TEST_F(HarnessStore, BadArgumentsAreRefused) {
  EXPECT_EQ(harness({}).exit_status, 2);
  EXPECT_EQ(harness({"no-such-command"}).exit_status, 2);
  EXPECT_EQ(harness({"store-open"}).exit_status, 2);
  EXPECT_EQ(harness({"store-log-events", db(), "many"}).exit_status, 1);
  auto r = harness({"store-open", dir_.path().string()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.output.starts_with("error: 无法打开数据库：")) << r.output;
}

}  // namespace
}  // namespace plumacast::store_test
