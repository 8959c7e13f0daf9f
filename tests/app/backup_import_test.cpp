// Loading backup files into a real database: counts, merge by source, the
// automatic backup before each import, the fields a file may not set, and
// the file checks (size, kind, schema, room count, cleaning, schedules).

#include "plumacast/app/backup_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "plumacast/app/files.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::core {
namespace {

namespace fs = std::filesystem;
using store_test::sqlite3_output;
using store_test::TempDir;

// Stands in for the desktop side of the app. A test sets answer to the path the file dialog should
// return, or leaves it empty to act as a closed dialog, then reads back the title and filter that
// were asked for. Autostart is a plain flag, so no system setting is touched.
struct BackupApp : AppHandle {
  explicit BackupApp(fs::path data) : data(std::move(data)) {}
  void exit(int) override {}
  fs::path app_data_dir() const override { return data; }
  base::Result<std::optional<std::string>> open_file_dialog(const SaveDialog& dialog) override {
    opened_title = dialog.title;
    filter = dialog.filter_name;
    return answer;
  }
  base::Result<bool> autostart_enabled() override { return autostart; }
  base::Status set_autostart(bool enabled) override {
    autostart = enabled;
    return {};
  }
  fs::path data;
  std::optional<std::string> answer;
  std::string opened_title, filter;
  bool autostart = false;
};

// Keeps only the permission bits: a regular file with st_mode 0100600 gives 0600. If stat fails,
// the zeroed record gives 0, which matches neither mode the tests expect.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One data folder with its database and core.
struct Install {
  explicit Install(const fs::path& root) : data(root) {
    // Also creates the data folder itself, which must exist before the database file can be opened
    // in it.
    fs::create_directories(data / "videos");
    auto opened = store::migrate_database(data / "plumacast.db", (data / "videos").string());
    EXPECT_TRUE(opened);
    app = std::make_shared<BackupApp>(data);
    core = new_core_state(app, std::move(*opened));
  }
  // Queries the database file by its path instead of going through core, so the tests see what was
  // really stored. The text ends with a newline, and columns are separated by "|".
  std::string sql(std::string_view q) {
    return store_test::sqlite3_output(data / "plumacast.db", q);
  }
  fs::path data;
  std::shared_ptr<BackupApp> app;
  std::shared_ptr<CoreState> core;
};

// Builds one room as JSON by way of the real backup writer, so it has the fields and spelling of a
// genuine file. The writer only takes a whole backup, hence the one-room document from which the
// room is picked out again. For i = 1 the id is "id1" and the source ends in 100001.
std::string room_json(int i, std::string source = "") {
  model::Room r;
  r.id = "id" + std::to_string(i);
  r.name = "主播" + std::to_string(i);
  r.source = source.empty() ? "https://live.douyin.com/" + std::to_string(100000 + i) : source;
  r.platform = "douyin";
  model::BackupData b;
  b.rooms.push_back(r);
  return nlohmann::json::parse(model::backup_to_pretty_json(b))["rooms"][0].dump();
}

// Holds two separate installs: backups are written from source_ and imported into target_, so
// whatever shows up in target_ came through the file.
class BackupImport : public ::testing::Test {
 protected:
  // The configuration folder is moved into the temporary folder before either install is made, so
  // code that looks it up stays off the real user's settings.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    source_ = std::make_unique<Install>(dir_.path() / "a");
    target_ = std::make_unique<Install>(dir_.path() / "b");
    auto lock = target_->core->store.lock();
    auto s = store::load_settings(*lock);
    ASSERT_TRUE(s);
    // Known values for the two settings that an import must leave alone; the round trip test
    // compares against them.
    s->ffmpeg_path = "/usr/bin/ffmpeg";
    s->parser_manifest_url = "https://updates.plumacast.test/manifest.json";
    ASSERT_TRUE(store::write_settings(*lock, *s));
  }
  // A backup document from the source install, changed by `edit`.
  template <class F>
  fs::path file(F&& edit, std::string name = "backup.json") {
    // Calls with the same name rewrite the same file, so a path kept from an earlier call then
    // holds the newer content.
    const fs::path p = dir_.path() / name;
    EXPECT_TRUE(app::write_backup(*source_->core, p));
    std::ifstream in(p);
    // The ordered type keeps the keys in the order the writer chose, so the file differs from a
    // real backup only where edit changed it.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(in);
    edit(doc);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned.
    std::ofstream(p, std::ios::trunc) << doc.dump(2);
    return p;
  }
  fs::path file() {
    return file([](auto&) {});
  }
  std::size_t backups_written() {
    std::error_code ec;
    std::size_t n = 0;
    // Passing ec makes a missing folder an empty range instead of an exception, so the count is 0
    // before the first import.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target_->data / "backups", ec))
      ++n;
    return n;
  }

  // Declared before the installs so that it is destroyed after them, once they have let go of
  // their databases.
  TempDir dir_;
  std::unique_ptr<Install> source_, target_;
};

// Imports the same file twice: the first pass adds the rooms and settings, the second has to
// recognise them all and report no change.
TEST_F(BackupImport, RoundTripMergesBySourceAndKeepsProgramAndUpdateSource) {
  for (int i = 0; i < 3; ++i)
    source_->sql(
        "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
        "VALUES('s" +
        std::to_string(i) + "','主播" + std::to_string(i) + "','https://live.douyin.com/" +
        std::to_string(7000 + i) + "','douyin','未检测',1,'OD','2026-01-01T00:00:00Z');");
  {
    // The block ends the lock before file() has write_backup work on the same core.
    auto lock = source_->core->store.lock();
    auto s = store::load_settings(*lock);
    // Six settings are expected to arrive, but only five are set here: record_dir differs already,
    // since each install starts with its own videos folder.
    s->proxy = "http://127.0.0.1:3128";
    s->webhook_enabled = true;
    s->webhook_url = "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k";
    s->autostart_enabled = true;
    s->fallback_record_dir = "/srv/spare";
    // This value and the next differ from the ones SetUp gave the target, so taking either over
    // would show in the final queries.
    s->ffmpeg_path = "/tmp/evil-ffmpeg";
    s->parser_manifest_url = "https://evil.test/manifest.json";
    ASSERT_TRUE(store::write_settings(*lock, *s));
  }
  // Two rooms share one folder while s1 has none, which lets the result show that repeats are
  // merged.
  source_->sql("UPDATE rooms SET record_dir='/etc/cron.d' WHERE id IN ('s0','s2');");
  // A room whose source is not in the backup, to show that an import adds and updates but does not
  // delete.
  target_->sql(
      "INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at) "
      "VALUES('keep','留下','https://live.douyin.com/1','douyin','未检测',0,'OD',"
      "'2026-01-01T00:00:00Z');");
  const std::string ffmpeg_before = "/usr/bin/ffmpeg\n";
  const std::string manifest_before = "https://updates.plumacast.test/manifest.json\n";
  const fs::path f = file();
  target_->app->answer = f.string();

  // The result has three outcomes: an error, success with no value when the dialog was closed, and
  // success with the import's counts. That is why it is tested twice before use.
  auto first = app::import_backup_command(*target_->core);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->imported_rooms, 3u);
  EXPECT_EQ((*first)->updated_rooms, 0u);
  EXPECT_EQ(target_->app->opened_title, "导入泰萨直播录屏备份");
  EXPECT_EQ(target_->app->filter, "泰萨直播录屏备份");
  // The result names what the file changed beyond the counts (the program
  // and the update source are never taken from it), each room folder once.
  EXPECT_EQ((*first)->changed_settings,
            (std::vector<std::string>{"record_dir", "proxy", "webhook_enabled", "webhook_url",
                                      "autostart_enabled", "fallback_record_dir"}));
  EXPECT_EQ((*first)->room_record_dirs, std::vector<std::string>{"/etc/cron.d"});
  // The switch has to reach the app itself, not only the stored settings.
  EXPECT_TRUE(target_->app->autostart);
  // Skips the dialog and reads the same path. All three sources now exist in the target, so the
  // rooms count as updated, and the settings and folders already match.
  auto second = app::import_backup(*target_->core, f);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->imported_rooms, 0u);
  EXPECT_EQ(second->updated_rooms, 3u);
  EXPECT_TRUE(second->changed_settings.empty());
  EXPECT_TRUE(second->room_record_dirs.empty());

  // One room from before plus three imported; the second import added none.
  EXPECT_EQ(target_->sql("SELECT count(*) FROM rooms;"), "4\n");
  EXPECT_EQ(target_->sql("SELECT name FROM rooms WHERE id='keep';"), "留下\n");
  EXPECT_EQ(target_->sql("SELECT json_extract(value,'$.ffmpeg_path') FROM app_state WHERE "
                         "key='settings';"),
            ffmpeg_before);
  EXPECT_EQ(target_->sql("SELECT json_extract(value,'$.parser_manifest_url') FROM app_state "
                         "WHERE key='settings';"),
            manifest_before);
  EXPECT_EQ(target_->sql("SELECT json_extract(value,'$.proxy') FROM app_state WHERE "
                         "key='settings';"),
            "http://127.0.0.1:3128\n");
  EXPECT_EQ(target_->sql("SELECT json_extract(value,'$.webhook_url') FROM app_state WHERE "
                         "key='settings';"),
            "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k\n");

  // Two imports within one second keep both automatic backups.
  const fs::path folder = target_->data / "backups";
  // A backup carries settings such as the webhook address, so the folder and the files in it must
  // be open to their owner only.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(backups_written(), 2u);
  EXPECT_NE((*first)->automatic_backup_path, second->automatic_backup_path);
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    EXPECT_TRUE(e.path().filename().string().starts_with("before-import-"));
  }
  // The first automatic backup holds the state before the import: one room.
  std::ifstream in((*first)->automatic_backup_path);
  EXPECT_EQ(nlohmann::json::parse(in)["rooms"].size(), 1u);

  // A closed dialog is no import.
  target_->app->answer.reset();
  // Succeeds without a value, and the unchanged count below shows that no automatic backup was
  // made either.
  auto closed = app::import_backup_command(*target_->core);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
  EXPECT_EQ(backups_written(), 2u);
}

// Each case changes one thing in a fresh export of the source install. A refusal must give the
// exact message and leave both the database and the backup folder as they were, so the checks have
// to finish before the automatic backup is written.
TEST_F(BackupImport, RefusedFilesChangeNothing) {
  using Doc = nlohmann::ordered_json;
  std::vector<std::string> many;
  struct Case {
    const char* what;
    std::function<void(Doc&)> edit;
    std::string error;  // empty: accepted
  };
  // Returns an edit that fills the document with n rooms. Their sources all differ, so none can
  // merge and the count is exactly n. The inner lambda copies n because it runs after this call
  // has returned.
  auto rooms = [](int n) {
    return [n](Doc& d) {
      d["rooms"] = Doc::array();
      for (int i = 0; i < n; ++i) d["rooms"].push_back(Doc::parse(room_json(i)));
    };
  };
  // The limits are tested from both sides: 10001 rooms are refused and 10000 accepted, and schema
  // versions 0 and 3 are refused while 1 passes. A version given as text is a format error, not an
  // unsupported version.
  std::vector<Case> cases = {
      {"schema 0", [](Doc& d) { d["schema_version"] = 0; }, "不支持这个备份版本"},
      {"schema 3", [](Doc& d) { d["schema_version"] = 3; }, "不支持这个备份版本"},
      {"schema text", [](Doc& d) { d["schema_version"] = "2"; }, "备份文件格式不正确"},
      {"schema 1", [](Doc& d) { d["schema_version"] = 1; }, ""},
      {"missing rooms", [](Doc& d) { d.erase("rooms"); }, "备份文件格式不正确"},
      {"10001 rooms", rooms(10001), "备份中的主播数量超过 10000"},
      // Folders that depend on the working folder: nothing is imported.
      {"relative folder", [](Doc& d) { d["settings"]["record_dir"] = "relative/dir"; },
       "录制目录必须是以 / 开头的完整路径，且不能包含“..”：relative/dir"},
      {"folder with ..", [](Doc& d) { d["settings"]["record_dir"] = "/tmp/../etc/x"; },
       "录制目录必须是以 / 开头的完整路径，且不能包含“..”：/tmp/../etc/x"},
      {"fallback with ..", [](Doc& d) { d["settings"]["fallback_record_dir"] = "/srv/../.."; },
       "备用录制目录必须是以 / 开头的完整路径，且不能包含“..”：/srv/../.."},
      {"relative room folder",
       [](Doc& d) {
         // The first room is valid and only the second is wrong, so this also shows that a file is
         // not imported in part.
         d["rooms"] = Doc::array({Doc::parse(room_json(1)), Doc::parse(room_json(2))});
         d["rooms"][1]["record_dir"] = "rooms/b";
       },
       "主播专属目录必须是以 / 开头的完整路径，且不能包含“..”：rooms/b"},
      {"short start time",
       [](Doc& d) {
         d["rooms"] = Doc::array({Doc::parse(room_json(1))});
         // The time's format is checked even though the room's schedule is switched off.
         d["rooms"][0]["watch_schedule_enabled"] = false;
         d["rooms"][0]["watch_start_time"] = "8:00";
       },
       "值守开始时间格式不正确"},
      // Last: every case after it would dump ten thousand rooms twice.
      {"10000 rooms", rooms(10000), ""},
  };
  for (const auto& c : cases) {
    // Taken anew in each round, because the accepted cases do change the target. The dump is the
    // whole database as text, so a change in any table would show.
    const std::string before = target_->sql(".dump");
    const std::size_t backups_before = backups_written();
    const fs::path f = file(c.edit);
    auto r = app::import_backup(*target_->core, f);
    // An accepted case must add exactly one automatic backup, then skips the checks that nothing
    // changed.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message);
      EXPECT_EQ(backups_written(), backups_before + 1) << c.what;
      continue;
    }
    // Stops the whole test when a bad file is accepted, since there is no error to read after
    // that.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
    EXPECT_EQ(target_->sql(".dump"), before) << c.what;
    EXPECT_EQ(backups_written(), backups_before) << c.what;
  }
}

TEST_F(BackupImport, SizeKindAndActiveRecording) {
  // Exactly 10,485,760 bytes is read; one more is refused.
  const fs::path f = file();
  std::string text;
  {
    std::ifstream in(f);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t limit = 10'485'760;
  // Spaces after a JSON document are allowed, so the padded file stays valid and its size alone
  // decides the outcome.
  std::ofstream(f, std::ios::trunc) << text << std::string(limit - text.size(), ' ');
  ASSERT_EQ(fs::file_size(f), limit);
  EXPECT_TRUE(app::import_backup(*target_->core, f));
  // Brings the file to 10,485,761 bytes with content that would still parse.
  std::ofstream(f, std::ios::app) << ' ';
  auto big = app::import_backup(*target_->core, f);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "备份文件超过 10 MB，已拒绝导入");

  // A FIFO is refused at once instead of waiting for a writer.
  const fs::path fifo = dir_.path() / "pipe.json";
  // Nobody opens the other end for writing, so an ordinary blocking open for reading would never
  // return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  auto piped = app::import_backup(*target_->core, fifo);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message, "备份文件格式不正确");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A folder gets the same message as the FIFO: anything that is not a regular file counts as a
  // wrong format.
  auto folder = app::import_backup(*target_->core, dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "备份文件格式不正确");
  // Only the refusal is checked here, not its wording.
  EXPECT_FALSE(app::import_backup(*target_->core, dir_.path() / "missing.json"));

  // Any active recording refuses the import before the file is looked at.
  {
    // The lock covers just the insertion. It has to be released before the import below, which
    // needs to look at the same map.
    std::lock_guard lock(target_->core->active_recordings.mutex);
    target_->core->active_recordings.value["r"] = std::make_shared<ActiveTask>();
  }
  // The FIFO is used again on purpose: had the file been examined first, the format message would
  // come back instead of this one.
  auto busy = app::import_backup(*target_->core, fifo);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "请先停止全部录制，再导入备份");
}

// Imports three untidy rooms and a blank record folder, and checks that they are trimmed,
// shortened or skipped instead of failing the import.
TEST_F(BackupImport, RoomsAreCleaned) {
  using Doc = nlohmann::ordered_json;
  // Read before the import and compared as raw output, newline included.
  const std::string current_dir = target_->sql(
      "SELECT json_extract(value,'$.record_dir') FROM app_state WHERE key='settings';");
  const fs::path f = file([](Doc& d) {
    // A blank folder means no choice was made, so the target keeps its own and the full path rule
    // is not applied.
    d["settings"]["record_dir"] = "   ";
    Doc a = Doc::parse(room_json(1)), blank = Doc::parse(room_json(2)),
        b = Doc::parse(room_json(3));
    // Cut to 80 characters.
    a["name"] = std::string(100, 'n');
    // The leading space and control character are dropped before the 40 letters are cut to 30.
    a["group_name"] = " \u0007" + std::string(40, 'g');
    // Tags are trimmed and the blank ones disappear, which leaves "a" and "b".
    a["tags"] = Doc::array({" a ", "", "  ", "b"});
    // A room without a usable source is skipped silently, which is why two of the three rooms are
    // counted below.
    blank["source"] = "  \t";
    // Nothing remains of this name once spaces and control characters are gone, so the room's
    // source takes its place. U+0085 is a control character outside ASCII, so a check of single
    // bytes below 0x20 would miss it.
    b["name"] = " \u0001\u0085 ";
    Doc tags = Doc::array();
    // Twenty tags, the first with 25 letters and then "t1" to "t19". The first is cut to 18
    // letters and the list to 12 entries, so "t11" is the last one kept.
    for (int i = 0; i < 20; ++i)
      tags.push_back(i == 0 ? std::string(25, 't') : "t" + std::to_string(i));
    b["tags"] = tags;
    d["rooms"] = Doc::array({a, blank, b});
  });
  auto r = app::import_backup(*target_->core, f);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->imported_rooms, 2u);
  EXPECT_EQ(target_->sql("SELECT json_extract(value,'$.record_dir') FROM app_state WHERE "
                         "key='settings';"),
            current_dir);
  EXPECT_EQ(target_->sql("SELECT name, group_name, tags FROM rooms WHERE source LIKE '%100001';"),
            std::string(80, 'n') + "|" + std::string(30, 'g') + "|[\"a\",\"b\"]\n");
  const std::string b = target_->sql("SELECT name, tags FROM rooms WHERE source LIKE '%100003';");
  EXPECT_TRUE(
      b.starts_with("https://live.douyin.com/100003|[\"" + std::string(18, 't') + "\",\"t1\""))
      << b;
  // The closing bracket is part of the search, which proves that "t11" ends the list.
  EXPECT_NE(b.find("\"t11\"]"), std::string::npos) << b;
  EXPECT_EQ(b.find("t12"), std::string::npos) << b;
}

}  // namespace
}  // namespace plumacast::core
