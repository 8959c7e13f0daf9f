// "media repair|compat --data DIR FILE…": the repair or compatibility step of
// the finishing pipeline on files from a shell, with DIR's database taking
// the events and row changes. The run's state is printed as JSON.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "harness/commands.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/ffmpeg.hpp"
#include "plumacast/finish/compat_copy.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/finish/repair.hpp"
#include "plumacast/store/app_state.hpp"

namespace harness {

// media_commands.cpp
std::string ffmpeg_program();

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Runs one step of the finishing pipeline on files named in a shell and prints what the step left
// in its FinishRun. run_media_step opens the database, settles which ffmpeg to use and builds a
// context that the step works with. Repair checks and handles the files one at a time, while the
// compatibility step gets them as one list. Both fill the same run, which run_json turns into the
// reply.
class FinishStepApp : public plumacast::core::AppHandle {
 public:
  explicit FinishStepApp(fs::path data) : data_(std::move(data)) {}
  void exit(int) override {}
  fs::path app_data_dir() const override { return data_; }

 private:
  fs::path data_;
};

ordered_json run_json(const plumacast::finish::FinishRun& run) {
  return ordered_json{{"files", run.files},
                      {"notes", run.notes},
                      {"compat_notes", run.compat_notes},
                      {"repaired", run.repaired},
                      {"compat_failed", run.compat_failed},
                      {"timeline_doubt", run.timeline_doubt}};
}

}  // namespace

// Called by the "media" command for its repair and compat forms.
int run_media_step(const std::vector<std::string>& args) {
  const std::string& what = args[0];
  // Four is the step, --data, DIR and at least one file; the size is tested first so that args[1]
  // exists.
  if (args.size() < 4 || args[1] != "--data") return failed("expected --data DIR FILE…");
  const fs::path data = fs::absolute(args[2]);
  auto opened =
      plumacast::store::migrate_database(data / "plumacast.db", (data / "recordings").string());
  if (!opened) return failed(opened.error().message);
  auto core =
      plumacast::core::new_core_state(std::make_shared<FinishStepApp>(data), std::move(*opened));
  // No recovery is started here, so the flag is cleared by hand.
  core->startup_recovery_running = false;
  // The lambda limits the lock to the load and hands out the result, error included.
  plumacast::base::Result<plumacast::model::Settings> settings = [&] {
    auto lock = core->store.lock();
    return plumacast::store::load_settings(*lock);
  }();
  if (!settings) return failed(settings.error().message);
  // A database whose settings name no ffmpeg runs the shell's one, as the
  // other media commands do.
  std::string ffmpeg = ffmpeg_program();
  // A configured ffmpeg that cannot be resolved ends the command; it does not fall back to the
  // shell's one.
  if (!settings->ffmpeg_path.empty()) {
    auto configured = plumacast::core::ffmpeg_path(*settings);
    if (!configured) return failed(configured.error().message);
    ffmpeg = configured->string();
  }

  // Declared before ctx, so it is destroyed after it.
  plumacast::os::BlockingPool pool("harness-finish", 2);
  plumacast::finish::FinishContext ctx{
      .core = *core, .ffmpeg = ffmpeg, .recording_id = "harness", .pool = pool};
  plumacast::finish::FinishRun run;
  ordered_json out{{"step", what}};
  if (what == "repair") {
    ordered_json checks = ordered_json::array();
    for (auto it = args.begin() + 3; it != args.end(); ++it) {
      const fs::path file = fs::absolute(*it);
      // A file that passes joins run.files as it is, with a null integrity in the report. One that
      // fails goes to the repair step along with the error found.
      auto checked = plumacast::finish::check_integrity(ctx.ffmpeg, file);
      if (checked) {
        run.files.push_back(file.string());
        checks.push_back({{"file", file.string()}, {"integrity", nullptr}});
        continue;
      }
      // Noted before the repair, so the report keeps the verdict on the file as it was given.
      checks.push_back({{"file", file.string()}, {"integrity", checked.error().message}});
      plumacast::finish::repair_recording_part(ctx, run, file, checked.error());
    }
    out["checks"] = std::move(checks);
  } else {
    // The first three arguments are skipped, and the whole list is filled before the single call
    // below.
    for (auto it = args.begin() + 3; it != args.end(); ++it)
      run.files.push_back(fs::absolute(*it).string());
    plumacast::finish::make_compat_copies(ctx, run);
  }
  out["run"] = run_json(run);
  fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  // Reaching this point counts as done, even if a check failed; the caller has to read the JSON
  // for that.
  return kOk;
}

}  // namespace harness
