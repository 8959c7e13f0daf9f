/*
 * Readies the data folder and opens the database before the application runs, or tells the user
 * why it cannot and ends the process. A failure's text and a few probes of the disk are turned
 * into one fault, which selects the wording and the choices offered. Only a damaged database can
 * be replaced: it is renamed aside, a new one is created and, if asked, filled from the newest
 * automatic backup. prepare_data_folder_or_exit comes first, as the database lives in that folder.
 */
#include "plumacast/app/shell/data_folder.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "plumacast/app/backup_import.hpp"
#include "plumacast/app/shell/config.hpp"
#include "plumacast/desktop/message_dialog.hpp"
#include "plumacast/model/backup.hpp"
#include "plumacast/os/private_folder.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::app::shell {

namespace fs = std::filesystem;

namespace {

// Less than this free is a full disk: SQLite needs room for its journal.
constexpr unsigned long long kFullBelow = 1024 * 1024;

// The answers a dialog can return through ask(); each dialog offers a subset.
enum Choice { kQuit = 1, kKeepAside = 2, kRestore = 3, kGoOn = 4 };

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The folder itself, or the nearest folder above it that exists.
fs::path existing_folder(fs::path folder) {
  std::error_code ec;
  // The probes need a path that exists. The climb ends at the root, whose parent is itself, or at
  // a relative name without a parent.
  while (!folder.empty() && !fs::exists(folder, ec) && folder.has_parent_path() &&
         folder.parent_path() != folder)
    folder = folder.parent_path();
  return folder;
}

std::string shown(const fs::path& path) {
  return os::lossy_utf8(path.string());
}

struct Wording {
  std::string headline;
  std::string body;
};

// The cause in words, the system's or SQLite's own text after it.
std::string cause_text(std::string_view cause) {
  // The first match wins. The original text is kept in brackets after the translation, and a cause
  // without a match is shown unchanged.
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"file is not a database", "文件不是可读的数据库"},
      {"database disk image is malformed", "数据库文件的内容已损坏"},
      {"database or disk is full", "磁盘空间已满"},
      {"No space left on device", "磁盘空间已满"},
      {"attempt to write a readonly database", "数据库只能读取，无法写入"},
      {"Read-only file system", "磁盘以只读方式挂载"},
      {"Permission denied", "没有写入权限"},
      {"unable to open database file", "无法打开数据库文件"},
  };
  for (const auto& [english, words] : kKnown)
    if (contains(cause, english)) return std::string(words) + "（" + std::string(cause) + "）";
  return std::string(cause);
}

Wording wording(FolderFault fault, const fs::path& app_data, std::string_view cause) {
  const std::string where = "数据文件夹：" + shown(app_data) + "\n原因：" + cause_text(cause);
  switch (fault) {
    case FolderFault::unwritable:
      return {"无法写入数据文件夹，软件无法启动",
              where +
                  "\n\n请确认该文件夹所在的磁盘没有以只读方式挂载、当前用户可以写入该文件夹，"
                  "然后重新启动软件。文件夹中的文件没有被改动。"};
    case FolderFault::full:
      return {"数据文件夹所在的磁盘已满，软件无法启动",
              where +
                  "\n\n请清理该磁盘（至少留出几百 MB），然后重新启动软件。"
                  "数据库和录像没有被改动。"};
    // The body quotes the button labels used in open_database_or_exit, so the two must be changed
    // together.
    case FolderFault::damaged:
      return {"数据库已损坏，无法读取",
              where +
                  "\n\n请选择“保留旧库并新建”：损坏的数据库改名保留在同一文件夹中（不会删除），"
                  "软件用新的数据库启动；有自动备份时，也可以选择“从最新备份恢复”，"
                  "用最新的备份恢复主播列表和设置。录像文件不受影响。"};
    // Leaves the switch for the general text below.
    case FolderFault::other:
      break;
  }
  return {"无法打开数据文件夹，软件无法启动",
          where +
              "\n\n请检查该文件夹和其中的 plumacast.db，然后重新启动软件。"
              "文件夹中的文件没有被改动。"};
}

int ask(const Wording& w, std::vector<desktop::DialogChoice> choices, int default_choice) {
  // Also for a start from a terminal, where a dialog may go unseen.
  std::fprintf(stderr, "%s\n%s\n", w.headline.c_str(), w.body.c_str());
  std::fflush(stderr);
  desktop::MessageDialog dialog;
  dialog.title = std::string(kProductName);
  dialog.headline = w.headline;
  dialog.body = w.body;
  dialog.choices = std::move(choices);
  dialog.default_choice = default_choice;
  // Closing the dialog without choosing counts as quitting, so no file is changed without an
  // explicit answer.
  dialog.closed_choice = kQuit;
  return desktop::run_message_dialog(dialog);
}

// _Exit runs no destructors or exit handlers and need not flush stdio, so open streams are flushed
// first.
[[noreturn]] void quit() {
  std::fflush(nullptr);
  std::_Exit(kDataFolderExitCode);
}

// For faults the user must mend outside the program: the only answer is to quit, so the result is
// ignored.
[[noreturn]] void refuse(FolderFault fault, const fs::path& app_data, std::string_view cause) {
  (void)ask(wording(fault, app_data, cause), {{kQuit, "退出"}}, kQuit);
  quit();
}

// Moves the database and its journal files aside under one new name.
base::Result<fs::path> keep_aside(const fs::path& database) {
  // The name is chosen once and reused for the journal files, so that the set stays together and
  // SQLite can still pair them.
  const fs::path aside = damaged_database_name(database);
  std::error_code ec;
  // The database goes first: if this rename fails, its journals are still beside it under the old
  // name.
  fs::rename(database, aside, ec);
  if (ec) return base::fail("无法改名保留损坏的数据库：" + ec.message());
  // A journal left beside a new file of the old name would be read into it.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path from = database.string() + suffix;
    // Most of these files are normally absent. symlink_status looks at the entry itself, so a
    // dangling link is moved as well.
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, aside.string() + suffix, ec);
    if (ec) return base::fail("无法改名保留损坏的数据库：" + ec.message());
  }
  return aside;
}

}  // namespace

// The error's own text is tried first, since it describes the failure that happened; the probes
// describe the disk only as it is now. "database or disk is full" is settled at once, while
// "unable to open database file" names no reason and goes on to the probes.
FolderFault classify_folder_fault(const fs::path& app_data, const fs::path& database,
                                  std::string_view cause) {
  if (contains(cause, "disk is full") || contains(cause, "No space left")) return FolderFault::full;
  if (contains(cause, "readonly") || contains(cause, "Read-only file system") ||
      contains(cause, "Permission denied"))
    return FolderFault::unwritable;
  // The folder itself may be what could not be created, so its nearest existing ancestor is
  // probed.
  const fs::path folder = existing_folder(app_data);
  struct statvfs volume {};
  if (::statvfs(folder.c_str(), &volume) == 0) {
    if (volume.f_flag & ST_RDONLY) return FolderFault::unwritable;
    // Counts the space open to ordinary users, in 64 bits so the product does not overflow a
    // narrower type. With 4096-byte blocks, 255 free ones are 1,044,480 bytes and count as full;
    // 256 are exactly the limit and do not.
    if (static_cast<unsigned long long>(volume.f_bavail) * volume.f_frsize < kFullBelow)
      return FolderFault::full;
  }
  // The folder must be writable even when the database exists, because SQLite creates its journal
  // files beside it.
  if (::access(folder.c_str(), W_OK) != 0) return FolderFault::unwritable;
  std::error_code ec;
  if (fs::exists(database, ec) && ::access(database.c_str(), R_OK | W_OK) != 0)
    return FolderFault::unwritable;
  // Comes last, so that a file which merely cannot be read or written is not taken for a damaged
  // one and offered for replacement.
  if (store::check_database_file(database).state == store::DatabaseState::damaged)
    return FolderFault::damaged;
  return FolderFault::other;
}

// Returns a name that was free when checked; nothing is created or reserved.
fs::path damaged_database_name(const fs::path& database) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const std::string base = database.string() + ".damaged-" + model::backup_stamp(local);
  fs::path candidate = base;
  std::error_code ec;
  // The plain stamped name is tried first, then "-2", "-3" and so on. Dangling links count as
  // taken, because a rename would replace them.
  for (int n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n)
    candidate = base + "-" + std::to_string(n);
  return candidate;
}

void prepare_data_folder_or_exit(const fs::path& app_data) {
  // Without a path there is nothing to probe, so the general fault is given directly.
  if (app_data.empty()) refuse(FolderFault::other, "（未知）", "无法确定应用数据目录");
  if (auto st = os::make_private_folder(app_data); !st) {
    const std::string cause = st.error().message;
    refuse(classify_folder_fault(app_data, app_data / "plumacast.db", cause), app_data, cause);
  }
}

// Returns only with an open store; every other way out ends the process.
store::Store open_database_or_exit(const fs::path& app_data, const fs::path& data_dir) {
  const fs::path database = app_data / "plumacast.db";
  std::error_code ec;
  // Noted before the migration, which may itself create the file; afterwards a new file could not
  // be told from one that was already there.
  const bool existed = fs::exists(fs::symlink_status(database, ec));
  auto opened = store::migrate_database(database, data_dir.string());
  if (opened) return std::move(*opened);
  const std::string cause = opened.error().message;
  // A first start that could not write the new file leaves none behind.
  if (!existed && fs::file_size(database, ec) == 0 && !ec) fs::remove(database, ec);
  const FolderFault fault = classify_folder_fault(app_data, database, cause);
  // From here on the database is known to be damaged. Nothing is renamed until the user has chosen
  // one of the two replacing answers.
  if (fault != FolderFault::damaged) refuse(fault, app_data, cause);

  const auto backup = newest_automatic_backup(app_data);
  std::vector<desktop::DialogChoice> choices{{kKeepAside, "保留旧库并新建"}};
  // Offered only when a backup was found, which is what allows `*backup` to be used after this
  // answer.
  if (backup) choices.push_back({kRestore, "从最新备份恢复"});
  choices.push_back({kQuit, "退出"});
  Wording w = wording(fault, app_data, cause);
  if (backup) w.body += "\n最新的自动备份：" + shown(backup->filename());
  // Quit is the preselected answer, so pressing Enter by habit replaces nothing.
  const int answer = ask(w, std::move(choices), kQuit);
  if (answer != kKeepAside && answer != kRestore) quit();

  auto aside = keep_aside(database);
  if (!aside) refuse(FolderFault::other, app_data, aside.error().message);
  // The old name is free now, so this creates a new database. A failure is classified afresh, as
  // its cause may differ from the first one.
  auto fresh = store::migrate_database(database, data_dir.string());
  if (!fresh) {
    const std::string again = fresh.error().message;
    refuse(classify_folder_fault(app_data, database, again), app_data, again);
  }
  // Collects what happened for the event log of the new database, so the user can find the renamed
  // file later.
  std::string note = "数据库已损坏，原文件已改名保留为 " + shown(aside->filename());
  if (answer == kRestore) {
    auto restored = restore_automatic_backup(*fresh, *backup);
    if (restored) {
      note += "；已从 " + shown(backup->filename()) + " 恢复 " + std::to_string(*restored) +
              " 个主播和设置";
    } else {
      // A failed restore does not undo the replacement; the user may go on with the new database
      // or quit.
      note += "；从备份恢复失败：" + restored.error().message;
      const Wording failed{"从备份恢复失败",
                           "备份：" + shown(*backup) + "\n原因：" + restored.error().message +
                               "\n\n损坏的数据库已改名保留为 " + shown(aside->filename()) +
                               "。可以用新的空数据库继续启动，之后在设置中导入其他备份。"};
      // Quitting here skips the log entry below, but the dialog has already named the file kept
      // aside.
      if (ask(failed, {{kGoOn, "继续启动"}, {kQuit, "退出"}}, kGoOn) != kGoOn) quit();
    }
  }
  (void)store::append_event_log(*fresh, "warning", "database_replaced", "", "", note, shown(cause));
  return std::move(*fresh);
}

}  // namespace plumacast::app::shell
