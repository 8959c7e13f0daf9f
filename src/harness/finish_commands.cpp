// Sub-command "finish": the finishing pipeline over one stored recording,
// with the settings and ffmpeg the program would use; prints the outcome.

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"
#include "plumacast/store/store.hpp"

namespace harness {
namespace {

namespace fs = std::filesystem;

// Runs the finishing pipeline on one recording already in a data folder's database and prints the
// outcome as one line of JSON. run_finish builds a core around FinishApp, which supplies the
// folder, then reads the settings and the row before it looks up ffmpeg and starts the pipeline. A
// failure on the way there returns kFailed, but an outcome whose ok is false is still printed and
// returns kOk.
class FinishApp : public plumacast::core::AppHandle {
 public:
  explicit FinishApp(fs::path data) : data_(std::move(data)) {}
  void exit(int) override {}
  fs::path app_data_dir() const override { return data_; }

 private:
  fs::path data_;
};

int run_finish(const std::vector<std::string>& args) {
  // Reading three arguments unchecked relies on the 3, 3 limits in kFinishCommands.
  if (args[0] != "--data") return failed("expected --data DIR RECORDING_ID");
  const fs::path data = args[1];
  const std::string& id = args[2];
  auto opened =
      plumacast::store::migrate_database(data / "plumacast.db", (data / "recordings").string());
  if (!opened) return failed(opened.error().message);
  auto core =
      plumacast::core::new_core_state(std::make_shared<FinishApp>(data), std::move(*opened));
  plumacast::model::Settings settings;
  plumacast::model::Recording recording;
  {
    // Both values are copied out under one lock, which is released before finalize_recording gets
    // the same core.
    auto lock = core->store.lock();
    auto loaded = plumacast::store::load_settings(*lock);
    if (!loaded) return failed(loaded.error().message);
    settings = *loaded;
    auto row = plumacast::store::get_recording(*lock, id);
    if (!row) return failed(row.error().message);
    recording = *row;
  }
  auto ffmpeg = plumacast::core::ffmpeg_path(settings);
  if (!ffmpeg) return failed(ffmpeg.error().message);
  // A recording without parts is passed as a list of one, its file_path; with two parts, those two
  // are passed and file_path is not.
  const std::vector<std::string> entries =
      recording.parts.empty() ? std::vector<std::string>{recording.file_path} : recording.parts;
  // The last two flags come from an exact platform match: "tiktok" gives true, false and other
  // names than these two give false, false.
  auto out = plumacast::finish::finalize_recording(
      core, ffmpeg->string(), entries, id, settings.auto_repair, settings.mp4_compatibility,
      recording.platform == "tiktok", recording.platform == "douyin");
  nlohmann::ordered_json j;
  j["integrity_status"] = out.integrity_status;
  j["files"] = out.files;
  j["ok"] = out.ok;
  j["message"] = out.message;
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return kOk;
}

constexpr Command kFinishCommands[] = {
    {"finish", "--data DIR RECORDING_ID", "run the finishing pipeline over one recording",
     run_finish, 3, 3},
};

const bool finish_registered = add_commands(kFinishCommands);

}  // namespace
}  // namespace harness
