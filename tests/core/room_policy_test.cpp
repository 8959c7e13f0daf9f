/*
 * Checks how a room's own recording options are cleaned, refused and stored, and how a running
 * recording picks up a changed limit. The fixture's tests start from a complete request, change a
 * few fields and pass it through apply, then compare the rooms row, the event log or a dump of the
 * database. Starts of product tracking are collected in a vector instead of being carried out. The
 * last test needs no database and calls the limit calculation directly.
 */
#include "plumacast/core/room_policy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "command_fixture.hpp"

namespace plumacast::core_test {
namespace {

class RoomPolicy : public CommandTest {
 protected:
  // Fills in usable times, days and modes, so a refusal in a test comes from the field that test
  // changed.
  core::RoomPolicyRequest request(const std::string& id) {
    core::RoomPolicyRequest r;
    r.room_id = id;
    r.segment_mode = "inherit";
    r.max_duration_mode = "inherit";
    r.notification_mode = "inherit";
    r.watch_start_time = "20:00";
    r.watch_end_time = "02:00";
    r.watch_days = {1, 2, 3};
    r.product_tracking_mode = "off";
    return r;
  }
  // The callback only notes the room id, which lets a test count the starts a policy caused.
  base::Status apply(const core::RoomPolicyRequest& r) {
    return core::set_room_policy(core(), r,
                                 [this](const std::string& id) { started.push_back(id); });
  }
  // Reads room r1 only. The result has columns joined by | and a line break after the row, so
  // expected texts end in a line break.
  std::string columns(std::string_view names) {
    return sql("SELECT " + std::string(names) + " FROM rooms WHERE id='r1';");
  }
  std::vector<std::string> started;
};

TEST_F(RoomPolicy, WordsAndNumbersAreBounded) {
  add_room("r1");
  // Segment seconds are held between 60 and 86400 (30 becomes 60, 90000 becomes 86400) and a
  // custom limit between 60 and 604800. Seconds beside a mode that does not use them are stored as
  // 0, and a word in the wrong case, such as On, counts as inherit.
  struct Case {
    const char* segment_mode;
    std::uint64_t segment_seconds;
    const char* max_mode;
    std::uint64_t max_seconds;
    const char* stored;
  } cases[] = {
      {"on", 30, "custom", 59, "on|60|custom|60\n"},
      {"on", 90000, "custom", 700000, "on|86400|custom|604800\n"},
      {"inherit", 900, "off", 900, "inherit|0|off|0\n"},
      {"On", 900, "Custom", 900, "inherit|0|inherit|0\n"},
      {"off", 900, "custom", 3600, "off|0|custom|3600\n"},
  };
  // The same row is written again on each pass, so the zeros expected in the third case also show
  // that the second case's numbers were cleared.
  for (const auto& c : cases) {
    auto r = request("r1");
    r.segment_mode = c.segment_mode;
    r.segment_seconds = c.segment_seconds;
    r.max_duration_mode = c.max_mode;
    r.max_recording_seconds = c.max_seconds;
    ASSERT_TRUE(apply(r));
    EXPECT_EQ(columns("segment_mode,segment_seconds,max_duration_mode,max_recording_seconds"),
              c.stored);
  }

  // Lists are cleaned rather than refused: days {3,1,3,9} become [1,3], and the repeated fail and
  // the stop event are dropped. A blank folder is stored as empty.
  auto r = request("r1");
  r.record_dir = "   ";
  r.notification_mode = "custom";
  r.notification_events = {"fail", "live", "fail", "stop"};
  r.product_tracking_mode = "ON";
  r.template_id = "anything";
  r.watch_schedule_enabled = true;
  r.watch_days = {3, 1, 3, 9};
  ASSERT_TRUE(apply(r));
  EXPECT_EQ(
      columns("record_dir,notification_mode,notification_events,product_tracking_mode,"
              "template_id,watch_schedule_enabled,watch_start_time,watch_end_time,watch_days"),
      "|custom|[\"fail\",\"live\"]|off|anything|1|20:00|02:00|[1,3]\n");
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(event_count("duration_limit_updated"), 0);  // no running recording
}

TEST_F(RoomPolicy, InvalidScheduleChangesNothing) {
  add_room("r1");
  auto r = request("r1");
  r.watch_schedule_enabled = true;
  r.watch_days = {};
  const std::string before = dump();
  EXPECT_EQ(apply(r).error().message, "请至少选择一个值守日期。");
  // The days are made valid first, so that the second refusal can only come from the end time.
  // Hours stop at 23, so 24:00 is no valid end.
  r.watch_days = {1};
  r.watch_end_time = "24:00";
  EXPECT_EQ(apply(r).error().message, "值守结束时间格式不正确");
  EXPECT_EQ(dump(), before);
}

TEST_F(RoomPolicy, RunningRecordingTakesTheNewLimitAtOnce) {
  add_room("r1");
  auto task = start_active("r1");
  // Set by hand to a value the policy would not give, so the 60 seen later must come from apply.
  task->duration_limit_seconds = 7200;
  auto r = request("r1");
  r.max_duration_mode = "custom";
  r.max_recording_seconds = 59;
  ASSERT_TRUE(apply(r));
  EXPECT_EQ(task->duration_limit_seconds.load(), 60u);
  EXPECT_EQ(sql("SELECT level,room_id,message,details FROM event_logs WHERE "
                "event='duration_limit_updated';"),
            "info|r1|单场最长录制时长已立即应用|上限 60 秒，0 表示不限\n");

  // Switching the limit off also reaches the task: 0 stands for no limit, and the change is logged
  // a second time.
  r.max_duration_mode = "off";
  ASSERT_TRUE(apply(r));
  EXPECT_EQ(task->duration_limit_seconds.load(), 0u);
  EXPECT_EQ(event_count("duration_limit_updated"), 2);

  // Inherit follows the global max_hours.
  {
    // The braces give the store back before the next apply works on it. Writing the settings
    // directly leaves the task's limit alone; only apply brings it over.
    auto lock = core().store.lock();
    auto s = store::load_settings(*lock).value();
    s.max_hours = 2.5;
    ASSERT_TRUE(store::write_settings(*lock, s));
  }
  r.max_duration_mode = "inherit";
  ASSERT_TRUE(apply(r));
  // 2.5 hours times 3600 gives 9000 seconds.
  EXPECT_EQ(task->duration_limit_seconds.load(), 9000u);
}

TEST_F(RoomPolicy, ProductTrackingStartsOnlyWhenSwitchedOn) {
  add_room("r1");
  auto r = request("r1");
  r.product_tracking_mode = "on";
  ASSERT_TRUE(apply(r));
  ASSERT_TRUE(apply(r));  // already on: not again
  EXPECT_EQ(started, std::vector<std::string>{"r1"});
}

// A refused call leaves no folder behind: an unknown room and a bad watch
// schedule are refused before the folder is made.
TEST_F(RoomPolicy, ARefusedCallCreatesNoFolder) {
  auto r = request("ghost");
  // Two levels deep, so a missing "own" shows that not even the parent was made.
  const auto folder = dir_.path() / "own" / "nested";
  r.record_dir = "  " + folder.string() + " ";
  EXPECT_EQ(apply(r).error().message, "主播不存在");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "own"));

  // This room exists, which leaves the 25:00 start as the reason for refusal.
  add_room("r0");
  r = request("r0");
  r.record_dir = folder.string();
  r.watch_schedule_enabled = true;
  r.watch_start_time = "25:00";
  EXPECT_FALSE(apply(r));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "own"));
  r.watch_start_time = "08:00";
  r.watch_end_time = "09:00";
  r.watch_days = {1, 2};
  // The same folder is made once the times are valid, so the earlier refusals were not about the
  // path.
  auto ok = apply(r);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A folder that depends on the working folder is refused, none made.
  for (const std::string& relative :
       {std::string("own-relative"), (dir_.path() / "own" / ".." / "up").string()}) {
    r.record_dir = relative;
    const std::string before = dump();
    auto refused = apply(r);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().message,
              "主播专属目录必须是以 / 开头的完整路径，且不能包含“..”：" + relative);
    EXPECT_EQ(dump(), before);
  }
  EXPECT_FALSE(std::filesystem::exists("own-relative"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "up"));

  add_room("r1");
  // A plain file where a parent folder is needed makes creating the folder fail.
  std::ofstream(dir_.path() / "file") << "x";
  r = request("r1");
  r.record_dir = (dir_.path() / "file" / "sub").string();
  const std::string before = dump();
  auto st = apply(r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("无法创建主播专属目录：")) << st.error().message;
  EXPECT_EQ(dump(), before);

  // A folder that is there but takes no file, as itself or behind a link.
  const std::string read_only = folder_taking_no_file(dir_.path());
  std::filesystem::create_directory_symlink(read_only, dir_.path() / "to-read-only");
  for (const std::string& folder : {read_only, (dir_.path() / "to-read-only").string()}) {
    r.record_dir = folder;
    auto refused = apply(r);
    ASSERT_FALSE(refused) << folder;
    // The message names the folder as it was given, so the second pass expects the link's path and
    // not its target.
    EXPECT_TRUE(refused.error().message.starts_with("主播专属目录无法写入：" + folder))
        << refused.error().message;
    EXPECT_EQ(dump(), before);
  }
}

// A room's own folder given as a link is kept as the folder it leads to, so
// pointing the link elsewhere later moves no recordings and widens no guard.
TEST_F(RoomPolicy, ALinkedFolderIsStoredResolved) {
  add_room("r1");
  const auto real = dir_.path() / "disk" / "rooms";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir_.path() / "link");
  auto r = request("r1");
  r.record_dir = (dir_.path() / "link").string() + "/";
  auto ok = apply(r);
  ASSERT_TRUE(ok) << ok.error().message;
  // The expected path is resolved too, since the temporary folder may itself lie behind a link.
  // The trailing slash given above is gone.
  EXPECT_EQ(columns("record_dir"), std::filesystem::canonical(real).string() + "\n");
}

TEST(RoomDurationLimit, RoomOptionFirstThenGlobal) {
  model::Settings s;
  model::Room room;
  // A custom limit under 60 counts as no limit here, whereas apply raises it to 60 before storing.
  // Global hours are held in range instead: 0.001 hours is 3.6 seconds and becomes 60, 200 hours
  // is 720000 seconds and becomes 604800. An unknown mode such as x follows the global value.
  struct Case {
    const char* mode;
    std::uint64_t seconds;
    double max_hours;
    std::uint64_t limit;
  } cases[] = {
      {"custom", 59, 1, 0},      {"custom", 60, 1, 60},       {"custom", 700000, 1, 604800},
      {"inherit", 0, 0.001, 60}, {"inherit", 0, 200, 604800}, {"inherit", 0, 0, 0},
      {"off", 900, 5, 0},        {"inherit", 0, 2.5, 9000},   {"x", 0, 0.01, 60}};
  for (const auto& c : cases) {
    room.max_duration_mode = c.mode;
    room.max_recording_seconds = c.seconds;
    s.max_hours = c.max_hours;
    EXPECT_EQ(core::room_max_duration_seconds(s, room), c.limit) << c.mode << " " << c.max_hours;
  }
  // NaN gives no limit, and 168 hours is exactly the upper bound.
  EXPECT_EQ(core::duration_limit_from_hours(std::nan("")), 0u);
  EXPECT_EQ(core::duration_limit_from_hours(168), 604800u);
}

}  // namespace
}  // namespace plumacast::core_test
