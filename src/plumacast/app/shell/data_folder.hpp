#pragma once
// The application data folder and its database at start-up. A folder the
// program cannot use, a full disk or a damaged database used to end the
// program with one English line on stderr: now a dialog says which folder,
// why, and what to do. A damaged database can be kept aside (renamed,
// never deleted) for a new one, which the newest automatic backup may fill.

#include <filesystem>
#include <string>
#include <string_view>

#include "plumacast/store/store.hpp"

namespace plumacast::app::shell {

// The exit code when the program cannot start with the data folder.
inline constexpr int kDataFolderExitCode = 1;

enum class FolderFault { unwritable, full, damaged, other };

// Why the folder or its database failed with `cause`: read-only volume or
// no write right, no space left, a file SQLite reads as damaged, else other.
FolderFault classify_folder_fault(const std::filesystem::path& app_data,
                                  const std::filesystem::path& database, std::string_view cause);

// The name a damaged database is kept under, beside it:
// plumacast.db.damaged-<local time>[-N].
std::filesystem::path damaged_database_name(const std::filesystem::path& database);

// Makes the folder (owner only); on failure the dialog, then the exit.
void prepare_data_folder_or_exit(const std::filesystem::path& app_data);

// Opens and brings the database up to date; on failure the dialog and,
// as answered, a new database (the old one kept aside, the newest automatic
// backup restored into it) or the exit.
store::Store open_database_or_exit(const std::filesystem::path& app_data,
                                   const std::filesystem::path& data_dir);

}  // namespace plumacast::app::shell
