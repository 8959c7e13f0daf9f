// The backend driven from a shell: the real core and dispatcher over a data
// folder, one JSON command per input line, one JSON reply per output line.
// Test-only: it reads standard input and listens on nothing.

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "harness/commands.hpp"
#include "plumacast/app/app_state.hpp"
#include "plumacast/app/commands.hpp"
#include "plumacast/app/dispatcher.hpp"
#include "plumacast/app/long_lived.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::harness {

namespace {

class HeadlessApp : public core::AppHandle {
 public:
  HeadlessApp(std::filesystem::path data, std::optional<std::string> save_answer)
      : data_(std::move(data)), save_answer_(std::move(save_answer)) {}
  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      exit_code_ = code;
    }
    exited_.notify_all();
  }
  // The code of the safe shutdown once it let the program go.
  int wait_for_exit() {
    std::unique_lock lock(mutex_);
    exited_.wait(lock, [this] { return exit_code_ != -1; });
    return exit_code_;
  }
  std::filesystem::path app_data_dir() const override { return data_; }
  // The save dialog answers what --save-answer said: a path, or "cancel".
  Result<std::optional<std::string>> save_file_dialog(const SaveDialog& dialog) override {
    if (!save_answer_) return AppHandle::save_file_dialog(dialog);
    if (*save_answer_ == "cancel") return std::optional<std::string>();
    return save_answer_;
  }

 private:
  std::filesystem::path data_;
  std::optional<std::string> save_answer_;
  std::mutex mutex_;
  std::condition_variable exited_;
  int exit_code_ = -1;
};

int run_commands(const std::vector<std::string>& args) {
  if (args[0] != "--data") return failed("expected --data DIR");
  const std::filesystem::path data = args[1];
  std::optional<std::string> save_answer;
  bool tasks = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--tasks") {
      tasks = true;
    } else if (args[i] == "--save-answer" && i + 1 < args.size()) {
      save_answer = args[++i];
    } else {
      return failed("expected --data DIR [--save-answer PATH|cancel] [--tasks]");
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(data / "recordings", ec);
  if (ec) return failed(fmt::format("cannot create {}: {}", data.string(), ec.message()));
  auto opened = store::migrate_database(data / "plumacast.db", (data / "recordings").string());
  if (!opened) return failed(opened.error().message);
  auto app = std::make_shared<HeadlessApp>(data, save_answer);
  auto state = std::make_shared<lib::AppState>();
  state->core = core::new_core_state(app, std::move(*opened));
  // Tasks run at once, so every reply is printed before the next line is read.
  lib::Dispatcher<lib::AppState> dispatcher(
      lib::build_commands(lib::command_specs(), app), [](std::function<void()> task) { task(); },
      lib::log_command_failure);
  dispatcher.managed().manage(state);
  if (tasks) {
    // As the desktop program runs: the finishing pipeline, the platform
    // checks and the long-lived tasks (monitor loop, disk guard, ...).
    core::install_finalizer(*state->core);
    sites::install_site_checks();
    lib::spawn_long_lived_tasks(state->core);
  }

  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto print_err = [](std::string_view text) {
      std::cout << "{\"err\":" << json::to_string(std::string(text)) << "}" << std::endl;
    };
    auto parsed = json::parse(line, json::Repeats::last_wins);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") ||
        !(*parsed)["cmd"].is_string()) {
      print_err(parsed ? "expected {\"window\":…,\"cmd\":…,\"args\":{…}}" : parsed.error().message);
      continue;
    }
    lib::Invocation inv;
    inv.name = (*parsed)["cmd"].get<std::string>();
    inv.window = parsed->contains("window") && (*parsed)["window"].is_string()
                     ? (*parsed)["window"].get<std::string>()
                     : "main";
    if (parsed->contains("args")) inv.args = (*parsed)["args"];
    inv.reply = [](lib::Reply r) {
      std::cout << (r.ok ? "{\"ok\":" : "{\"err\":") << r.json << "}" << std::endl;
    };
    const std::string name = inv.name;
    if (!dispatcher.dispatch_command(std::move(inv))) print_err(lib::not_found_text(name));
  }
  if (!tasks) return kOk;
  // The end of input is the user quitting: the safe shutdown decides when
  // and with which code the program ends.
  core::begin_safe_shutdown(state->core);
  return app->wait_for_exit();
}

constexpr Command kCommands[] = {
    {"commands", "--data DIR [--save-answer PATH|cancel] [--tasks]",
     "build the real core and dispatcher over DIR (plumacast.db, recordings/) and run one JSON "
     "command per stdin line: {\"window\":\"main\",\"cmd\":\"get_snapshot\",\"args\":{}}; "
     "--tasks also starts the long-lived tasks (monitor loop, disk guard, ...) and at the end of "
     "input runs the safe shutdown and exits with its code",
     run_commands, 2, 5},
};

const bool registered = add_commands(kCommands);

}  // namespace

}  // namespace plumacast::harness
