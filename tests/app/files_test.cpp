/*
 * Tests the file side of the application against real files: backup and diagnostics exports,
 * opening recordings, error reports from the page and the checks on a save folder. Files is the
 * core fixture under another name; its tests set up rooms and recordings through the store, often
 * by SQL, and place files in or outside record_dir_, the configured recording folder. Results are
 * then read back from disk or from the store, so a returned success alone does not pass. Refusals
 * are compared by their exact sentences, as those are what the user sees.
 */
#include "plumacast/app/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "../core/command_fixture.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/model/backup.hpp"
#include "plumacast/notify/diagnostics_document.hpp"
#include "plumacast/notify/save_folder.hpp"

namespace plumacast::core_test {
namespace {

namespace fs = std::filesystem;

// Binary mode returns the bytes as written. A file that cannot be opened gives an empty text,
// which then fails in the parser of the calling test.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the nine permission bits and drops the file type: 0100600 becomes 0600. A failed stat
// leaves the zeroed struct and so gives 0, which does not match the expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Counts the direct entries of any kind, folders included, and throws if the folder is missing.
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

using Files = CommandTest;

TEST_F(Files, BackupAndDiagnosticsReplaceTheirTargetPrivatelyInOneStep) {
  // The stored error holds a cookie that must not reach the diagnostics, and the proxy set below
  // consists of blanks only, which has to count as not configured.
  add_room("r1", "auto_record=1, last_error='请求失败 cookie=abc123'");
  sql("UPDATE app_state SET value=json_set(value,'$.proxy','   ') WHERE key='settings';");
  fs::path out = dir_.path() / "exports";
  fs::create_directories(out);
  // Both targets exist beforehand with mode 0644. Finding 0600 later shows that the old file's
  // mode is not carried over, and remains of the old text would break the parsing.
  for (const char* name : {"backup.json", "diag.json"}) {
    std::ofstream(out / name) << "old content that is longer than nothing";
    ::chmod((out / name).c_str(), 0644);
  }
  ASSERT_TRUE(app::write_backup(core(), out / "backup.json"));
  ASSERT_TRUE(app::export_diagnostics(core(), out / "diag.json"));
  EXPECT_EQ(files_in(out), 2u);  // no temporary file left behind
  for (const char* name : {"backup.json", "diag.json"})
    EXPECT_EQ(mode_of(out / name), 0600u) << name;

  auto backup = model::backup_from_json(read_all(out / "backup.json"));
  ASSERT_TRUE(backup) << backup.error().message;
  EXPECT_EQ(backup->schema_version, 2u);
  EXPECT_EQ(backup->app_version, "1.8.60");
  EXPECT_TRUE(backup->monitor_enabled);
  ASSERT_EQ(backup->rooms.size(), 1u);

  auto doc = base::json::parse(read_all(out / "diag.json"));
  ASSERT_TRUE(doc) << doc.error().message;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The whole error text is replaced, not just the part with the cookie.
  EXPECT_EQ((*doc)["rooms"][0]["last_error"], "[敏感信息已隐藏]");
  EXPECT_EQ((*doc)["settings"]["proxy_configured"], false);
  EXPECT_TRUE((*doc)["rooms"][0].contains("recording_limits"));
  // Searches the entire export rather than one field, so the text may not turn up in a log line or
  // a path either.
  EXPECT_EQ(read_all(out / "diag.json").find("主播 r1"), std::string::npos);
}

TEST_F(Files, WritesIntoAMissingOrUnwritablePlaceFailWithTheirSentences) {
  // A regular file stands where a folder would be needed, so no folder can be made below it.
  // Unlike removed write permission, this also fails for a privileged user.
  fs::path blocker = dir_.path() / "file";
  std::ofstream(blocker) << "x";
  auto backup = app::write_backup(core(), blocker / "sub" / "b.json");
  ASSERT_FALSE(backup);
  // The parent folder does not exist, and the export fails instead of creating it.
  auto diag = app::export_diagnostics(core(), dir_.path() / "missing" / "d.json");
  ASSERT_FALSE(diag);
  EXPECT_EQ(diag.error().message, "诊断信息导出失败，请选择可写入的位置");
}

TEST_F(Files, PathGuardAcceptsOnlyFilesInsideTheRecordingFolders) {
  // A room may have its own folder, and it has to be accepted beside the general recording folder.
  fs::path own = dir_.path() / "room-own";
  fs::create_directories(own);
  add_room("r1", "record_dir='" + own.string() + "'");
  std::ofstream(own / "a.flv") << "x";
  std::ofstream(record_dir_ / "b.flv") << "x";
  std::ofstream(dir_.path() / "outside.flv") << "x";
  // The path with ".." starts with the recording folder as text but leads out of it, so comparing
  // prefixes of the raw path would let it through. A missing file inside the folder gets its own
  // sentence instead of the refusal.
  struct Case {
    fs::path path;
    std::string error;  // empty: allowed
  } cases[] = {
      {own / "a.flv", ""},
      {record_dir_ / "b.flv", ""},
      {record_dir_, ""},
      {dir_.path() / "outside.flv", "拒绝操作已配置录制目录以外的文件"},
      {record_dir_ / ".." / "outside.flv", "拒绝操作已配置录制目录以外的文件"},
      {record_dir_ / "gone.flv", "文件不存在：" + (record_dir_ / "gone.flv").string()},
  };
  for (const auto& c : cases) {
    auto st = core::ensure_inside_record_dirs(core(), c.path.string());
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message, c.error);
    }
  }
  // The guard lets the folder itself pass, as the table above shows, but opening asks for a file
  // and so refuses it.
  auto folder = app::open_recording_file(core(), record_dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "录制文件不存在");
}

TEST_F(Files, OpenRefusesUnfinishedRecordingsAndFragmentedMp4) {
  // Only the second part exists on disk. It is named in the recording's list of parts, so the
  // state of that recording decides.
  fs::path seg2 = record_dir_ / "part_002.ts";
  std::ofstream(seg2) << "x";
  add_recording("rec1", "r1", (record_dir_ / "part_%03d.ts").string(),
                "[\"" + (record_dir_ / "part_001.ts").string() + "\",\"" + seg2.string() + "\"]");
  sql("UPDATE recordings SET status='收尾中' WHERE id='rec1';");
  auto busy = app::open_recording_file(core(), seg2.string());
  ASSERT_FALSE(busy);
  EXPECT_EQ(
      busy.error().message,
      "录像仍在录制、收尾或校验中，请等待任务完成后再打开或转码；不要提前复制发送未完成的 MP4");
  // A running segmented recording lists only its pattern.
  fs::path running = record_dir_ / "live_003.ts";
  // live_003.ts appears nowhere in the row, so it has to be recognised through the pattern
  // live_%03d.ts.
  std::ofstream(running) << "x";
  add_recording("rec2", "r1", (record_dir_ / "live_%03d.ts").string(),
                "[\"" + (record_dir_ / "live_%03d.ts").string() + "\"]");
  sql("UPDATE recordings SET status='录制中' WHERE id='rec2';");
  auto segment = app::open_recording_file(core(), running.string());
  ASSERT_FALSE(segment);
  EXPECT_EQ(segment.error().message, busy.error().message);

  // ftyp, moov holding mvex, then a media box: the form recordings are written in.
  auto box = [](std::string type, std::string payload) {
    // The size field counts its own four bytes and the four of the type: "isom" gives 12, written
    // with the highest byte first as 0, 0, 0, 12. An empty mvex is 8 long and the moov around it
    // 16. The type has to be four characters.
    std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 8);
    std::string h{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return h + type + payload;
  };
  // The upper-case extension shows that the check ignores case. No recording row is added for this
  // file, so the refusal comes from its content.
  fs::path frag = record_dir_ / "LIVE.MP4";
  std::ofstream(frag, std::ios::binary)
      << box("ftyp", "isom") + box("moov", box("mvex", "")) + box("mdat", "data");
  auto fragmented = app::open_recording_file(core(), frag.string());
  ASSERT_FALSE(fragmented);
  EXPECT_EQ(fragmented.error().message,
            "此 MP4 尚未完成收尾，请等待恢复或在文件页转 MP4；原文件保留");
  // Without a moov the sentence names the missing index, which sets this case apart from the
  // fragmented file before it.
  fs::path no_index = record_dir_ / "cut.mp4";
  std::ofstream(no_index, std::ios::binary) << box("ftyp", "isom") + box("mdat", "data");
  auto cut = app::open_recording_file(core(), no_index.string());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留");
  // Holds for all refusals above: none of them handed a file to the system before failing.
  EXPECT_TRUE(app_->opened.empty());
}

TEST_F(Files, UiErrorReportsAreRateLimitedCutAndRedacted) {
  // The link stands at the front, so cutting the long tail cannot be what removes it, and the
  // hidden-link text has to come from redaction.
  std::string long_text = "渲染失败 https://live.example.com/x ";
  while (long_text.size() < 6000) long_text += "页";
  app::report_ui_error(core(), long_text);
  app::report_ui_error(core(), "second");
  // The second report follows at once and is dropped, so the single row left is the long one
  // examined next.
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='ui_render_failed';"), "1\n");
  std::string details = sql("SELECT details FROM event_logs WHERE event='ui_render_failed';");
  EXPECT_EQ(details.find("example.com"), std::string::npos);
  EXPECT_NE(details.find("[链接已隐藏]"), std::string::npos);
}

TEST(SaveFolder, FreeSpaceLabelsAndWriteChecks) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  // The limit itself is still enough. One byte less is refused, although the amount rounds to 5.00
  // in the message.
  EXPECT_TRUE(notify::check_free_space(5 * kGiB, 5.0));
  auto low = notify::check_free_space(5 * kGiB - 1, 5.0);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message,
            "磁盘可用空间 5.00 GB，低于 5.0 GB 安全线，请腾出空间或选择其他目录。");
  auto none = notify::check_free_space(0, 0.5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "磁盘可用空间 0.00 GB，低于 0.5 GB 安全线，请腾出空间或选择其他目录。");
  // A drive letter counts only with a slash or backslash behind the colon and is shown in upper
  // case: "d:/x" gives "D:", while "C:" alone is not recognised. Two leading backslashes mean a
  // network folder.
  struct Label {
    const char* path;
    const char* label;
  } labels[] = {{"d:/x", "D:"},       {"C:\\v", "C:"},    {"\\\\nas\\v", "网络目录"},
                {"C:", "未识别盘符"}, {"", "未识别盘符"}, {"relative/v", "未识别盘符"}};
  for (const auto& l : labels) EXPECT_EQ(notify::volume_label(l.path), l.label) << l.path;
  // A Linux folder is named by the mount point of its file system, also
  // when the folder itself does not exist yet.
  EXPECT_EQ(notify::volume_label("/proc/self/status"), "/proc");
  EXPECT_EQ(notify::volume_label("/proc/no-such/x"), "/proc");
  EXPECT_TRUE(notify::volume_label("/").starts_with("/"));
  // Backslashes, doubled slashes and a trailing slash make no difference to the key, so different
  // spellings of one folder share a cached result.
  EXPECT_EQ(notify::write_check_key("/a//b/"), notify::write_check_key("\\a\\b"));
}

TEST_F(Files, WriteCheckCreatesTheFolderAndIsCachedForAWhile) {
  fs::path folder = dir_.path() / "new" / "deeper";
  ASSERT_TRUE(notify::cached_directory_write_check(core(), folder.string()));
  EXPECT_TRUE(fs::is_directory(folder));
  // The folder was tested for writing, yet nothing of that test remains in it.
  EXPECT_EQ(files_in(folder), 0u);
  // Within 300 s the folder is not tested again: a file in its place goes unnoticed.
  fs::remove_all(folder);
  // The cached call adds a slash to the path and still finds the stored result. The direct check
  // below skips the cache and notices the file.
  std::ofstream(folder) << "x";
  EXPECT_TRUE(notify::cached_directory_write_check(core(), folder.string() + "/"));
  auto direct = notify::check_directory_writable(folder.string());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "保存目录无法创建，请重新选择目录：" + folder.string());
}

// The check tells whether recordings could be written, not only whether a
// folder is there.
TEST_F(Files, SelfCheckTellsWhetherTheRecordingFolderTakesFiles) {
  // Runs the whole self check anew on each call, so it reflects the settings stored last. A
  // missing item is reported as a failure of its own, not as an empty result.
  const auto folder_item = [&] {
    for (const auto& item : app::self_check(core()))
      if (item.name == "录制目录") return item;
    ADD_FAILURE() << "no recording folder item";
    return model::SelfCheckItem{};
  };
  const auto store_settings = [&](const model::Settings& s) {
    // The lock ends with the lambda, before the next self check needs the same store.
    auto lock = core().store.lock();
    ASSERT_TRUE(store::write_settings(*lock, s));
  };
  // Loads the stored settings as a base, so the cases below differ only in record_dir.
  model::Settings s = [&] {
    auto lock = core().store.lock();
    return store::load_settings(*lock).value();
  }();
  s.record_dir = (dir_.path() / "videos").string();
  fs::create_directories(s.record_dir);
  store_settings(s);
  EXPECT_TRUE(folder_item().ok);
  EXPECT_EQ(folder_item().detail, s.record_dir);
  EXPECT_EQ(files_in(s.record_dir), 0u);  // the probe leaves nothing

  // The folder is reached through a link, and the message has to name the configured path, not the
  // link's target. Only the start of the message is compared, because the cause may follow it.
  fs::create_directory_symlink(folder_taking_no_file(dir_.path()), dir_.path() / "link");
  s.record_dir = (dir_.path() / "link").string();
  store_settings(s);
  EXPECT_FALSE(folder_item().ok);
  EXPECT_TRUE(folder_item().detail.starts_with("录制目录无法写入：" + s.record_dir))
      << folder_item().detail;

  s.record_dir = (dir_.path() / "missing").string();
  store_settings(s);
  EXPECT_FALSE(folder_item().ok);
  EXPECT_FALSE(fs::exists(s.record_dir));  // looking makes no folder
}

}  // namespace
}  // namespace plumacast::core_test
