#pragma once
// Saving the transcript of a completed job as TXT or SRT. The file is
// written beside the target and moved over it in one step, so a file
// already there is either wholly replaced or left as it was.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::review {

// The export_review command: asks for the target in a save dialog (no
// value when the user cancels), then exports. One export at a time.
base::Result<std::optional<std::string>> export_review(core::CoreState& core,
                                                       std::string_view job_id,
                                                       std::string_view format);

// Writes the job's transcript to `target` (SRT when `srt`, else TXT).
base::Status export_transcript(core::CoreState& core, std::string_view job_id,
                               const std::filesystem::path& target, bool srt);

// rename(2) of the written file over the target, then fsync of the folder;
// "导出文件替换失败，原文件保留" on failure.
base::Status replace_file(const std::filesystem::path& temporary,
                          const std::filesystem::path& target);

}  // namespace plumacast::review
