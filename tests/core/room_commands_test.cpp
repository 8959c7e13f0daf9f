/*
 * Drives the room commands on stored rooms and compares the resulting rows, the per-room state in
 * memory and the exact refusal texts. It covers switching automatic recording and its mode,
 * choosing quality and format, cleaning names and tags, applying templates and predicting disk
 * space. A change of behaviour has to clear three pieces of state together, which hold_room sets
 * and held reads back. Refused commands are checked by comparing the database before and after.
 */
#include "plumacast/core/room_commands.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/stop_holds.hpp"
#include "plumacast/model/templates.hpp"
#include "plumacast/os/disk_space.hpp"

namespace plumacast::core_test {
namespace {

using core::CheckSchedule;

class RoomCommands : public CommandTest {
 protected:
  // The per-room state that a change of behaviour must clear.
  void hold_room(const std::string& id) {
    sql("UPDATE rooms SET duration_limit_reached=1 WHERE id='" + id + "';");
    {
      // The inner scope releases this mutex before the next one is taken, so the helper never
      // holds both and imposes no lock order.
      std::lock_guard l(core().stop_holds.mutex);
      core::register_stop_request(core().stop_holds.value, id, "duration_limit", "");
    }
    std::lock_guard l(core().check_schedule.mutex);
    // The number itself does not matter; held looks only at whether the room has an entry.
    core().check_schedule.value[id].next_check_at = 99;
  }
  // Reads all three pieces back and fails the test if they disagree, so a command that clears only
  // some of them is caught even where the caller expects false.
  bool held(const std::string& id) {
    bool hold, scheduled;
    {
      std::lock_guard l(core().stop_holds.mutex);
      hold = core::has_stop_request(core().stop_holds.value, id);
    }
    {
      std::lock_guard l(core().check_schedule.mutex);
      scheduled = core().check_schedule.value.contains(id);
    }
    // sql returns the row with its line break, hence "1\n". A missing room gives no such row and
    // counts as not held.
    const bool flag =
        sql("SELECT duration_limit_reached FROM rooms WHERE id='" + id + "';") == "1\n";
    EXPECT_EQ(hold, scheduled);
    EXPECT_EQ(hold, flag);
    return hold && scheduled && flag;
  }
  // Gives both flags as one row: "1|0" records at all times, "1|1" by schedule, and a leading 0 is
  // manual whatever the second flag says.
  std::string mode_columns(const std::string& id) {
    return sql("SELECT auto_record,watch_schedule_enabled FROM rooms WHERE id='" + id + "';");
  }
};

TEST_F(RoomCommands, AutoSwitchResetsOnlyOnAChange) {
  add_room("r1", "auto_record=1");
  hold_room("r1");
  ASSERT_TRUE(core::set_room_auto(core(), "r1", true));
  EXPECT_TRUE(held("r1"));  // the same value: nothing cleared
  ASSERT_TRUE(core::set_room_auto(core(), "r1", false));
  EXPECT_FALSE(held("r1"));
  EXPECT_EQ(mode_columns("r1"), "0|0\n");
  // The state is set up again because the reverse switch, from off to on, must clear it as well.
  hold_room("r1");
  ASSERT_TRUE(core::set_room_auto(core(), "r1", true));
  EXPECT_FALSE(held("r1"));

  const std::string before = dump();
  // Switching an unknown room succeeds and writes nothing, unlike set_room_mode, which reports the
  // missing room.
  EXPECT_TRUE(core::set_room_auto(core(), "missing", true));
  EXPECT_EQ(dump(), before);
}

TEST_F(RoomCommands, ModeWords) {
  add_room("r1", "auto_record=1");
  // Mode words are matched with their case, so "Manual" is refused, while quality and format words
  // are accepted in any case.
  auto r = core::set_room_mode(core(), "r1", "Manual");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "录制模式无效");
  EXPECT_EQ(core::set_room_mode(core(), "nope", "all").error().message, "主播不存在");

  // all -> timed is a change although auto_record stays on.
  hold_room("r1");
  ASSERT_TRUE(core::set_room_mode(core(), "r1", "timed"));
  EXPECT_EQ(mode_columns("r1"), "1|1\n");
  EXPECT_FALSE(held("r1"));
  hold_room("r1");
  ASSERT_TRUE(core::set_room_mode(core(), "r1", "timed"));
  EXPECT_TRUE(held("r1"));

  // manual keeps the schedule flag; the mode then reads manual.
  ASSERT_TRUE(core::set_room_mode(core(), "r1", "manual"));
  EXPECT_EQ(mode_columns("r1"), "0|1\n");
  ASSERT_TRUE(core::set_room_mode(core(), "r1", "all"));
  EXPECT_EQ(mode_columns("r1"), "1|0\n");
}

TEST_F(RoomCommands, TimedModeNeedsAValidStoredSchedule) {
  add_room("r1", "auto_record=1, watch_days='[]'");
  hold_room("r1");
  // Taken after hold_room, so the dump includes the limit flag and would show if the refused
  // command had cleared it.
  const std::string before = dump();
  auto r = core::set_room_mode(core(), "r1", "timed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "请至少选择一个值守日期。");
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(held("r1"));

  // The stored time is checked as a clock time, not just for its shape: 25 is no hour.
  add_room("r2", "watch_start_time='25:00'");
  EXPECT_EQ(core::set_room_mode(core(), "r2", "timed").error().message, "值守开始时间格式不正确");
}

TEST_F(RoomCommands, WatchRoomsAskForARebindingOnlyWhenSwitchedOn) {
  const std::string source = "wechat-watch://0f8fad5b-d9cb-469f-a165-70867728950e";
  // The row is written out directly because the test needs this source together with the wechat
  // platform.
  sql("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) VALUES("
      "'w','视频号','" +
      source + "','wechat','未检测',0,'OD','t');");
  const std::string hint = "请先到“捕获 → 视频号辅助值守”重新绑定主播主页，再启用自动录制";
  EXPECT_EQ(core::set_room_auto(core(), "w", true).error().message, hint);
  EXPECT_EQ(core::set_room_mode(core(), "w", "all").error().message, hint);
  // Both refusals came before any write, so the room is still off.
  EXPECT_EQ(mode_columns("w"), "0|0\n");
  // Only switching on needs a binding; manual mode and switching off pass without one.
  EXPECT_TRUE(core::set_room_mode(core(), "w", "manual"));
  EXPECT_TRUE(core::set_room_auto(core(), "w", false));

  // Once the room has a usable binding in this run, switching on is
  // allowed; a binding that needs renewal asks again.
  {
    std::lock_guard l(core().wechat_watch.mutex);
    // Indexing creates the entry, so up to here the room had none. A missing entry and one that
    // needs renewal lead to the same hint.
    core().wechat_watch.entries["w"].needs_rebind = true;
  }
  EXPECT_EQ(core::set_room_auto(core(), "w", true).error().message, hint);
  {
    std::lock_guard l(core().wechat_watch.mutex);
    core().wechat_watch.entries["w"].needs_rebind = false;
  }
  EXPECT_TRUE(core::set_room_auto(core(), "w", true));
  EXPECT_EQ(mode_columns("w"), "1|0\n");
}

TEST_F(RoomCommands, QualityAndFormatWords) {
  add_room("r1");
  struct Case {
    const char* quality;
    const char* format;
    const char* stored;
  } cases[] = {{"ld", "MKV", "OD|mkv\n"},
               {"uhd", "avi", "UHD|mp4\n"},
               {"Hd", "Ts", "HD|ts\n"},
               {"", "", "OD|mp4\n"},
               {"sd", "mp3", "SD|mp3\n"}};
  // All cases write to the same room, so the empty pair, coming after HD and ts, shows that empty
  // words store the defaults and do not keep the old values.
  for (const auto& c : cases) {
    ASSERT_TRUE(core::set_room_options(core(), "r1", c.quality, c.format));
    EXPECT_EQ(sql("SELECT quality,record_format FROM rooms WHERE id='r1';"), c.stored) << c.quality;
  }
  EXPECT_TRUE(core::set_room_options(core(), "missing", "hd", "ts"));
}

TEST_F(RoomCommands, MetadataIsCleaned) {
  add_room("r1");
  // DEL and U+0085, written here as the bytes c2 85, are control characters and vanish even from
  // the middle of the name, while ordinary spaces are trimmed at the ends.
  ASSERT_TRUE(
      core::set_room_metadata(core(), "r1", "\t  小\x7f明\xc2\x85 \n", " 分组\x01 ",
                              {"", "", "", "tag4", "b", "a", "b", "c", "d", "e", "f", "g", "h", "i",
                               "甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛壬癸", "late"}));
  // The tags come out sorted, without blanks and with b once. The tag of 20 characters is cut to
  // 18, and "late", the thirteenth entry that is not blank, is dropped.
  EXPECT_EQ(sql("SELECT name,group_name,tags FROM rooms WHERE id='r1';"),
            "小明|分组|[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"tag4\","
            "\"甲乙丙丁戊己庚辛壬癸甲乙丙丁戊己庚辛\"]\n");

  const std::string before = dump();
  // Nothing is left of this name after cleaning, so the whole command is refused and the valid
  // group is not stored either.
  auto r = core::set_room_metadata(core(), "r1", " \t\x01\r\n \xc2\x9f", "g", {});
  EXPECT_EQ(r.error().message, "主播名称不能为空");
  EXPECT_EQ(dump(), before);

  // Names are cut by characters, never inside one.
  EXPECT_EQ(core::clean_room_text(std::string(81, 'x'), 80), std::string(80, 'x'));
  std::string wide;
  // The character takes three bytes in UTF-8, so 81 of them are 243 bytes and the cut leaves 240.
  // A cut at 80 bytes would end inside a character.
  for (int i = 0; i < 81; ++i) wide += "名";
  EXPECT_EQ(core::clean_room_text(wide, 80).size(), 80u * 3);
}

TEST_F(RoomCommands, TemplateReplacesThePolicyButKeepsScheduleAndLimit) {
  add_room("r1",
           "record_dir='/own/dir', notification_mode='custom', notification_events='[\"fail\"]', "
           "max_duration_mode='custom', max_recording_seconds=3600, watch_schedule_enabled=1, "
           "watch_days='[6,7]', product_tracking_mode='on'");
  // The room's own folder and its notification choices go back to inheriting, while the duration
  // limit, watch schedule and product tracking stay as set above.
  ASSERT_TRUE(core::apply_room_template(core(), "r1", "low-space"));
  EXPECT_EQ(sql("SELECT record_dir,notification_mode,notification_events,template_id,"
                "max_duration_mode,max_recording_seconds,watch_schedule_enabled,watch_days,"
                "product_tracking_mode FROM rooms WHERE id='r1';"),
            "|inherit|[]|low-space|custom|3600|1|[6,7]|on\n");
  // Applying the templates one after another to the same room also shows that each overwrites what
  // the one before it left.
  for (const auto& t : model::room_templates()) {
    ASSERT_TRUE(core::apply_room_template(core(), "r1", t.id));
    EXPECT_EQ(sql("SELECT quality,record_format,segment_mode,segment_seconds FROM rooms;"),
              t.quality + "|" + t.record_format + "|" + (t.segment_enabled ? "on" : "off") + "|" +
                  std::to_string(t.segment_enabled ? t.segment_seconds : 0) + "\n");
  }
  EXPECT_EQ(core::apply_room_template(core(), "r1", "huge").error().message, "录制任务模板不存在");
  EXPECT_EQ(core::apply_room_template(core(), "missing", "long").error().message, "主播不存在");
}

TEST_F(RoomCommands, SpacePredictionOfAnUnreadableFolder) {
  add_room("r1", "record_dir='/nonexistent/plumacast/videos'");
  // The free space comes from a function passed in, so this test can ask the real disk and the
  // next one can use a fixed figure.
  auto p = core::predict_room_space(
      core(), "r1", [](const std::string& folder) { return os::disk_free_bytes(folder); });
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->directory, "/nonexistent/plumacast/videos");
  EXPECT_EQ(p->available_bytes, 0u);
  // Space that can't be read is no proof of a shortage: the result succeeds with 0 bytes and
  // counts as sufficient, and only the message tells of the failed reading.
  EXPECT_TRUE(p->sufficient);
  EXPECT_EQ(p->message, "暂时无法读取磁盘空间");

  add_room("r2");
  p = core::predict_room_space(
      core(), "r2", [](const std::string& folder) { return os::disk_free_bytes(folder); });
  ASSERT_TRUE(p);
  // A room without a folder of its own is measured on the general record folder.
  EXPECT_EQ(p->directory, record_dir_.string());
  EXPECT_GT(p->available_bytes, 0u);
  EXPECT_EQ(core::predict_room_space(core(), "none", {}).error().message, "主播不存在");
}

// The room dialog estimates from its unsaved choices: they change the
// estimate and nothing stored; a folder that names no fixed place is refused.
TEST_F(RoomCommands, SpacePredictionOfADraftSavesNothing) {
  add_room("r1", "max_duration_mode='custom', max_recording_seconds=3600");
  const std::string before = sql("SELECT * FROM rooms;");
  // The free space is fixed at 2^40 bytes for every folder, so the two estimates can differ only
  // through the draft.
  auto free = [](const std::string&) -> base::Result<std::uint64_t> { return 1ull << 40; };
  auto stored = core::predict_room_space(core(), "r1", free);
  ASSERT_TRUE(stored) << stored.error().message;
  core::SpaceDraft draft;
  // Four hours against the stored one hour, so the predicted size has to grow.
  draft.max_recording_seconds = 4 * 3600;
  draft.record_dir = "/nonexistent/plumacast/draft";
  auto longer = core::predict_room_space(core(), "r1", free, draft);
  ASSERT_TRUE(longer) << longer.error().message;
  EXPECT_EQ(longer->directory, "/nonexistent/plumacast/draft");
  EXPECT_GT(longer->predicted_required_bytes, stored->predicted_required_bytes);
  // This path breaks both rules named in the message: it does not start with "/" and it contains
  // "..".
  draft.record_dir = "videos/../x";
  EXPECT_EQ(core::predict_room_space(core(), "r1", free, draft).error().message,
            "主播专属目录必须是以 / 开头的完整路径，且不能包含“..”：videos/../x");
  // Compares every column, after an accepted draft as well as a refused one.
  EXPECT_EQ(sql("SELECT * FROM rooms;"), before);
}

}  // namespace
}  // namespace plumacast::core_test
