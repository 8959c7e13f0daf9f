// The backend driven from a shell: the real core and dispatcher over a data
// folder, one JSON command per input line, one JSON reply per output line.
// Test-only: it reads standard input and listens on nothing.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "harness/commands.hpp"
#include "plumacast/app/app_state.hpp"
#include "plumacast/app/commands.hpp"
#include "plumacast/app/dispatcher.hpp"
#include "plumacast/app/long_lived.hpp"
#include "plumacast/app/transcode.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/logins/windows/taobao_session.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::harness {

namespace {

class HeadlessApp : public core::AppHandle, public core::TranscodeDialogs {
 public:
  HeadlessApp(std::filesystem::path data, std::optional<std::string> save_answer,
              std::optional<std::string> dialog_answer)
      : data_(std::move(data)),
        save_answer_(std::move(save_answer)),
        dialog_answer_(std::move(dialog_answer)) {}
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
  // The folder pickers and the transcode file dialog answer what
  // --dialog-answer said: one path, or "cancel".
  Result<std::optional<std::string>> choose_folder(std::optional<std::string> current) override {
    if (!dialog_answer_) return AppHandle::choose_folder(std::move(current));
    return answer();
  }
  Result<std::vector<std::string>> open_files_dialog(const std::string&, const std::string&,
                                                     const std::vector<std::string>&) override {
    auto one = answer();
    if (!one) return fail(one.error());
    if (!*one) return std::vector<std::string>();
    return std::vector<std::string>{**one};
  }
  Result<std::optional<std::string>> pick_folder_dialog(const std::string&) override {
    return answer();
  }

 private:
  Result<std::optional<std::string>> answer() const {
    if (!dialog_answer_) return fail("当前运行环境没有界面窗口。");
    if (*dialog_answer_ == "cancel") return std::optional<std::string>();
    return dialog_answer_;
  }

  std::filesystem::path data_;
  std::optional<std::string> save_answer_;
  std::optional<std::string> dialog_answer_;
  std::mutex mutex_;
  std::condition_variable exited_;
  int exit_code_ = -1;
};

bool transcodes_done(core::CoreState& core) {
  std::lock_guard lock(core.transcode_jobs.mutex);
  for (const auto& job : core.transcode_jobs.value)
    if (job.status != "完成" && job.status != "失败") return false;
  return true;
}

// What the input started in the background (the recovery, queued
// conversions) ends before the process does, within 30 minutes.
void wait_for_background_work(core::CoreState& core) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  while (std::chrono::steady_clock::now() < until) {
    if (!core.startup_recovery_running.load() && transcodes_done(core)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  core.exiting = true;
}

constexpr std::string_view kUsage =
    "--data DIR [--save-answer PATH|cancel] [--dialog-answer PATH|cancel] [--long-lived|--tasks] "
    "[--helpers DIR] [--connect-to HOST:PORT:ADDR:PORT]… [--ca-file PEM]";

int run_commands(const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> data, helpers;
  std::optional<std::string> save_answer;
  std::optional<std::string> dialog_answer;
  bool long_lived = false;
  bool tasks = false;
#ifdef PLUMACAST_TEST_HOOKS
  net::test_hooks::Transport transport;
#endif
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--long-lived" || args[i] == "--tasks") {
      (args[i] == "--tasks" ? tasks : long_lived) = true;
      continue;
    }
    if (i + 1 >= args.size()) return failed(fmt::format("{} needs a value", args[i]));
    const std::string& value = args[++i];
    if (args[i - 1] == "--data") {
      data = value;
    } else if (args[i - 1] == "--save-answer") {
      save_answer = value;
    } else if (args[i - 1] == "--dialog-answer") {
      dialog_answer = value;
    } else if (args[i - 1] == "--helpers") {
      helpers = value;
#ifdef PLUMACAST_TEST_HOOKS
    } else if (args[i - 1] == "--connect-to") {
      transport.connect_to.push_back(value);
    } else if (args[i - 1] == "--ca-file") {
      transport.ca_file = value;
#endif
    } else {
      return failed(fmt::format("unknown option {}", args[i - 1]));
    }
  }
  if (!data) return failed("expected --data DIR");
#ifdef PLUMACAST_TEST_HOOKS
  net::test_hooks::set_transport(std::move(transport));
#endif
  if (helpers) sidecar::set_lookup_base(*helpers);
  const std::filesystem::path data_dir = *data;
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "recordings", ec);
  if (ec) return failed(fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));
  auto opened =
      store::migrate_database(data_dir / "plumacast.db", (data_dir / "recordings").string());
  if (!opened) return failed(opened.error().message);
  auto app = std::make_shared<HeadlessApp>(data_dir, save_answer, dialog_answer);
  auto state = std::make_shared<lib::AppState>();
  state->core = core::new_core_state(app, std::move(*opened));
  // Tasks run at once, so every reply is printed before the next line is read.
  lib::Dispatcher<lib::AppState> dispatcher(
      lib::build_commands(lib::command_specs(), app), [](std::function<void()> task) { task(); },
      lib::log_command_failure);
  dispatcher.managed().manage(state);
  // As the program starts them: the recovery first, the monitors after.
  if (tasks) {
    // As the desktop program runs: the finishing pipeline, the platform
    // checks and the long-lived tasks (monitor loop, disk guard, ...).
    core::install_finalizer(*state->core);
    sites::install_site_checks(state->core);
    taobao_login::install_session_checks(state->core);
    lib::spawn_long_lived_tasks(state->core);
  } else if (long_lived) {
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
  if (tasks) {
    // The end of input is the user quitting: the safe shutdown decides when
    // and with which code the program ends.
    core::begin_safe_shutdown(state->core);
    return app->wait_for_exit();
  }
  if (long_lived) wait_for_background_work(*state->core);
  return kOk;
}

constexpr Command kCommands[] = {
    {"commands", kUsage,
     "build the real core and dispatcher over DIR (plumacast.db, recordings/) and run one JSON "
     "command per stdin line: {\"window\":\"main\",\"cmd\":\"get_snapshot\",\"args\":{}}; "
     "--long-lived also starts the recovery and monitors as the program does and, at the end of "
     "the input, waits for the recovery and the queued conversions; --tasks starts them with the "
     "finishing pipeline and the platform checks and at the end of input runs the safe shutdown "
     "and exits with its code; helpers are looked up under "
     "--helpers, and --connect-to/--ca-file send the named hosts to a loopback TLS server "
     "trusted through PEM (test builds)",
     run_commands, 2, 64},
};

const bool registered = add_commands(kCommands);

}  // namespace

}  // namespace plumacast::harness
