/*
 * Wraps the path, event, store and process handling around an ffmpeg step. Failures in the
 * bookkeeping, such as a row that was not renamed or a file that was not deleted, are dropped
 * here, so they cannot change a step's result.
 */
#include "plumacast/finish/step_support.hpp"

#include <system_error>

#include "plumacast/base/text.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::finish::finish_steps {

namespace fs = std::filesystem;

bool has_mp4_extension(const fs::path& path) {
  const std::string ext = path.extension().string();
  // The dot counts, so ".MP4" has size 4; the check also keeps the indexing below in range.
  if (ext.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = ext[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != ".mp4"[i]) return false;
  }
  return true;
}

std::string path_text(const fs::path& path) {
  // Replaced bytes cannot be turned back, so use the result for text and rows, not to open the
  // file.
  return base::text::lossy_utf8(path.string());
}

void log(const FinishContext& ctx, std::string_view level, std::string_view code,
         std::string_view message, std::string_view details) {
  store::log_event(ctx.core.store, level, code, "", "", message, details);
}

void rename_in_store(const FinishContext& ctx, const fs::path& from, const fs::path& to) {
  auto lock = ctx.core.store.lock();
  // The file on disk is what counts; a row that failed to follow is shown
  // by the caller's file list, which it writes as the recording's parts.
  (void)store::rename_recording_file(*lock, ctx.recording_id, path_text(from), path_text(to));
}

os::Command background_job(const FinishContext& ctx, const std::vector<std::string>& args) {
  os::Command command(ctx.ffmpeg);
  // Without a null input ffmpeg could read the program's own standard input as commands.
  command.args(args).stdin_mode(os::Stdio::null).below_normal_priority();
  return command;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace plumacast::finish::finish_steps
