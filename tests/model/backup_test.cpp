/*
 * Pins the exact text of a backup and how strictly it is read back. One sample record feeds the
 * writer tests, which compare with a literal file or its ending, and the reader tests, which
 * splice or alter JSON text and compare the resulting message. The reader is strict about kinds,
 * missing fields and repeated keys, but lets unknown keys and any key order pass. The import
 * result and the time stamp used with backups are checked on their own at the end.
 */
#include "plumacast/model/backup.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace plumacast::model {
namespace {

// Must stay in step with the literal file below. Fields not set here take their defaults, so a
// changed default in a room or in the settings shows up as a difference there. The quotes in the
// name and the Chinese text exercise the escaping.
BackupData sample_backup() {
  BackupData b;
  b.app_version = "0.1.0";
  b.exported_at = "2026-03-15T08:09:10.5+00:00";
  b.settings = normalize_settings(default_settings("/home/u/Videos/泰萨直播录屏"));
  b.monitor_enabled = true;
  Room r;
  r.id = "r1";
  r.name = "主播\"A\"";
  r.source = "https://live.example/1";
  r.platform = "douyin";
  r.status = "未检测";
  r.auto_record = true;
  r.notification_events = {"live"};
  r.created_at = "2026-01-01T00:00:00+00:00";
  b.rooms = {r};
  return b;
}

// The file as other versions of the program read it: two spaces per level,
// "[]" for an empty list, no line break after the final brace.
const char* const kSampleFile = R"({
  "schema_version": 2,
  "app_version": "0.1.0",
  "exported_at": "2026-03-15T08:09:10.5+00:00",
  "settings": {
    "record_dir": "/home/u/Videos/泰萨直播录屏",
    "segment_enabled": false,
    "segment_seconds": 3600,
    "quality": "OD",
    "retry_count": 3,
    "max_hours": 0.0,
    "check_interval_seconds": 15,
    "auto_transfer": false,
    "record_format": "mp4",
    "ffmpeg_path": "",
    "proxy": "",
    "system_notifications": true,
    "webhook_enabled": false,
    "webhook_kind": "wechat",
    "webhook_url": "",
    "notification_events": [
      "complete",
      "fail",
      "live",
      "start"
    ],
    "min_free_space_gb": 5.0,
    "minimize_to_tray": true,
    "autostart_enabled": false,
    "expected_recording_hours": 4.0,
    "estimated_bitrate_mbps": 6.0,
    "low_space_action": "stop",
    "fallback_record_dir": "",
    "auto_repair": true,
    "auto_reconnect": true,
    "stall_recovery_enabled": false,
    "reconnect_delay_seconds": 8,
    "reconnect_max_attempts": 10,
    "integrity_check": true,
    "mp4_compatibility": true,
    "parser_manifest_url": "",
    "douyin_product_enabled": false,
    "product_export_excel": true,
    "product_export_csv": false,
    "product_max_observers": 2,
    "rednote_browser_assistance_enabled": false
  },
  "monitor_enabled": true,
  "rooms": [
    {
      "id": "r1",
      "name": "主播\"A\"",
      "source": "https://live.example/1",
      "platform": "douyin",
      "status": "未检测",
      "auto_record": true,
      "quality": "",
      "record_format": "",
      "group_name": "",
      "tags": [],
      "record_dir": "",
      "segment_mode": "inherit",
      "segment_seconds": 0,
      "max_duration_mode": "inherit",
      "max_recording_seconds": 0,
      "duration_limit_reached": false,
      "notification_mode": "inherit",
      "notification_events": [
        "live"
      ],
      "template_id": "",
      "avatar_url": "",
      "cover_url": "",
      "watch_schedule_enabled": false,
      "watch_start_time": "00:00",
      "watch_end_time": "00:00",
      "watch_days": [
        1,
        2,
        3,
        4,
        5,
        6,
        7
      ],
      "product_tracking_mode": "off",
      "stable_account_id": "",
      "last_live_page_url": "",
      "last_error": "",
      "last_checked_at": "",
      "created_at": "2026-01-01T00:00:00+00:00"
    }
  ]
})";

TEST(BackupWrite, PrettyFormMatchesTheFileLayout) {
  EXPECT_EQ(backup_to_pretty_json(sample_backup()), kSampleFile);
}

// Only the end of the text is compared, as the part before the rooms is covered by the full
// comparison above.
TEST(BackupWrite, EmptyRoomListStaysOnTheLineOfItsKey) {
  BackupData b = sample_backup();
  b.rooms.clear();
  std::string text = backup_to_pretty_json(b);
  const std::string tail = "  \"monitor_enabled\": true,\n  \"rooms\": []\n}";
  // Sizes are unsigned, so a shorter text would make the subtraction below wrap round to a huge
  // offset.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The second room covers what the sample leaves at its defaults, namely filled tags and no watch
// days.
TEST(BackupWrite, ReadsBackTheSameRecord) {
  BackupData b = sample_backup();
  Room second = b.rooms[0];
  second.id = "r2";
  second.tags = {"甲", "乙"};
  // An empty list must come back empty. The default is all seven days, so a reader that took "[]"
  // for "not given" would fail here.
  second.watch_days = {};
  b.rooms.push_back(second);
  auto back = backup_from_json(backup_to_pretty_json(b));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, b);
}

// Folds a read into one string so that a table can list good and bad input side by side; "ok"
// stands for success.
std::string backup_read_error(const std::string& text) {
  auto r = backup_from_json(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(BackupRead, AcceptsAndRefusesWholeFiles) {
  const std::string settings = settings_to_json_value(default_settings("/rec"));
  const std::string room = room_to_json(sample_backup().rooms[0]);
  // Whatever is passed as head lands before the first regular key and must therefore end in a
  // comma. A key repeated there comes first, and the regular one after it is the duplicate.
  auto file = [&](const std::string& head, const std::string& rooms = "[]") {
    return "{" + head + R"("schema_version":2,"app_version":"1","exported_at":"t","settings":)" +
           settings + R"(,"monitor_enabled":false,"rooms":)" + rooms + "}";
  };
  // The same fields in reverse order, to show that the reader goes by name and not by position.
  const std::string reordered = R"({"rooms":[],"monitor_enabled":false,"settings":)" + settings +
                                R"(,"exported_at":"t","app_version":"1","schema_version":2})";
  auto in_order = backup_from_json(file(""));
  auto out_of_order = backup_from_json(reordered);
  // Both results are checked before either is dereferenced in the comparison.
  ASSERT_TRUE(in_order && out_of_order);
  EXPECT_EQ(*out_of_order, *in_order);

  struct Case {
    std::string text;
    std::string error;  // empty: any error
  };
  // Unknown keys are skipped with all they contain, so a nested "rooms" does not count. Names are
  // case-sensitive: "Rooms" is harmless as an extra but does not replace "rooms". Of several
  // missing fields the first in file order is named. A record may also be an array of exactly six
  // values: five give a length error and a seventh is reported as trailing characters. Blank space
  // around the record is fine, more content after it is not.
  const Case cases[] = {
      {file(""), "ok"},
      {file("", "[" + room + "," + room + "]"), "ok"},
      {reordered, "ok"},
      {file(R"("extra":{"rooms":1,"x":[null]},"more":[1,{}],)"), "ok"},
      {file("") + " \n\r\t", "ok"},
      {" \n" + file(""), "ok"},
      {file("") + " {}", ""},
      {file("") + "x", ""},
      {file(R"("Rooms":[],)"), "ok"},
      {R"({"schema_version":2,"app_version":"1","exported_at":"t","settings":)" + settings +
           R"(,"monitor_enabled":false,"Rooms":[]})",
       "missing field `rooms`"},
      {file(R"("rooms":[],)"), "duplicate field `rooms`"},
      {file(R"("schema_version":0,)"), "duplicate field `schema_version`"},
      {R"({"app_version":"1"})", "missing field `schema_version`"},
      {R"({"schema_version":3,"app_version":"1","exported_at":"t","monitor_enabled":false,"rooms":[]})",
       "missing field `settings`"},
      {"[]", "invalid length 0, expected struct BackupData with 6 elements"},
      {R"([2,"1","t",)" + settings + ",false]",
       "invalid length 5, expected struct BackupData with 6 elements"},
      {R"([2,"1","t",)" + settings + ",false,[]]", "ok"},
      {R"([2,"1","t",)" + settings + ",false,[],null]", "trailing characters"},
      {R"("backup")", "invalid type: string \"backup\", expected struct BackupData"},
      {"", ""},
      {"{", ""},
      {file("", R"({"r1":{}})"), "invalid type: map, expected a sequence"},
      {file("", "[" + room + ",null]"), "invalid type: null, expected struct Room"},
      {file("", R"([{"id":"r1"}])"), "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto got = backup_read_error(c.text);
    if (c.error.empty()) {
      // These are mostly errors in the JSON itself; only the refusal is checked, not its wording.
      EXPECT_NE(got, "ok") << c.text;
    } else {
      EXPECT_EQ(got, c.error) << c.text;
    }
  }
}

// Replaces one field at a time in an otherwise valid file, so the message can only come from that
// field.
TEST(BackupRead, FieldValuesNeedTheirKinds) {
  // The new value is given as JSON text, so a case can put any kind in the field. The key order
  // that dump produces does not matter, because the reader accepts any.
  auto with = [](const char* key, const std::string& value) {
    base::json::Value v = base::json::Value::parse(backup_to_pretty_json(sample_backup()));
    v[key] = base::json::Value::parse(value);
    return v.dump();
  };
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  };
  // The schema version only has to fit 32 unsigned bits: 0, 3 and 4294967295 are read, one more is
  // not, and 2.0 is refused although it is whole. Settings given as an array need their first
  // eleven values; with ten the read fails, and from the eleventh on the rest may be absent.
  const Case cases[] = {
      {"schema_version", "0", "ok"},
      {"schema_version", "1", "ok"},
      {"schema_version", "3", "ok"},
      {"schema_version", "4294967295", "ok"},
      {"schema_version", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"schema_version", "-1", "invalid value: integer `-1`, expected u32"},
      {"schema_version", "2.0", "invalid type: floating point `2.0`, expected u32"},
      {"schema_version", "\"2\"", "invalid type: string \"2\", expected u32"},
      {"app_version", "2", "invalid type: integer `2`, expected a string"},
      {"exported_at", "null", "invalid type: null, expected a string"},
      {"monitor_enabled", "0", "invalid type: integer `0`, expected a boolean"},
      {"settings", "null", "invalid type: null, expected struct Settings"},
      {"settings", R"({"record_dir":"/r"})", "missing field `segment_enabled`"},
      {"settings", R"(["/r",false,3600,"OD",3,0.0,15,false,"mp4","",""])", "ok"},
      {"settings", R"(["/r",false,3600,"OD",3,0.0,15,false,"mp4",""])",
       "invalid length 10, expected struct Settings with 36 elements"},
      {"rooms", "[]", "ok"},
      {"rooms", "null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backup_read_error(with(c.key, c.value)), c.error) << c.key << " = " << c.value;
  }
}

// Works on the text itself, since a parsed object could not hold the same key twice.
TEST(BackupRead, NestedRecordsRefuseRepeatedKeys) {
  std::string text = kSampleFile;
  // Rooms have a key of this name too, but the settings come first in the file, so the first match
  // lies inside the settings.
  auto at = text.find("\"record_dir\":");
  ASSERT_NE(at, std::string::npos);
  std::string in_settings = text;
  // The inserted key precedes the real "proxy", so the reader meets the repetition at the original
  // line.
  in_settings.insert(at, "\"proxy\": \"x\",\n    ");
  EXPECT_EQ(backup_read_error(in_settings), "duplicate field `proxy`");

  // The search runs on the unchanged text, so this case does not carry the duplicate made above.
  at = text.find("\"id\": \"r1\"");
  ASSERT_NE(at, std::string::npos);
  std::string in_room = text;
  in_room.insert(at, "\"status\": \"x\",\n      ");
  EXPECT_EQ(backup_read_error(in_room), "duplicate field `status`");
}

// The array holds exactly the eleven required values; every setting after the proxy must come from
// the defaults, not from the sample file whose settings it replaces.
TEST(BackupRead, SettingsArrayEndingEarlyTakesTheAbsentValues) {
  base::json::Value v = base::json::Value::parse(kSampleFile);
  v["settings"] = base::json::Value::parse(R"(["/r",true,60,"hd",0,1.5,5,true,"MKV","ff","p"])");
  auto r = backup_from_json(v.dump());
  ASSERT_TRUE(r) << r.error().message;
  // Starts from the defaults for the same folder and then overwrites the ten values that follow
  // the folder in the array.
  Settings expected = default_settings("/r");
  expected.segment_enabled = true;
  expected.segment_seconds = 60;
  expected.quality = "hd";  // read as given: the import normalises
  expected.retry_count = 0;
  expected.max_hours = 1.5;
  expected.check_interval_seconds = 5;
  expected.auto_transfer = true;
  expected.record_format = "MKV";
  expected.ffmpeg_path = "ff";
  expected.proxy = "p";
  EXPECT_EQ(r->settings, expected);
}

// The second count is the largest 64-bit unsigned value, which would come out wrong if it passed
// through a signed number or a double on its way to the text.
TEST(BackupImportResult, WritesCompactly) {
  BackupImportResult r{3,
                       18446744073709551615ull,
                       "/data/backups/before-import-20260315-080910.json",
                       {"proxy", "webhook_url"},
                       {"/媒体/甲"}};
  EXPECT_EQ(backup_import_result_to_json(r),
            R"({"imported_rooms":3,"updated_rooms":18446744073709551615,)"
            R"("automatic_backup_path":"/data/backups/before-import-20260315-080910.json",)"
            R"("changed_settings":["proxy","webhook_url"],"room_record_dirs":["/媒体/甲"]})");
  // An empty result still writes every key, with zeros, empty strings and empty lists.
  EXPECT_EQ(backup_import_result_to_json({}),
            R"({"imported_rooms":0,"updated_rooms":0,"automatic_backup_path":"",)"
            R"("changed_settings":[],"room_record_dirs":[]})");
}

TEST(BackupStamp, ZeroPaddedFifteenCharacters) {
  // A tm counts years from 1900 and months from 0, so March 2026 is stored as year 126 and month
  // 2. The helper lets the cases below use calendar numbers.
  auto stamp = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return backup_stamp(t);
  };
  EXPECT_EQ(stamp(2026, 3, 5, 8, 9, 1), "20260305-080901");
  EXPECT_EQ(stamp(2026, 12, 31, 23, 59, 59), "20261231-235959");
  // A year of three digits is padded to four, which keeps the length at eight for the date, one
  // for the dash and six for the time.
  EXPECT_EQ(stamp(999, 1, 1, 0, 0, 0), "09990101-000000");

  // Both structures are filled from one reading of the clock, so a second passing between the
  // calls cannot make the stamps differ.
  std::time_t now = std::time(nullptr);
  std::tm a{}, b{};
  ASSERT_NE(localtime_r(&now, &a), nullptr);
  ASSERT_NE(localtime_r(&now, &b), nullptr);
  EXPECT_EQ(backup_stamp(a), backup_stamp(b));
  EXPECT_EQ(backup_stamp(a).size(), 15u);
}

}  // namespace
}  // namespace plumacast::model
