#pragma once
// Command bodies that touch files and the program's own records: the
// environment check, the path guards and the file commands built on them,
// clearing the event log, the settings backup and the diagnostics export,
// and the report of a failed page render.

#include <filesystem>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/record_folders.hpp"  // ensure_inside_record_dirs, current_record_dir
#include "plumacast/model/results.hpp"

namespace plumacast::app {

using model::SelfCheckItem;

std::vector<SelfCheckItem> self_check(core::CoreState& core);

base::Status ensure_recording_settled(core::CoreState& core, const std::string& path);
base::Status reveal_path(core::CoreState& core, const std::string& path);
base::Status open_recording_file(core::CoreState& core, const std::string& path);
base::Status open_record_dir(core::CoreState& core);
base::Status clear_event_logs(core::CoreState& core);

// Both files can hold secrets (webhook address, proxy): they are written
// whole beside the target with mode 0600 and renamed over it.
base::Status write_backup(core::CoreState& core, const std::filesystem::path& path);
base::Status export_diagnostics(core::CoreState& core, const std::filesystem::path& path);

// At most one logged report per 30 s; never fails.
void report_ui_error(core::CoreState& core, const std::string& message);

// Writes `text` to a temporary file (0600) in the target's folder, flushes
// it and renames it over `path`.
base::Status write_private_file(const std::filesystem::path& path, std::string_view text);

// The commands of the page: default file names and the save dialog.
base::Result<std::optional<std::string>> export_diagnostics_command(core::CoreState& core);
base::Result<std::optional<std::string>> export_backup_command(core::CoreState& core);

}  // namespace plumacast::app
