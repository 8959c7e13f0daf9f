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
#include "harness/windows.hpp"
#include "plumacast/app/app_state.hpp"
#include "plumacast/app/commands.hpp"
#include "plumacast/app/dispatcher.hpp"
#include "plumacast/app/long_lived.hpp"
#include "plumacast/app/transcode.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/login_windows/taobao/session.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/sites/wechat/watch_loop.hpp"
#include "plumacast/store/store.hpp"

namespace harness {

namespace {

class BackendApp : public plumacast::core::AppHandle, public plumacast::app::TranscodeDialogs {
 public:
  BackendApp(std::filesystem::path data, std::optional<std::string> save_answer,
             std::optional<std::string> dialog_answer, std::optional<std::string> open_answer,
             bool windows)
      : data_(std::move(data)),
        save_answer_(std::move(save_answer)),
        dialog_answer_(std::move(dialog_answer)),
        open_answer_(std::move(open_answer)),
        windows_(windows) {}
  // With --windows the live checks and lookups get real hidden windows.
  plumacast::base::Result<plumacast::resolve::HiddenWindowRef> open_hidden_window(
      const plumacast::resolve::HiddenWindowSpec& spec) const override {
    if (!windows_) return plumacast::core::AppHandle::open_hidden_window(spec);
    return open_desktop_window(spec);
  }
  bool hidden_window_open(std::string_view label) const override {
    return windows_ && desktop_window_open(label);
  }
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
  plumacast::base::Result<std::optional<std::string>> save_file_dialog(
      const SaveDialog& dialog) override {
    if (!save_answer_) return plumacast::core::AppHandle::save_file_dialog(dialog);
    if (*save_answer_ == "cancel") return std::optional<std::string>();
    return save_answer_;
  }
  // The open dialog answers what --open-answer said: a path, or "cancel".
  plumacast::base::Result<std::optional<std::string>> open_file_dialog(
      const SaveDialog& dialog) override {
    if (!open_answer_) return plumacast::core::AppHandle::open_file_dialog(dialog);
    if (*open_answer_ == "cancel") return std::optional<std::string>();
    return open_answer_;
  }
  // The folder pickers and the transcode file dialog answer what
  // --dialog-answer said: one path, or "cancel".
  plumacast::base::Result<std::optional<std::string>> choose_folder(
      std::optional<std::string> current) override {
    if (!dialog_answer_) return plumacast::core::AppHandle::choose_folder(std::move(current));
    return answer();
  }
  plumacast::base::Result<std::vector<std::string>> open_files_dialog(
      const std::string&, const std::string&, const std::vector<std::string>&) override {
    auto one = answer();
    if (!one) return plumacast::base::fail(one.error());
    if (!*one) return std::vector<std::string>();
    return std::vector<std::string>{**one};
  }
  plumacast::base::Result<std::optional<std::string>> pick_folder_dialog(
      const std::string&) override {
    return answer();
  }

 private:
  plumacast::base::Result<std::optional<std::string>> answer() const {
    if (!dialog_answer_) return plumacast::base::fail("当前运行环境没有界面窗口。");
    if (*dialog_answer_ == "cancel") return std::optional<std::string>();
    return dialog_answer_;
  }

  std::filesystem::path data_;
  std::optional<std::string> save_answer_;
  std::optional<std::string> dialog_answer_;
  std::optional<std::string> open_answer_;
  bool windows_;
  std::mutex mutex_;
  std::condition_variable exited_;
  int exit_code_ = -1;
};

bool transcodes_done(plumacast::core::CoreState& core) {
  std::lock_guard lock(core.transcode_jobs.mutex);
  for (const auto& job : core.transcode_jobs.value)
    if (!plumacast::model::transcode_settled(job.status)) return false;
  return true;
}

// What the input started in the background (the recovery, queued
// conversions) ends before the process does, within 30 minutes; then the
// program's safe shutdown stops the recordings still running and waits
// for their finishing.
void wait_for_background_work(const std::shared_ptr<plumacast::core::CoreState>& core,
                              BackendApp& app) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  while (std::chrono::steady_clock::now() < until) {
    if (!core->startup_recovery_running.load() && transcodes_done(*core)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  plumacast::core::begin_safe_shutdown(core);
  (void)app.wait_for_exit();
}

constexpr std::string_view kCommandsUsage =
    "--data DIR [--save-answer PATH|cancel] [--dialog-answer PATH|cancel] [--open-answer "
    "PATH|cancel] "
    "[--long-lived|--tasks] "
    "[--desktop] [--helpers DIR] [--connect-to HOST:PORT:ADDR:PORT]… [--ca-file PEM] "
    "[--windows [--trust-cert PEM] [--trust-host HOST]…]";

// The desktop layer's own lines: `windows` lists the open login windows as
// one JSON array; `eval LABEL SCRIPT` answers the script's JSON value in
// that window. False when the line is neither.
bool run_desktop_line(std::string_view line) {
  if (line == "windows") {
    plumacast::base::json::Value list = plumacast::base::json::Value::array();
    for (const auto& w : plumacast::desktop::login_window_list()) {
      list.push_back(plumacast::base::json::Value{{"label", w.label},
                                                  {"uri", w.uri},
                                                  {"visible", w.visible},
                                                  {"width", w.width},
                                                  {"height", w.height}});
    }
    std::cout << list.dump() << std::endl;
    return true;
  }
  if (!line.starts_with("eval ")) return false;
  const std::string_view rest = line.substr(5);
  const auto space = rest.find(' ');
  const std::string label(rest.substr(0, space));
  const std::string_view script = space == std::string_view::npos ? "" : rest.substr(space + 1);
  auto window = plumacast::logins::find(label);
  plumacast::base::Result<plumacast::base::json::Value> value =
      window ? window->evaluate_json(script)
             : plumacast::base::Result<plumacast::base::json::Value>(
                   plumacast::base::fail("no window " + label));
  // A window opened by the line before may still be starting its page
  // process on a busy machine: its first answer can come after the
  // evaluation's own wait, so the script is asked again for up to 20 s.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (window && !value && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    value = window->evaluate_json(script);
  }
  std::cout << (value ? "{\"ok\":" + value->dump()
                      : "{\"err\":" + plumacast::base::json::to_string(value.error().message))
            << "}" << std::endl;
  return true;
}

// The options of `commands`.
struct BackendOptions {
  std::filesystem::path data;
  std::optional<std::filesystem::path> helpers;
  std::optional<std::string> save_answer;
  std::optional<std::string> dialog_answer;
  std::optional<std::string> open_answer;
  bool long_lived = false;
  bool tasks = false;
  bool desktop_layer = false;
#ifdef PLUMACAST_TEST_HOOKS
  plumacast::resolve::net::test_hooks::Transport transport;
#endif
  WindowOptions windows;
};

// None once the error is printed.
std::optional<BackendOptions> parse_backend_options(const std::vector<std::string>& args) {
  BackendOptions options;
  std::optional<std::filesystem::path> data;
  auto refuse = [](std::string_view message) {
    failed(message);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (read_window_option(args, i, options.windows)) continue;
    if (args[i] == "--desktop") {
      options.desktop_layer = true;
      options.windows.enabled = true;
      continue;
    }
    if (args[i] == "--long-lived" || args[i] == "--tasks") {
      (args[i] == "--tasks" ? options.tasks : options.long_lived) = true;
      continue;
    }
    if (i + 1 >= args.size()) return refuse(fmt::format("{} needs a value", args[i]));
    const std::string& value = args[++i];
    if (args[i - 1] == "--data") {
      data = value;
    } else if (args[i - 1] == "--save-answer") {
      options.save_answer = value;
    } else if (args[i - 1] == "--dialog-answer") {
      options.dialog_answer = value;
    } else if (args[i - 1] == "--open-answer") {
      options.open_answer = value;
    } else if (args[i - 1] == "--helpers") {
      options.helpers = value;
#ifdef PLUMACAST_TEST_HOOKS
    } else if (args[i - 1] == "--connect-to") {
      options.transport.connect_to.push_back(value);
    } else if (args[i - 1] == "--ca-file") {
      options.transport.ca_file = value;
#endif
    } else {
      return refuse(fmt::format("unknown option {}", args[i - 1]));
    }
  }
  if (!data) return refuse("expected --data DIR");
  options.data = *data;
  return options;
}

// The data folder's recordings/ and its database; none once the error is
// printed.
std::optional<plumacast::store::Store> open_backend_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "recordings", ec);
  if (ec) {
    failed(fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));
    return std::nullopt;
  }
  auto opened = plumacast::store::migrate_database(data_dir / "plumacast.db",
                                                   (data_dir / "recordings").string());
  if (!opened) {
    failed(opened.error().message);
    return std::nullopt;
  }
  return std::move(*opened);
}

// As the program starts them: the recovery first, the monitors after.
void start_backend_tasks(const std::shared_ptr<plumacast::core::CoreState>& core,
                         const BackendOptions& options) {
  if (options.tasks) {
    // As the desktop program runs: the finishing pipeline, the platform
    // checks and the long-lived tasks (monitor loop, disk guard, ...).
    plumacast::finish::install_finalizer(*core);
    plumacast::sites::install_site_checks(core);
    plumacast::login_windows::taobao::install_session_checks(core);
    plumacast::app::spawn_long_lived_tasks(core);
  } else {
    // The platform checks and a watch room's round are in every program
    // that has their modules; without them a check would answer the text of
    // a build that lacks the platform.
    plumacast::sites::install_site_checks(core);
    plumacast::sites::wechat::install_watch_poll(*core);
    if (options.long_lived) plumacast::app::spawn_long_lived_tasks(core);
  }
}

void print_backend_error(std::string_view text) {
  std::cout << "{\"err\":" << plumacast::base::json::to_string(std::string(text)) << "}"
            << std::endl;
}

// One JSON command line: {"window":…,"cmd":…,"args":{…}}; its reply, or the
// error, is printed as one line.
void dispatch_backend_line(plumacast::app::Dispatcher<plumacast::app::AppState>& dispatcher,
                           const std::string& line) {
  auto parsed = plumacast::base::json::parse(line, plumacast::base::json::Repeats::last_wins);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") ||
      !(*parsed)["cmd"].is_string()) {
    print_backend_error(parsed ? "expected {\"window\":…,\"cmd\":…,\"args\":{…}}"
                               : parsed.error().message);
    return;
  }
  plumacast::app::Invocation inv;
  inv.name = (*parsed)["cmd"].get<std::string>();
  inv.window = parsed->contains("window") && (*parsed)["window"].is_string()
                   ? (*parsed)["window"].get<std::string>()
                   : "main";
  if (parsed->contains("args")) inv.args = (*parsed)["args"];
  inv.reply = [](plumacast::app::Reply r) {
    std::cout << (r.ok ? "{\"ok\":" : "{\"err\":") << r.json << "}" << std::endl;
  };
  const std::string name = inv.name;
  if (!dispatcher.dispatch_command(std::move(inv)))
    print_backend_error(plumacast::app::not_found_text(name));
}

// The lines of standard input, then the end of the input as the options
// say; the code the process ends with.
int read_backend_lines(plumacast::app::Dispatcher<plumacast::app::AppState>& dispatcher,
                       const BackendOptions& options,
                       const std::shared_ptr<plumacast::core::CoreState>& core, BackendApp& app) {
  for (std::string line; std::getline(std::cin, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (options.desktop_layer && run_desktop_line(line)) continue;
    dispatch_backend_line(dispatcher, line);
  }
  if (options.tasks) {
    // The end of input is the user quitting: the safe shutdown decides when
    // and with which code the program ends.
    plumacast::core::begin_safe_shutdown(core);
    return app.wait_for_exit();
  }
  if (options.long_lived) wait_for_background_work(core, app);
  return kOk;
}

int run_commands(const std::vector<std::string>& args) {
  auto options = parse_backend_options(args);
  if (!options) return kFailed;
#ifdef PLUMACAST_TEST_HOOKS
  plumacast::resolve::net::test_hooks::set_transport(std::move(options->transport));
#endif
  if (options->helpers) plumacast::os::set_lookup_base(*options->helpers);
  // The real desktop layer without UI windows: the login windows are built
  // with the toolkit, whose loop then owns this thread.
  if (options->desktop_layer) {
    if (auto st = plumacast::desktop::init_toolkit(); !st) return failed(st.error().message);
    plumacast::logins::set_host(plumacast::desktop::login_window_host());
  }
  const std::filesystem::path data_dir = options->data;
  auto opened = open_backend_store(data_dir);
  if (!opened) return kFailed;
  auto app = std::make_shared<BackendApp>(data_dir, options->save_answer, options->dialog_answer,
                                          options->open_answer, options->windows.enabled);
  auto state = std::make_shared<plumacast::app::AppState>();
  state->core = plumacast::core::new_core_state(app, std::move(*opened));
  // Tasks run at once, so every reply is printed before the next line is read.
  plumacast::app::Dispatcher<plumacast::app::AppState> dispatcher(
      plumacast::app::build_commands(plumacast::app::command_specs(), app),
      [](std::function<void()> task) { task(); }, plumacast::app::log_command_failure);
  dispatcher.managed().manage(state);
  start_backend_tasks(state->core, *options);

  // The lines are read on a worker when windows are asked for, so GTK's
  // loop can turn on this thread.
  const int code = run_with_windows(options->windows, [&] {
    return read_backend_lines(dispatcher, *options, state->core, *app);
  });
  if (options->desktop_layer) plumacast::logins::set_host(nullptr);
  // As the program ends: no task of the core outlives this function.
  plumacast::core::end_background_tasks(std::chrono::seconds(60), code);
  return code;
}

constexpr Command kBackendCommands[] = {
    {"commands", kCommandsUsage,
     "build the real core and dispatcher over DIR (plumacast.db, recordings/) and run one JSON "
     "command per stdin line: {\"window\":\"main\",\"cmd\":\"get_snapshot\",\"args\":{}}; "
     "--long-lived also starts the recovery and monitors as the program does and, at the end of "
     "the input, waits for the recovery and the queued conversions; --tasks starts them with the "
     "finishing pipeline and the platform checks and at the end of input runs the safe shutdown "
     "and exits with its code; --desktop runs the real desktop layer (login windows, no UI "
     "windows; needs a display) and adds the lines `windows` and `eval LABEL SCRIPT`; helpers "
     "are looked up under "
     "--helpers, and --connect-to/--ca-file send the named hosts to a loopback TLS server "
     "trusted through PEM (test builds); --windows gives the checks hidden WebKitGTK windows "
     "(a display is needed) that accept --trust-cert for each --trust-host",
     run_commands, 2, 64},
};

const bool backend_registered = add_commands(kBackendCommands);

}  // namespace

}  // namespace harness
