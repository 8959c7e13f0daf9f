#pragma once
// Loading a backup file: refused while anything records, checked and
// cleaned before anything is written, the current state saved first into
// the data folder's "backups", then merged into the database by source.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/backup.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::app {

inline constexpr std::uintmax_t kBackupSizeLimit = 10'485'760;

// The import of one chosen file. The file keeps neither `ffmpeg_path` nor
// `parser_manifest_url`: a file must not choose the program run for every
// recording or the source of helper updates.
base::Result<model::BackupImportResult> import_backup(core::CoreState& core,
                                                      const std::filesystem::path& file);

// The file read and checked as an import checks it: the settings it brings
// over `current` (whose ffmpeg_path and parser_manifest_url stay), its
// rooms cleaned, every folder checked (the recording folder made).
base::Result<model::BackupData> checked_backup(const std::filesystem::path& file,
                                               const model::Settings& current);

// The newest "before-import-…" file of the data folder's "backups".
std::optional<std::filesystem::path> newest_automatic_backup(const std::filesystem::path& app_data);

// Start-up with a new database in place of a damaged one: the checked
// backup merged into it. No backup of the (empty) state is made first, so
// the older files stay the newest. Answers the rooms restored.
base::Result<std::size_t> restore_automatic_backup(store::Store& db,
                                                   const std::filesystem::path& file);

// The page's command: the open dialog, then `import_backup`; none when the
// dialog was closed.
base::Result<std::optional<model::BackupImportResult>> import_backup_command(core::CoreState& core);

}  // namespace plumacast::app
