#pragma once
// The transcode queue of the page: admission of files into the in-memory job
// list, the commands that feed it (a recording, a list of paths, the file and
// folder dialogs) and the one that opens a finished job's output.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/transcode_worker.hpp"

namespace plumacast::app {

// The dialogs of the transcode page, which the desktop's application handle
// offers beside its other dialogs. Both block the calling task until the user
// answers; a cancelled dialog is an empty list or no value.
class TranscodeDialogs {
 public:
  virtual ~TranscodeDialogs() = default;
  // Several existing files, filtered by extension (ASCII case ignored).
  virtual base::Result<std::vector<std::string>> open_files_dialog(
      const std::string& title, const std::string& filter_name,
      const std::vector<std::string>& extensions) = 0;
  virtual base::Result<std::optional<std::string>> pick_folder_dialog(const std::string& title) = 0;
};

// Starts the worker of a new job; admission calls it once per job, in
// creation order, after the job list is released.
using TranscodeStarter = std::function<void(finish::TranscodeWork)>;

base::Result<std::vector<std::string>> enqueue_transcodes(
    const std::shared_ptr<core::CoreState>& core, const std::vector<std::string>& paths,
    const std::string& mode, bool delete_source, const TranscodeStarter& start = {});

base::Result<std::string> transcode_recording(const std::shared_ptr<core::CoreState>& core,
                                              const std::string& recording_id,
                                              const std::string& mode,
                                              const TranscodeStarter& start = {});

base::Status open_transcode(core::CoreState& core, const std::string& job_id);

base::Result<std::vector<std::string>> choose_transcode_files(core::AppHandle& app);

// The video files at most 8 levels below `folder`, links not followed, at
// most 500, sorted by their bytes.
std::vector<std::string> scan_video_files(const std::filesystem::path& folder);
base::Result<std::vector<std::string>> scan_transcode_directory(core::AppHandle& app);

}  // namespace plumacast::app
