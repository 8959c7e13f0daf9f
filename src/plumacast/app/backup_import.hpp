#pragma once
// Loading a backup file: refused while anything records, checked and
// cleaned before anything is written, the current state saved first into
// the data folder's "backups", then merged into the database by source.

#include <filesystem>
#include <optional>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/backup.hpp"

namespace plumacast::app {

inline constexpr std::uintmax_t kBackupSizeLimit = 10'485'760;

// The import of one chosen file. The file keeps neither `ffmpeg_path` nor
// `parser_manifest_url`: a file must not choose the program run for every
// recording or the source of helper updates.
base::Result<model::BackupImportResult> import_backup(core::CoreState& core,
                                                      const std::filesystem::path& file);

// The page's command: the open dialog, then `import_backup`; none when the
// dialog was closed.
base::Result<std::optional<model::BackupImportResult>> import_backup_command(core::CoreState& core);

}  // namespace plumacast::app
