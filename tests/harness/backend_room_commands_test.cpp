// The room and settings commands end to end: JSON lines into the real
// dispatcher and core of plumacast_harness, the database read back with the
// sqlite3 tool.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"

namespace plumacast::store_test {
namespace {

// Drives the room and settings commands through separate harness processes that share one data
// folder, and judges them by their replies and by the rows they leave. SetUp creates the database
// and one room, whose id room_args splices into the commands. Each call of run joins its commands
// into one input and starts a new process, so what one batch saved is there for the next. The
// sqlite3 reads happen while no harness is running, between or after the batches.
class BackendRoomCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    auto r =
        run_program({PLUMACAST_HARNESS, "store-open", db(), (data_ / "recordings").string()}, "");
    ASSERT_EQ(r.exit_status, 0) << r.output;
    r = run_program(
        {PLUMACAST_HARNESS, "store-add-room", db(), "https://live.douyin.com/123", "主播"}, "");
    ASSERT_EQ(r.output, "added\n");
    id_ = sql("SELECT id FROM rooms;");
    // sqlite3 ends its output with a newline. Left in the id, it would split every command line
    // built from it. The "added" check above has to pass first, since pop_back needs a non-empty
    // string.
    id_.pop_back();
  }
  std::string db() const { return (data_ / "plumacast.db").string(); }
  std::string sql(std::string_view q) { return sqlite3_output(db(), q); }

  // One reply line per command line.
  std::vector<std::string> run(const std::vector<std::string>& commands) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    auto r = run_program({PLUMACAST_HARNESS, "commands", "--data", data_.string()}, input);
    EXPECT_EQ(r.exit_status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form. Tests therefore assert the size again before they index the replies.
    EXPECT_EQ(lines.size(), commands.size()) << r.output;
    return lines;
  }
  // The args text goes in as it stands, so it must already be valid JSON on one line.
  std::string cmd(std::string_view name, const std::string& args) {
    return "{\"window\":\"main\",\"cmd\":\"" + std::string(name) + "\",\"args\":" + args + "}";
  }
  // Takes the further members without braces: "mode":"timed" becomes
  // {"roomId":"<id>","mode":"timed"}. An empty rest adds no comma, which would make the JSON
  // invalid.
  std::string room_args(const std::string& rest) {
    return "{\"roomId\":\"" + id_ + "\"" + (rest.empty() ? "" : "," + rest) + "}";
  }

  TempDir dir_;
  std::filesystem::path data_;
  std::string id_;
};

TEST_F(BackendRoomCommands, ModesMetadataAndOptions) {
  // The commands run in this order in one process on the same room, so the row read at the end is
  // the sum of the accepted ones.
  auto out = run({
      cmd("set_room_mode", room_args("\"mode\":\"timed\"")),
      cmd("set_room_mode", room_args("\"mode\":\"Manual\"")),
      cmd("set_room_mode", room_args("\"mode\":\"manual\"")),
      cmd("set_room_metadata",
          room_args("\"name\":\"\\t  小明 \\n\",\"groupName\":\" 组\\u0085 \",\"tags\":[\"b\","
                    "\" \",\"a\",\"b\"]")),
      cmd("set_room_metadata", room_args("\"name\":\" \\u0001 \",\"groupName\":\"\",\"tags\":[]")),
      cmd("set_room_options", room_args("\"quality\":\"uhd\",\"recordFormat\":\"MKV\"")),
      cmd("set_room_auto", room_args("\"enabled\":true")),
      cmd("set_room_mode", "{\"roomId\":\"nobody\",\"mode\":\"all\"}"),
  });
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], "{\"ok\":null}");
  // Mode names are matched by exact case: "Manual" is refused and "manual" accepted, while the
  // quality and format below are accepted in either case and stored as UHD and mkv.
  EXPECT_EQ(out[1], "{\"err\":\"录制模式无效\"}");
  EXPECT_EQ(out[2], "{\"ok\":null}");
  // A name of only spaces and a control character counts as empty. The refusal covers the whole
  // command: its empty group and tag list do not replace the earlier values in the row below.
  EXPECT_EQ(out[4], "{\"err\":\"主播名称不能为空\"}");
  EXPECT_EQ(out[7], "{\"err\":\"主播不存在\"}");
  // Tab, newline and U+0085 are trimmed like spaces, and the tags b, blank, a, b come out as a, b:
  // blank dropped, repeat removed, sorted.
  EXPECT_EQ(sql("SELECT name,group_name,tags,quality,record_format,auto_record,"
                "watch_schedule_enabled FROM rooms;"),
            "小明|组|[\"a\",\"b\"]|UHD|mkv|1|1\n");
}

TEST_F(BackendRoomCommands, TimedWithoutDaysChangesNothing) {
  sql("UPDATE rooms SET watch_days='[]', auto_record=1;");
  // The dump holds the whole database as text, so the comparison below also catches a partly
  // changed room or a new log row.
  const std::string before = sql(".dump");
  auto out = run({cmd("set_room_mode", room_args("\"mode\":\"timed\""))});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "{\"err\":\"请至少选择一个值守日期。\"}");
  EXPECT_EQ(sql(".dump"), before);
}

TEST_F(BackendRoomCommands, TemplateAndPolicy) {
  // The space inside the name must survive, while the spaces put around the path in the command
  // must be trimmed.
  const auto own = dir_.path() / "own dir";
  auto out = run({
      cmd("apply_room_template", room_args("\"templateId\":\"low-space\"")),
      cmd("apply_room_template", room_args("\"templateId\":\"none\"")),
      cmd("set_room_policy",
          room_args("\"recordDir\":\" " + own.string() +
                    " \",\"segmentMode\":\"on\",\"segmentSeconds\":30,"
                    "\"maxDurationMode\":\"custom\",\"maxRecordingSeconds\":700000,"
                    "\"notificationMode\":\"custom\",\"notificationEvents\":[\"fail\",\"live\","
                    "\"fail\",\"stop\"],\"templateId\":\"low-space\",\"watchScheduleEnabled\":true,"
                    "\"watchStartTime\":\"20:00\",\"watchEndTime\":\"02:00\",\"watchDays\":[3,1,3],"
                    "\"productTrackingMode\":\"ON\"")),
      cmd("set_room_policy",
          room_args("\"recordDir\":\"\",\"segmentMode\":\"on\",\"segmentSeconds\":-5,"
                    "\"maxDurationMode\":\"off\",\"maxRecordingSeconds\":0,"
                    "\"notificationMode\":\"off\",\"notificationEvents\":[],\"templateId\":\"\","
                    "\"watchScheduleEnabled\":false,\"watchStartTime\":\"00:00\","
                    "\"watchEndTime\":\"00:00\",\"watchDays\":[],\"productTrackingMode\":\"off\"")),
      cmd("predict_room_space", room_args("")),
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "{\"ok\":null}");
  EXPECT_EQ(out[1], "{\"err\":\"录制任务模板不存在\"}");
  EXPECT_EQ(out[2], "{\"ok\":null}");
  EXPECT_TRUE(out[3].starts_with("{\"err\":")) << out[3];  // refused before the body runs
  // The directory is that of the accepted policy, so the refused one with its empty recordDir left
  // no trace.
  EXPECT_TRUE(out[4].starts_with("{\"ok\":{\"directory\":\"" + own.string() + "\",")) << out[4];
  // The test never creates this folder itself; it exists only because the commands made it.
  EXPECT_TRUE(std::filesystem::is_directory(own));
  // Out-of-range numbers are clamped, not refused: 30 seconds becomes 60, and 700000 becomes
  // 604800, which is seven days. The repeated "fail" and the event "stop" are dropped, days 3,1,3
  // become 1,3, and the tracking mode "ON" is stored as off.
  EXPECT_EQ(sql("SELECT quality,record_format,record_dir,segment_mode,segment_seconds,"
                "max_duration_mode,max_recording_seconds,notification_mode,notification_events,"
                "template_id,watch_schedule_enabled,watch_days,product_tracking_mode FROM rooms;"),
            "SD|mp4|" + own.string() +
                "|on|60|custom|604800|custom|[\"fail\",\"live\"]|low-space|1|[1,3]|off\n");
}

TEST_F(BackendRoomCommands, SettingsAreSavedTrimmedAndReadBack) {
  auto r = run_program({PLUMACAST_HARNESS, "store-load-settings", db()}, "");
  ASSERT_EQ(r.exit_status, 0);
  // Drops the final newline, as the settings are embedded in a single command line below.
  std::string settings = r.output.substr(0, r.output.size() - 1);
  const auto folder = dir_.path() / "saved videos";
  const std::string key = "\"record_dir\":\"";
  auto at = settings.find(key);
  ASSERT_NE(at, std::string::npos) << settings;
  auto end = settings.find('"', at + key.size());
  // Replaces only the text between the quotes of the value: it starts right after the key and ends
  // at the next quote. The padding spaces are there to be trimmed.
  settings.replace(at + key.size(), end - at - key.size(), "  " + folder.string() + " ");
  auto out = run({
      cmd("save_settings", "{\"settings\":" + settings + "}"),
      cmd("set_record_dir", "{\"recordDir\":\"   \"}"),
      cmd("choose_record_dir", "{\"currentDir\":null}"),
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].find(key + folder.string() + "\""), std::string::npos) << out[0];
  EXPECT_EQ(out[1], "{\"err\":\"录制目录不能为空\"}");
  EXPECT_TRUE(out[2].starts_with("{\"err\":")) << out[2];  // no window here
  // Still the first folder, so the blank set_record_dir did not overwrite it.
  EXPECT_EQ(sql("SELECT json_extract(value,'$.record_dir') FROM app_state WHERE key='settings';"),
            folder.string() + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='settings_saved';"), "1\n");
  r = run_program({PLUMACAST_HARNESS, "store-load-settings", db()}, "");
  // Cuts the reply down to its value: 6 characters of {"ok": in front and the closing brace
  // behind, 7 in all. The saved settings must match it byte for byte.
  EXPECT_EQ(r.output, out[0].substr(6, out[0].size() - 7) + "\n");
}

TEST_F(BackendRoomCommands, Deletion) {
  const auto rec = data_ / "recordings" / "a.mp4";
  std::filesystem::create_directories(rec.parent_path());
  { std::ofstream(rec) << "media"; }
  // The row needs a real file behind it, so that the test can see the media go along with the
  // record.
  sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status) VALUES("
      "'rec','" +
      id_ + "','主播','douyin','" + rec.string() + "','t','已完成');");
  auto out = run({
      cmd("delete_recording", "{\"recordingId\":\"rec\"}"),
      cmd("delete_recording", "{\"recordingId\":\"rec\"}"),
      cmd("delete_rooms", "{\"roomIds\":[\" " + id_ + " \",\"unknown\"]}"),
      cmd("delete_room", "{\"roomId\":\"unknown\"}"),
      cmd("delete_rooms", "{\"roomIds\":[\"  \"]}"),
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "{\"ok\":null}");
  EXPECT_EQ(out[1], "{\"err\":\"录制记录不存在\"}");
  // The count covers rooms really deleted: the padded id is trimmed and found, the unknown one
  // adds nothing.
  EXPECT_EQ(out[2], "{\"ok\":1}");
  EXPECT_EQ(out[3], "{\"ok\":null}");
  // Ids that are blank after trimming count as no selection, which is an error, unlike the unknown
  // id just before.
  EXPECT_EQ(out[4], "{\"err\":\"请先选择要删除的直播间\"}");
  EXPECT_FALSE(std::filesystem::exists(rec));
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM rooms),(SELECT count(*) FROM recordings);"), "0|0\n");
}

}  // namespace
}  // namespace plumacast::store_test
