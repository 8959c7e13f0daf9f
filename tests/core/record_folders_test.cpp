/*
 * Runs the record folder functions on real folders, files and links below the fixture's dir_. The
 * tests check which folder is opened for a room, how a single folder is vetted, and which paths
 * count as inside the configured folders. Rooms and recordings go in through the fixture's
 * helpers, app_->opened shows which folders reached the app, and refusals are compared by their
 * exact text. Several tests change the disk between calls, so their steps depend on the order they
 * stand in.
 */
#include "plumacast/core/record_folders.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "command_fixture.hpp"

namespace plumacast::core_test {
namespace {

namespace fs = std::filesystem;

class RecordFolders : public CommandTest {
 protected:
  // Writes the array by hand without escaping, so items must hold no quotes or backslashes. An
  // empty list gives "[]".
  std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    // out holds just "[" before the first item, so its size of 1 tells that no comma is due yet: a
    // and b become ["a","b"].
    for (const auto& i : items) out += (out.size() > 1 ? ",\"" : "\"") + i + "\"";
    return out + "]";
  }
};

TEST_F(RecordFolders, TheRecordingRoomOpensItsCurrentFolder) {
  const auto own = dir_.path() / "own";
  const auto current = dir_.path() / "current";
  fs::create_directories(own);
  fs::create_directories(current);
  add_room("a", "record_dir='" + own.string() + "'");
  // The live file lies outside the room's own folder, so the opened path shows which of the two
  // was chosen.
  start_active("a", (current / "live.ts").string());
  ASSERT_TRUE(core::open_room_record_dir(core(), "a"));
  ASSERT_EQ(app_->opened.size(), 1u);
  EXPECT_EQ(app_->opened.back(), current);

  core().active_recordings.value.clear();
  ASSERT_TRUE(core::open_room_record_dir(core(), "a"));  // no recordings: its own folder
  EXPECT_EQ(app_->opened.back(), own);
  EXPECT_EQ(core::open_room_record_dir(core(), "nobody").error().message, "直播间任务不存在");
}

TEST_F(RecordFolders, TheLatestRecordingsFoldersAreTriedLastPartFirst) {
  add_room("a");
  const auto early = dir_.path() / "early";
  const auto main_dir = dir_.path() / "main";
  fs::create_directories(early);
  fs::create_directories(main_dir);
  // This older recording is there to be ignored: its folder must not appear even when every folder
  // of the newer one is gone.
  add_recording("old", "a", "/elsewhere/x.ts");
  // Read from the back, the parts give /gone, which does not exist, then a blank that is skipped,
  // then early. The main file's folder comes after all the parts.
  add_recording("new", "a", (main_dir / "f.ts").string(),
                json_list({(early / "1.ts").string(), "  ", "/gone/3.ts"}));
  ASSERT_TRUE(core::open_room_record_dir(core(), "a"));
  EXPECT_EQ(app_->opened.back(), early);

  fs::remove(early);
  ASSERT_TRUE(core::open_room_record_dir(core(), "a"));
  EXPECT_EQ(app_->opened.back(), main_dir);

  fs::remove(main_dir);
  // With every candidate gone, the message names the folder that was tried first, that of the last
  // part.
  EXPECT_EQ(core::open_room_record_dir(core(), "a").error().message,
            "最近录像的目录不存在或暂时无法访问，请检查磁盘是否连接：/gone");
  EXPECT_FALSE(fs::exists(main_dir));  // nothing is created
}

TEST_F(RecordFolders, FolderRules) {
  EXPECT_EQ(core::existing_record_dir("").error().message, "尚未设置录制目录");
  const auto missing = dir_.path() / "missing";
  EXPECT_EQ(core::existing_record_dir(missing.string()).error().message,
            "录制目录不存在或暂时无法访问：" + missing.string());
  // The unnamed stream closes at the end of the statement, so the file is on disk before the next
  // check.
  std::ofstream(dir_.path() / "file") << "x";
  EXPECT_EQ(core::existing_record_dir((dir_.path() / "file").string()).error().message,
            "录制位置不是文件夹：" + (dir_.path() / "file").string());
  // A relative folder is taken against the current working folder.
  const auto cwd = fs::current_path();
  // The working folder belongs to the whole process. It is put back before any assertion, because
  // a failing ASSERT leaves the test at once and later tests would run in the wrong place.
  fs::current_path(dir_.path());
  auto relative = core::existing_record_dir("videos");
  fs::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, dir_.path() / "videos");

  // A bare file name has no parent folder, which is reported differently from a folder that is
  // missing.
  EXPECT_EQ(
      core::locate_room_record_dir(std::string("file-without-folder.ts"), {}, "").error().message,
      "录像路径缺少保存目录");
  // Blanks are dropped and the order is reversed, which matches the search from the last part to
  // the first.
  EXPECT_EQ(core::collect_nonblank_paths({"a", " ", "", "b", "\t"}),
            (std::vector<std::string>{"b", "a"}));

  // A latest recording whose entries are all blank behaves as no recording.
  add_room("blank");
  add_recording("r", "blank", " ", "[\"\", \"  \"]");
  ASSERT_TRUE(core::open_room_record_dir(core(), "blank"));
  EXPECT_EQ(app_->opened.back(), record_dir_);
}

TEST_F(RecordFolders, TheGuardWantsExistingPathsInsideTheFolders) {
  const auto inside = record_dir_ / "a.mp4";
  std::ofstream(inside) << "x";
  EXPECT_TRUE(core::ensure_inside_record_dirs(core(), inside.string()));
  // The record folder itself counts as inside, not just what lies below it.
  EXPECT_TRUE(core::ensure_inside_record_dirs(core(), record_dir_.string()));
  // ".." is not refused as such: this path leads back to the same a.mp4.
  EXPECT_TRUE(
      core::ensure_inside_record_dirs(core(), (record_dir_ / ".." / "videos" / "a.mp4").string()));
  EXPECT_EQ(
      core::ensure_inside_record_dirs(core(), (record_dir_ / "none.mp4").string()).error().message,
      "文件不存在：" + (record_dir_ / "none.mp4").string());
  EXPECT_EQ(core::ensure_inside_record_dirs(core(), "/etc/hostname").error().message,
            "拒绝操作已配置录制目录以外的文件");
  // A link inside that leads out is judged by where it leads.
  fs::create_symlink("/etc", record_dir_ / "etc-link");
  // Compared as text, this path lies below record_dir_, so only resolving the link shows that it
  // ends in /etc.
  EXPECT_EQ(
      core::ensure_inside_record_dirs(core(), (record_dir_ / "etc-link" / "hostname").string())
          .error()
          .message,
      "拒绝操作已配置录制目录以外的文件");
  EXPECT_EQ(core::current_record_dir(core()), record_dir_.string());
}

// A room's own folder counts as the folder it is, never as where a link of
// that name leads: a link swapped in (or stored so) opens nothing outside.
TEST_F(RecordFolders, ARoomFolderThatIsALinkGuardsNothing) {
  const auto own = dir_.path() / "own";
  fs::create_directories(own);
  std::ofstream(own / "a.mp4") << "x";
  add_room("a", "record_dir='" + own.string() + "'");
  // Before the swap the room's folder does admit its file, so the later refusals come from the
  // link alone.
  EXPECT_TRUE(core::ensure_inside_record_dirs(core(), (own / "a.mp4").string()));

  fs::rename(own, dir_.path() / "own-real");
  fs::create_directory_symlink("/etc", own);
  // On POSIX a trailing slash makes a lookup follow the final link, so a link check on the
  // unstripped path would see a plain directory. Both spellings must be refused.
  for (const std::string& folder : {own.string(), own.string() + "/"}) {
    sql("UPDATE rooms SET record_dir='" + folder + "' WHERE id='a';");
    EXPECT_EQ(core::ensure_inside_record_dirs(core(), "/etc/hostname").error().message,
              "拒绝操作已配置录制目录以外的文件")
        << folder;
  }
  EXPECT_EQ(core::ensure_inside_record_dirs(core(), (own / "hostname").string()).error().message,
            "拒绝操作已配置录制目录以外的文件");
}

TEST_F(RecordFolders, ALinkedRoomFolderIsResolvedOnce) {
  const auto real = dir_.path() / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir_.path() / "link");
  const std::string link = (dir_.path() / "link").string();
  for (const std::string& folder : {link, link + "/"}) {
    auto resolved = core::resolve_room_folder_link(folder);
    ASSERT_TRUE(resolved) << folder;
    // The expected value is canonical as well, since dir_ may itself lie behind a link.
    EXPECT_EQ(*resolved, fs::canonical(real).string()) << folder;
  }
  // Folders that are no links stay as they were written.
  for (const std::string& folder : {real.string(), real.string() + "/", link + "/sub"}) {
    auto same = core::resolve_room_folder_link(folder);
    ASSERT_TRUE(same) << folder;
    EXPECT_EQ(*same, folder);
  }
}

}  // namespace
}  // namespace plumacast::core_test
