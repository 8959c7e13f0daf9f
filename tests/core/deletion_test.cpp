/*
 * Checks room and recording deletion against a real database file and real files in a temporary
 * folder. Each test seeds rows through the sqlite3 tool, calls core::delete_rooms or
 * core::delete_recording, then compares the returned count or error text, the rows left behind and
 * the files still on disk. Room deletion also has to agree with the maps the core keeps in memory,
 * where a room can be active or starting. Recording deletion is held to all or nothing: files and
 * rows go together, or a refusal keeps both.
 */
#include "plumacast/core/deletion.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.hpp"
#include "plumacast/core/check_schedule.hpp"
#include "plumacast/core/stop_holds.hpp"

namespace plumacast::core_test {
namespace {

namespace fs = std::filesystem;

// Regular files made under record_dir_ lie in the recording folder that SetUp handed to
// migrate_database, so the path guard accepts them. A refusal needs a path or a link that leads
// elsewhere.
class Deletion : public CommandTest {
 protected:
  // The parent folders come first because an ofstream does not create them. The unnamed stream
  // closes at the end of its statement, so the content is on disk before the path is returned.
  fs::path make_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "media";
    return p;
  }
  // Both counts come from one query, so sqlite3 prints them as recordings|parts: "1|2" is one
  // recording with two part rows, "0|0" means nothing is left in either table.
  std::string rows(const std::string& id) {
    return sql("SELECT (SELECT count(*) FROM recordings WHERE id='" + id +
               "'),(SELECT count(*) FROM recording_parts WHERE recording_id='" + id + "');");
  }
  // These rows are separate from the JSON list that add_recording stores, so a test that needs
  // both writes both. The id joins sequence and recording, e.g. "p1rec", which keeps the parts of
  // one recording apart.
  void add_part(const std::string& recording_id, const std::string& path, int seq) {
    sql("INSERT INTO recording_parts(id,recording_id,sequence,process_sequence,file_path,"
        "process_spawned_at,process_spawned_monotonic_ns,started_at,started_monotonic_ns,"
        "part_reason,disconnect_index,recovery_index,integrity_status,created_at) VALUES('p" +
        std::to_string(seq) + recording_id + "','" + recording_id + "'," + std::to_string(seq) +
        ",1,'" + path + "','t',0,'t',0,'initial',0,0,'待检测','t');");
  }
  // The entries of a folder, hidden ones included.
  std::size_t entries(const fs::path& dir) {
    // The iterator does not descend into subfolders and leaves out "." and "..", so a subfolder
    // counts as one entry.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
};

TEST_F(Deletion, RoomIdsAreCleanedAndCounted) {
  add_room("a");
  add_room("b");
  add_recording("rec", "a", (record_dir_ / "x.mp4").string());
  {
    // Each lock has its own block so that it is released before delete_rooms runs, which must
    // reach the same maps to clear the room.
    std::lock_guard l(core().stop_holds.mutex);
    core::register_stop_request(core().stop_holds.value, "a", "manual", "");
  }
  {
    std::lock_guard l(core().check_schedule.mutex);
    core().check_schedule.value["a"].next_check_at = 5;
  }
  // The first three spellings all trim to "a", the third one from an ideographic space, and
  // "unknown" matches no row, so the count is 1 and not 4.
  auto n = core::delete_rooms(core(), {" a", "a ", "\u3000a", "unknown"});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(sql("SELECT id FROM rooms;"), "b\n");
  // The recording row outlives its room.
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE room_id='a';"), "1\n");
  EXPECT_FALSE(core().stop_holds.value.contains("a"));
  EXPECT_FALSE(core().check_schedule.value.contains("a"));

  // Blank ids are dropped before the list is judged, so a list of nothing but blanks is an error
  // and not a deletion of zero rooms.
  EXPECT_EQ(core::delete_rooms(core(), {" ", "", "\t"}).error().message, "请先选择要删除的直播间");
  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) many.push_back("id" + std::to_string(i));
  EXPECT_EQ(core::delete_rooms(core(), many).error().message, "一次最多删除 500 个直播间");
  // 500 distinct ids (after trimming) are accepted.
  many.resize(499);
  // The list now has 501 entries, 499 made-up ids and two spellings of "b", but 500 distinct ids.
  // It passes only if the limit is applied after trimming and removing duplicates.
  many.push_back("b");
  many.push_back(" b ");
  auto deleted = core::delete_rooms(core(), many);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, 1u);
}

TEST_F(Deletion, BusyRoomsAreRefused) {
  add_room("a");
  start_active("a");
  EXPECT_EQ(core::delete_rooms(core(), {"a"}).error().message,
            "选中项中有正在录制的直播间，请先停止录制");
  // The active entry goes first, so the next refusal can come only from starting_rooms.
  core().active_recordings.value.clear();
  core().starting_rooms.value.insert("a");
  // One busy id refuses the whole call; "b" has no row here and does not change the answer.
  EXPECT_EQ(core::delete_rooms(core(), {"a", "b"}).error().message,
            "选中项中有正在启动录制的直播间，请稍后再试");
  EXPECT_EQ(sql("SELECT count(*) FROM rooms;"), "1\n");
  core().starting_rooms.value.clear();
  EXPECT_EQ(core::delete_rooms(core(), {"a"}).value(), 1u);
}

TEST_F(Deletion, RecordingFilesAndRowsGoTogether) {
  add_room("a");
  const auto p1 = make_file(record_dir_ / "a" / "part_001.ts");
  const auto p2 = make_file(record_dir_ / "a" / "part_002.ts");
  fs::create_directories(record_dir_ / "a" / "folder-part");
  fs::create_directory_symlink(record_dir_ / "a" / "folder-part", record_dir_ / "a" / "dir-link");
  // The stored file path is a numbering pattern that names no existing file, so the files to
  // delete have to come from the parts list.
  add_recording("rec", "a", (record_dir_ / "a" / "part_%03d.ts").string(),
                "[\"" + p1.string() + "\",\"" + p2.string() + "\",\"" +
                    (record_dir_ / "a" / "folder-part").string() + "\",\"" +
                    (record_dir_ / "a" / "dir-link").string() + "\"]");
  add_part("rec", p1.string(), 1);
  add_part("rec", p2.string(), 2);
  ASSERT_EQ(rows("rec"), "1|2\n");
  ASSERT_TRUE(core::delete_recording(core(), "rec"));
  EXPECT_EQ(rows("rec"), "0|0\n");
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_FALSE(fs::exists(p2));
  // Folders, and links to them, are skipped; nothing moved aside is left.
  EXPECT_TRUE(fs::is_directory(record_dir_ / "a" / "folder-part"));
  EXPECT_TRUE(fs::is_symlink(record_dir_ / "a" / "dir-link"));
  // The two entries are folder-part and dir-link; a part file left under any temporary name would
  // raise the count.
  EXPECT_EQ(entries(record_dir_ / "a"), 2u);

  // Without parts the file itself goes.
  const auto single = make_file(record_dir_ / "single.mp4");
  add_recording("one", "a", single.string());
  ASSERT_TRUE(core::delete_recording(core(), "one"));
  EXPECT_FALSE(fs::exists(single));
  EXPECT_EQ(core::delete_recording(core(), "one").error().message, "录制记录不存在");
}

// The recorder writes root/platform/anchor/date/file: deleting the last
// recording of a day removes the folders it leaves empty, up to but never
// including the recording folder. A folder still holding something, one of
// another shape, and a room's own folder stay.
TEST_F(Deletion, FoldersLeftEmptyGoUpToTheRecordingFolder) {
  // This folder lies inside record_dir_ but is also the record_dir of room "b". The climb from b's
  // file must therefore stop here, although the folder above is a recording folder too.
  const fs::path own = record_dir_ / "own";
  fs::create_directories(own);
  add_room("a");
  add_room("b", "record_dir='" + own.string() + "'");
  const fs::path anchor = record_dir_ / "抖音" / "主播a";
  const auto day1 = make_file(anchor / "2026-03-01" / "抖音_主播a_第001段.mp4");
  const auto day2 = make_file(anchor / "2026-03-02" / "抖音_主播a_第001段.mp4");
  const auto mine = make_file(anchor / "2026-03-03" / "rec.mp4");
  make_file(anchor / "2026-03-03" / "我的笔记.txt");
  // This file sits one folder below the root and not three, so its folder stays even when it is
  // empty.
  const auto odd = make_file(record_dir_ / "手动" / "x.mp4");
  const auto in_own = make_file(own / "抖音" / "主播b" / "2026-03-01" / "b.mp4");
  add_recording("d1", "a", day1.string());
  add_recording("d2", "a", day2.string());
  add_recording("d3", "a", mine.string());
  add_recording("odd", "a", odd.string());
  add_recording("own", "b", in_own.string());

  ASSERT_TRUE(core::delete_recording(core(), "d1"));
  // The climb ends at the anchor folder, which still holds the other two days.
  EXPECT_FALSE(fs::exists(anchor / "2026-03-01"));
  EXPECT_TRUE(fs::is_directory(anchor / "2026-03-02"));
  ASSERT_TRUE(core::delete_recording(core(), "d3"));
  EXPECT_TRUE(fs::is_directory(anchor / "2026-03-03")) << "a user's file keeps its folder";
  ASSERT_TRUE(core::delete_recording(core(), "odd"));
  EXPECT_TRUE(fs::is_directory(record_dir_ / "手动"));
  // Clearing the third day by hand leaves the second as the anchor's last content. Deleting d2
  // then empties date, anchor and platform folder in turn.
  fs::remove(anchor / "2026-03-03" / "我的笔记.txt");
  fs::remove(anchor / "2026-03-03");
  ASSERT_TRUE(core::delete_recording(core(), "d2"));
  EXPECT_FALSE(fs::exists(record_dir_ / "抖音"));
  EXPECT_TRUE(fs::is_directory(record_dir_));
  ASSERT_TRUE(core::delete_recording(core(), "own"));
  EXPECT_FALSE(fs::exists(own / "抖音"));
  EXPECT_TRUE(fs::is_directory(own));
}

// A file removed by hand must not keep its row forever: once its folder
// passes the guard, a missing file counts as deleted. A missing file is
// still refused when its folder lies outside the recording folders or is
// gone itself.
TEST_F(Deletion, AMissingFileCountsAsDeleted) {
  add_room("a");
  const auto p1 = make_file(record_dir_ / "p1.ts");
  const auto gone = record_dir_ / "p2.ts";
  const auto p3 = make_file(record_dir_ / "p3.ts");
  add_recording("rec", "a", p1.string(),
                "[\"" + p1.string() + "\",\"" + gone.string() + "\",\"" + p3.string() + "\"]");
  add_part("rec", p1.string(), 1);
  ASSERT_TRUE(core::delete_recording(core(), "rec"));
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_FALSE(fs::exists(p3));
  EXPECT_EQ(rows("rec"), "0|0\n");
  EXPECT_EQ(entries(record_dir_), 0u);

  // Only the file is missing: the row goes.
  add_recording("only", "a", (record_dir_ / "never.mp4").string());
  ASSERT_TRUE(core::delete_recording(core(), "only"));
  EXPECT_EQ(rows("only"), "0|0\n");

  // This folder exists but belongs to no room or setting, so the missing file in it gets the
  // guard's message and not the one for a missing file.
  TempDir outside;
  const auto kept = make_file(record_dir_ / "kept.ts");
  add_recording("out", "a", kept.string(),
                "[\"" + kept.string() + "\",\"" + (outside.path() / "gone.ts").string() + "\"]");
  EXPECT_EQ(core::delete_recording(core(), "out").error().message,
            "拒绝操作已配置录制目录以外的文件");
  // The path is inside the recording folder by name, but its parent was never created, so the
  // missing file is reported as an error.
  const auto no_folder = record_dir_ / "removed-folder" / "x.ts";
  add_recording("nofolder", "a", no_folder.string(),
                "[\"" + kept.string() + "\",\"" + no_folder.string() + "\"]");
  EXPECT_EQ(core::delete_recording(core(), "nofolder").error().message,
            "文件不存在：" + no_folder.string());
  // kept.ts comes first in both lists and is acceptable by itself; its survival shows that one
  // refused part blocks the whole deletion.
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(rows("out"), "1|0\n");
  EXPECT_EQ(rows("nofolder"), "1|0\n");
}

TEST_F(Deletion, AFileThatCannotBeRemovedKeepsEverything) {
  // Files of /proc can never be moved: a stand-in for a file held by the
  // system. /proc/self is configured as a recording folder, so the path
  // guard lets it through and the move itself fails.
  {
    // The settings are loaded, changed and written back whole under one store lock, which ends
    // with this block, before delete_recording needs the store.
    auto lock = core().store.lock();
    auto s = store::load_settings(*lock).value();
    s.fallback_record_dir = "/proc/self";
    ASSERT_TRUE(store::write_settings(*lock, s));
  }
  add_room("a");
  const auto p1 = make_file(record_dir_ / "p1.ts");
  const auto p3 = make_file(record_dir_ / "p3.ts");
  // The immovable file stands between two ordinary ones, so the test covers a file listed before
  // the failure and one listed after it.
  add_recording("rec", "a", p1.string(),
                "[\"" + p1.string() + "\",\"/proc/self/status\",\"" + p3.string() + "\"]");
  add_part("rec", p1.string(), 1);
  auto st = core::delete_recording(core(), "rec");
  ASSERT_FALSE(st);
  // Only the start and end of the message are fixed here; the reason in between is not compared.
  EXPECT_TRUE(st.error().message.starts_with("无法删除录像文件 /proc/self/status："))
      << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with("；录像记录和全部文件均已保留")) << st.error().message;
  EXPECT_TRUE(fs::exists(p1));
  EXPECT_TRUE(fs::exists(p3));
  EXPECT_EQ(entries(record_dir_), 2u);
  EXPECT_EQ(rows("rec"), "1|1\n");
}

TEST_F(Deletion, PathsOutsideTheFoldersAreRefused) {
  add_room("a");
  TempDir outside;
  const auto victim = make_file(outside.path() / "victim.mp4");
  // The link itself lies in the recording folder, so the guard has to judge where it leads, not
  // where it stands.
  fs::create_symlink(victim, record_dir_ / "link.mp4");
  add_recording("rec", "a", (record_dir_ / "link.mp4").string());
  add_recording("direct", "a", victim.string());
  const std::string refused = "拒绝操作已配置录制目录以外的文件";
  EXPECT_EQ(core::delete_recording(core(), "rec").error().message, refused);
  EXPECT_EQ(core::delete_recording(core(), "direct").error().message, refused);
  // A sibling folder that only shares the name's beginning is outside too.
  const auto sibling = make_file(fs::path(record_dir_.string() + "-other") / "x.mp4");
  // The sibling is "videos-other" next to "videos", which a plain comparison of string beginnings
  // would accept.
  add_recording("sib", "a", sibling.string());
  EXPECT_EQ(core::delete_recording(core(), "sib").error().message, refused);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(record_dir_ / "link.mp4"));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_EQ(sql("SELECT count(*) FROM recordings;"), "3\n");

  // A room's own folder counts as a recording folder.
  add_room("b", "record_dir='" + outside.path().string() + "'");
  // The recording belongs to room "a" while the folder is set on room "b": a folder configured for
  // one room admits another room's files.
  EXPECT_TRUE(core::delete_recording(core(), "direct"));
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(Deletion, ARecordingRoomKeepsItsFiles) {
  add_room("a");
  const auto file = make_file(record_dir_ / "old.mp4");
  add_recording("old", "a", file.string());
  // The active task has no output path, so it does not name old.mp4. That the room is recording is
  // enough to refuse its earlier files.
  start_active("a");
  EXPECT_EQ(core::delete_recording(core(), "old").error().message, "不能删除正在录制的文件");
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace plumacast::core_test
