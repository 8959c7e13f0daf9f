/*
 * Pins the exact JSON text written for product events, feature status, small status records and
 * the whole snapshot. The tests fill records in memory, pass them to base::json::to_string or
 * snapshot_to_json and compare the result byte for byte, so key order, null and number forms count
 * as part of the format. The product event tests start from one shared builder and change only
 * what they examine. The last test composes its expectations from the writers of the nested
 * records, then parses the text back to check key order and values.
 */
#include "plumacast/model/snapshot.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace plumacast::model {
namespace {

// Leaves recording_part_id, catalog_index and offset_ms unset, so a caller sees how absence is
// written or fills them in itself. Each call returns a fresh object, so changes in one test case
// do not reach the next.
ProductEvent bare_event() {
  ProductEvent e;
  e.id = "ev";
  e.monitor_session_id = "ms";
  e.recording_id = "rec";
  e.recording_file_path = "";
  e.promotion_id = "p";
  e.product_id = "pr";
  e.shop_id = "sh";
  e.title = "商品 \"限时\"";
  e.cover_url = "c";
  e.detail_url = "d";
  e.occurrence_no = 1;
  e.event_utc = "u";
  // The largest unsigned 64-bit value. Passing it through a double would round it to
  // 18446744073709551616, and through a signed integer would turn it into -1, so the exact digits
  // prove neither happens.
  e.event_monotonic_ns = 18446744073709551615ull;
  e.source_msg_id = "m";
  e.source_method = "WebcastProductMessage";
  e.observer_version = "v1";
  e.confidence = 1.0;
  e.created_at = "c2";
  return e;
}

// An unset optional keeps its key and gets null, whereas an empty string stays "":
// recording_part_id and recording_file_path stand side by side in the expected text to show the
// difference.
TEST(ProductEventJson, AbsentPartOffsetAndCatalogueAreNull) {
  EXPECT_EQ(base::json::to_string(bare_event()),
            R"({"id":"ev","monitor_session_id":"ms","recording_id":"rec",)"
            R"("recording_part_id":null,"recording_file_path":"","promotion_id":"p",)"
            R"("product_id":"pr","shop_id":"sh","title":"商品 \"限时\"","cover_url":"c",)"
            R"("detail_url":"d","catalog_index":null,"occurrence_no":1,"event_utc":"u",)"
            R"("event_monotonic_ns":18446744073709551615,"offset_ms":null,"source_msg_id":"m",)"
            R"("source_method":"WebcastProductMessage","observer_version":"v1",)"
            R"("confidence":1.0,"created_at":"c2"})");
}

// Confidence keeps a decimal part even when whole, so 0.0 is not shortened to 0. NaN and both
// infinities have no JSON number form and become null, which keeps the text parseable.
TEST(ProductEventJson, PresentOptionalsAndConfidenceForms) {
  struct Case {
    double confidence;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    ProductEvent e = bare_event();
    e.recording_part_id = "part-0";
    // Zero is a real value here, not absence: the output must hold 0 where an unset optional would
    // give null.
    e.catalog_index = 0;
    e.offset_ms = 12345;
    e.confidence = c.confidence;
    std::string text = base::json::to_string(e);
    // The needles end with a comma so that they match a complete value. Without it,
    // "confidence":0.1 would also be found inside 0.10000000000000001.
    EXPECT_NE(text.find(R"("recording_part_id":"part-0",)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("catalog_index":0,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("offset_ms":12345,)"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(R"("confidence":)") + c.text + ","), std::string::npos) << text;
  }
}

// The same object is written twice, first with its three lists empty, where each must appear as
// [], then with entries filled in. The scalar fields keep their values in between.
TEST(ProductFeatureJson, NestedEntriesAndEmptyLists) {
  ProductFeatureStatus p;
  p.observer_version = "ov";
  p.login_status = "logged_in";
  p.login_label = "已登录";
  p.login_message = "";
  p.observer_limit = 2;
  p.running_count = 1;
  EXPECT_EQ(base::json::to_string(p),
            R"({"observer_version":"ov","login_status":"logged_in","login_label":"已登录",)"
            R"("login_message":"","active_sessions":[],"recent_recordings":[],)"
            R"("observer_limit":2,"running_count":1,"queued_sessions":[]})");

  // The values are positional and must follow the declaration order of the fields. Most neighbours
  // are strings, so a swap would still compile and only show up in the JSON. The tenth value,
  // std::nullopt, is current_offset_ms.
  ActiveProductSession s{"ms",   "rec",    "room",       "名", "healthy", "监听正常", "promo",
                         "标题", "/f.mp4", std::nullopt, 3,    "t",       ""};
  // Two copies that differ only in the offset let one expected text cover null, 0 and the comma
  // between list elements.
  p.active_sessions = {s, s};
  p.active_sessions[1].current_offset_ms = 0;
  p.recent_recordings = {{"rec", "room", "名", "st", 7, "/x.xlsx", "", "completed", "e"}};
  p.queued_sessions = {{"rec2", "room2", "n2", true, "等待中", 42}};
  EXPECT_EQ(base::json::to_string(p),
            R"({"observer_version":"ov","login_status":"logged_in","login_label":"已登录",)"
            R"("login_message":"","active_sessions":[)"
            R"({"monitor_session_id":"ms","recording_id":"rec","room_id":"room","room_name":"名",)"
            R"("status":"healthy","status_label":"监听正常","current_promotion_id":"promo",)"
            R"("current_title":"标题","current_file_path":"/f.mp4","current_offset_ms":null,)"
            R"("event_count":3,"last_message_at":"t","error_summary":""},)"
            R"({"monitor_session_id":"ms","recording_id":"rec","room_id":"room","room_name":"名",)"
            R"("status":"healthy","status_label":"监听正常","current_promotion_id":"promo",)"
            R"("current_title":"标题","current_file_path":"/f.mp4","current_offset_ms":0,)"
            R"("event_count":3,"last_message_at":"t","error_summary":""}],)"
            R"("recent_recordings":[{"recording_id":"rec","room_id":"room","room_name":"名",)"
            R"("started_at":"st","event_count":7,"export_excel_path":"/x.xlsx",)"
            R"("export_csv_path":"","status":"completed","error_summary":"e"}],)"
            R"("observer_limit":2,"running_count":1,"queued_sessions":[)"
            R"({"recording_id":"rec2","room_id":"room2","room_name":"n2",)"
            R"("manually_requested":true,"status_label":"等待中","wait_seconds":42}]})");
}

// These records are also built by position, so reordering fields in a struct breaks the test even
// if its writer is untouched. Nearly all values within a record differ, which makes two exchanged
// fields visible.
TEST(SnapshotEntriesJson, SmallRecordsInOrder) {
  TranscodeJob t{"t1", "/in.flv", "/out.mp4", "compatible", "queued", true,
                 99,   "",        "c",        1500,         3000,     "s"};
  EXPECT_EQ(base::json::to_string(t),
            R"({"id":"t1","input_path":"/in.flv","output_path":"/out.mp4","mode":"compatible",)"
            R"("status":"queued","delete_source":true,"output_size_bytes":99,"error":"",)"
            R"("created_at":"c","processed_ms":1500,"total_ms":3000,"started_at":"s"})");
  ParserStatus p{"1.0", "1.1", true, "2026-01-01T00:00:00+00:00", "有新版本"};
  EXPECT_EQ(base::json::to_string(p),
            R"({"current_version":"1.0","latest_version":"1.1","update_available":true,)"
            R"("checked_at":"2026-01-01T00:00:00+00:00","message":"有新版本"})");
  WatchScheduleState w{"r", false, "不在时段"};
  EXPECT_EQ(base::json::to_string(w), R"({"room_id":"r","allowed_now":false,"label":"不在时段"})");
  MonitorState m{"r", 2, 30, true, false, "用户停止"};
  EXPECT_EQ(base::json::to_string(m),
            R"({"room_id":"r","failure_count":2,"retry_seconds":30,"checking":true,)"
            R"("stopped_for_this_live":false,"stopped_reason":"用户停止"})");
}

// A snapshot with nothing in it still writes each key: lists as [], strings as "", counts as 0,
// and parser_status and product_feature as full objects rather than null. A reader therefore need
// not test for missing keys.
TEST(SnapshotJson, EmptySnapshotKeepsEveryKeyAndEmbedsSettings) {
  Snapshot s;
  s.settings = normalize_settings(default_settings(""));
  std::string settings_text;
  // The settings text comes from its own writer, so a new setting changes both sides of the
  // comparison and this test stays about the frame around it.
  settings_to_json(s.settings, settings_text);
  EXPECT_EQ(
      snapshot_to_json(s),
      R"({"rooms":[],"recordings":[],"active":[],"settings":)" + settings_text +
          R"(,"monitor_enabled":false,"available_space_bytes":0,"low_disk_space":false,)"
          R"("disk_space_error":"","transcodes":[],"event_logs":[],"templates":[],)"
          R"("parser_status":{"current_version":"","latest_version":"",)"
          R"("update_available":false,"checked_at":"","message":""},)"
          R"("watch_schedules":[],"product_feature":{"observer_version":"",)"
          R"("login_status":"","login_label":"","login_message":"","active_sessions":[],)"
          R"("recent_recordings":[],"observer_limit":0,"running_count":0,)"
          R"("queued_sessions":[]},"audio_room_id":"","monitor_states":[],"finishing_queued":0,"missing_helpers":[]})");
}

// Checks nesting by composition: the text of each record, produced separately, must occur
// unchanged inside the snapshot.
TEST(SnapshotJson, NestedRecordsUseTheirOwnWriters) {
  Snapshot s;
  Room room;
  room.id = "room-1";
  // The line break and quotes must be escaped once by the writer and come back intact from the
  // parser at the end of the test.
  room.name = "直播间\n\"1\"";
  s.rooms = {room, room};
  Recording rec;
  rec.id = "rec-1";
  s.recordings = {rec};
  s.active = {ActiveRecording{}};
  s.templates = room_templates();
  // The id is 2 to the power of 32, one more than an unsigned 32-bit integer can hold. Truncation
  // would write 0.
  s.event_logs = {EventLog{4294967296LL, "t", "info", "e", "", "", "", ""}};
  s.monitor_enabled = true;
  s.available_space_bytes = 1ull << 40;
  s.low_disk_space = true;
  s.disk_space_error = "无法读取剩余空间";
  s.audio_room_id = "room-1";

  std::string text = snapshot_to_json(s);
  // Each element appears exactly as its own writer writes it.
  std::string room_text = room_to_json(room);
  auto first = text.find(room_text);
  // Stops the test here when the room is not found, because the next check uses this position as
  // an offset.
  ASSERT_NE(first, std::string::npos);
  // Directly after the first room there must be one comma and the identical second room, with no
  // space or other text between them.
  EXPECT_EQ(text.compare(first + room_text.size(), 1 + room_text.size(), "," + room_text), 0);
  EXPECT_NE(text.find("[" + recording_to_json(rec) + "]"), std::string::npos);
  // The opening bracket before the first template and the comma after it show that it leads the
  // list and that more follow.
  EXPECT_NE(text.find(R"("templates":[)" + base::json::to_string(room_templates()[0]) + ","),
            std::string::npos);
  EXPECT_NE(text.find(R"("expected_hours":2.0)"), std::string::npos);
  EXPECT_NE(text.find(R"("event_logs":[{"id":4294967296,)"), std::string::npos);

  auto parsed = base::json::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Keys are collected in the order the parsed object yields them and compared as a list, so this
  // checks order as well as presence. The order is not alphabetical, so it relies on the parser
  // keeping the order of the text.
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "rooms", "recordings", "active", "settings", "monitor_enabled",
                "available_space_bytes", "low_disk_space", "disk_space_error", "transcodes",
                "event_logs", "templates", "parser_status", "watch_schedules", "product_feature",
                "audio_room_id", "monitor_states", "finishing_queued", "missing_helpers"}));
  EXPECT_EQ((*parsed)["rooms"][0]["name"], "直播间\n\"1\"");
  // 1ull << 40 is 1099511627776, beyond 32 bits, so the number must survive both writing and
  // parsing at full width.
  EXPECT_EQ((*parsed)["available_space_bytes"], 1ull << 40);
  EXPECT_EQ((*parsed)["templates"].size(), 3u);
}

}  // namespace
}  // namespace plumacast::model
