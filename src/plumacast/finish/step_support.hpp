#pragma once
// Small pieces the repair and compatibility steps share.

#include <filesystem>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/finish/finish_run.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::finish::finish_steps {

// The extension is exactly "mp4", ignoring ASCII case.
bool has_mp4_extension(const std::filesystem::path& path);

// A path as text, with invalid characters replaced.
std::string path_text(const std::filesystem::path& path);

// One event of the run: empty room id and name; a lost row is silent.
void log(const FinishContext& ctx, std::string_view level, std::string_view code,
         std::string_view message, std::string_view details);

// The part row (and the recording's path when it matched) names `to` now.
void rename_in_store(const FinishContext& ctx, const std::filesystem::path& from,
                     const std::filesystem::path& to);

// A long job of the steps: no input, below-normal priority, the run's stop.
os::Command background_job(const FinishContext& ctx, const std::vector<std::string>& args);

void remove_quietly(const std::filesystem::path& path);

}  // namespace plumacast::finish::finish_steps
