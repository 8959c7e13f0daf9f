#include "plumacast/app/shell/shell.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <glib.h>

#include "plumacast/app/commands.hpp"
#include "plumacast/app/long_lived.hpp"
#include "plumacast/app/shell/config.hpp"
#include "plumacast/app/shell/panic.hpp"
#include "plumacast/app/shell/ui_guard.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/core/shutdown.hpp"
#include "plumacast/core/window_settings.hpp"
#include "plumacast/desktop/assets.hpp"
#include "plumacast/desktop/folder_cookies.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/single_instance.hpp"
#include "plumacast/desktop/toast.hpp"
#include "plumacast/desktop/tray.hpp"
#include "plumacast/desktop/webview_runtime.hpp"
#include "plumacast/desktop/windows.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/login_windows/taobao/session.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/os/blocking_pool.hpp"
#include "plumacast/os/diagnostics.hpp"
#include "plumacast/os/private_folder.hpp"
#include "plumacast/os/sealing_key.hpp"
#include "plumacast/os/text.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::app::shell {
namespace {

constexpr std::chrono::milliseconds kWindowCallWait{5000};
constexpr std::chrono::seconds kTaskEndWait{60};
// How long the end of the program waits for the web profiles' cookies.
constexpr std::chrono::seconds kCookieSealWait{5};
constexpr const char* kInitFailed = "failed to initialize Revuzoz Live Recorder";

Dispatcher<AppState>* g_dispatcher = nullptr;

std::shared_ptr<AppState> managed_state() {
  return g_dispatcher ? g_dispatcher->managed().get() : nullptr;
}

// Commands run on this pool, never on the main thread; a task command then
// gets a thread of its own from the core's task set.
os::BlockingPool& command_pool() {
  static os::BlockingPool pool("command", 16);
  return pool;
}

base::Status on_main(std::move_only_function<base::Status()> job) {
  return desktop::call_status(std::move(job), kWindowCallWait);
}

void invoke(desktop::BridgeCall call) {
  if (!g_dispatcher) {
    call.reply(false, base::json::to_string(not_found_text(call.name)));
    return;
  }
  (void)command_pool().submit([call = std::move(call)]() mutable {
    Invocation inv;
    inv.name = call.name;
    inv.args = std::move(call.args);
    inv.bytes_payload = call.bytes_payload;
    inv.window = call.window;
    auto reply = call.reply;
    inv.reply = [reply](Reply r) { reply(r.ok, std::move(r.json)); };
    std::string name = inv.name;
    if (!g_dispatcher->dispatch_command(std::move(inv)))
      reply(false, base::json::to_string(not_found_text(name)));
  });
}

[[noreturn]] void init_failed(const std::string& error,
                              std::source_location where = std::source_location::current()) {
  panic(std::string(kInitFailed) + ": " + error, where);
}

// Runs `make` on a thread with an 8 MiB stack and waits for it.
AppConfig make_config_on_big_stack() {
  struct Job {
    AppConfig config;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "app-config");
    try {
      j->config = application_config();
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    pthread_attr_destroy(&attr);
    panic("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::_Exit(kPanicExitCode);
  }
  return std::move(job.config);
}

// The application icon of the page's files: PNG or SVG. The PNG comes first:
// an SVG is drawn by librsvg, which then stays loaded in the program.
struct AppIcon {
  std::string bytes;
  std::string extension;
};
AppIcon app_icon() {
  for (const char* ext : {"png", "svg"}) {
    const desktop::EmbeddedAsset* asset = desktop::find_asset(std::string("icon.") + ext);
    if (!asset) continue;
    if (auto bytes = desktop::asset_bytes(*asset)) return {*bytes, ext};
  }
  return {};
}

// An argument as it may be echoed to a terminal: valid UTF-8, no control
// character (an escape sequence would act on the terminal), not endless.
std::string printable_argument(std::string_view arg) {
  std::string text = base::text::lossy_utf8(base::text::take_chars(arg, 200));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

}  // namespace

bool launched_by_autostart(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == kAutostartArg) return true;
  return false;
}

std::optional<CommandLineAnswer> command_line_answer(const std::vector<std::string>& args,
                                                     const std::filesystem::path& app_data) {
  const std::string version = fmt::format("{} ({}) {}\n", kPackageName, kEnglishName, kVersion);
  const std::string folder =
      app_data.empty() ? std::string("（无法确定 / unknown）") : app_data.string();
  for (const auto& a : args) {
    if (a == "--version" || a == "-V") return CommandLineAnswer{version, 0};
    if (a == kAutostartArg) continue;
    if (a != "--help" && a != "-h") {
      // A mistyped option must not start the program as if it had not been
      // given (or hand it on to the running copy).
      return CommandLineAnswer{
          fmt::format("{0}: 无法识别的参数 “{1}” / unrecognized argument '{1}'\n"
                      "用法：{0} [--autostart] [-h | --help] [-V | --version]\n"
                      "Usage: {0} [--autostart] [-h | --help] [-V | --version]\n",
                      kPackageName, printable_argument(a)),
          2};
    }
    return CommandLineAnswer{
        version +
            fmt::format(
                "\n"
                "用法：{0} [--autostart]\n"
                "Usage: {0} [--autostart]\n"
                "\n"
                "{1}：监测直播间，开播时自动录制并整理录像。\n"
                "{2}: watches live-stream rooms and records them while they are live.\n"
                "\n"
                "  --autostart    开机自动启动时使用：主窗口隐藏，程序在托盘中运行\n"
                "                 used by start at login: the main window stays hidden in the "
                "tray\n"
                "  -h, --help     显示本帮助并退出 / show this help and exit\n"
                "  -V, --version  显示版本并退出 / show the version and exit\n"
                "\n"
                "程序已在运行时，再次启动会打开它的主窗口。关闭主窗口后程序留在托盘中继续录制，\n"
                "从托盘菜单“退出”结束程序。\n"
                "A second launch shows the running program's window. Closing the window keeps it\n"
                "recording in the tray; quit from the tray menu (退出).\n"
                "\n"
                "数据文件夹 / Data folder: {3}\n"
                "  （数据库 plumacast.db、登录记录、自动备份、上次异常报告 last-panic.log）\n"
                "  (database plumacast.db, login records, automatic backups, last-panic.log)\n",
                kPackageName, kProductName, kEnglishName, folder),
        0};
  }
  return std::nullopt;
}

std::filesystem::path resolve_app_data_dir() {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return {};
  return std::filesystem::path(base) / std::string(kAppId);
}

namespace {

// The Videos folder's name becomes the default recording folder, which the
// settings keep as text: a name that is not UTF-8 could never be read back,
// so such a folder is passed over (and said so once the store is open).
bool videos_name_unusable(const char* videos) {
  return videos && *videos && !os::is_valid_utf8(videos);
}

}  // namespace

std::filesystem::path data_dir_for(const char* videos, const char* home,
                                   const std::filesystem::path& app_data) {
  std::filesystem::path base = app_data;
  if (videos && *videos) {
    if (!videos_name_unusable(videos)) base = videos;
  } else if (home && *home && os::is_valid_utf8(home)) {
    base = std::filesystem::path(home) / "Videos";
  }
  return base / std::string(kProductName);
}

std::filesystem::path resolve_data_dir(const std::filesystem::path& app_data) {
  return data_dir_for(g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS), g_get_home_dir(), app_data);
}

void report_previous_panic(core::CoreState& core, const std::filesystem::path& log_path) {
  std::ifstream in(log_path, std::ios::binary);
  if (!in) return;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return;
  std::string text = buffer.str();
  if (!os::is_valid_utf8(text)) return;
  std::string details = os::redact_text(text);
  {
    auto lock = core.store.lock();
    (void)store::append_event_log(*lock, "error", "previous_internal_panic", "", "",
                                  "检测到上次运行发生内部异常，请导出诊断信息交给客服", details);
  }
  std::error_code ec;
  std::filesystem::remove(log_path, ec);
}

// ---- the application handle -----------------------------------------------------

DesktopApp::DesktopApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

void DesktopApp::exit(int code) {
  desktop::quit_loop(code);
}

base::Status DesktopApp::show_main_window() {
  return on_main([] { return show_window("main"); });
}

base::Result<bool> DesktopApp::toggle_mini_window() {
  auto r = desktop::call([] { return toggle_mini(); }, kWindowCallWait);
  if (!r) return base::fail(desktop::kLoopGone);
  return *r;
}

base::Status DesktopApp::hide_mini_window() {
  return on_main([] { return hide_mini(); });
}

base::Status DesktopApp::reveal_in_file_manager(const std::filesystem::path& path) {
  return desktop::reveal_in_file_manager(path);
}

base::Status DesktopApp::open_with_default_handler(const std::filesystem::path& path) {
  return desktop::open_with_default_handler(path);
}

base::Result<std::optional<std::string>> DesktopApp::save_file_dialog(const SaveDialog& dialog) {
  desktop::DialogOptions options;
  options.title = dialog.title;
  options.default_name = dialog.default_name;
  options.start_folder = dialog.start_folder;
  if (!dialog.extensions.empty())
    options.filters.push_back({dialog.filter_name, dialog.extensions});
  return desktop::save_file_dialog(options);
}

base::Result<std::optional<std::string>> DesktopApp::open_file_dialog(const SaveDialog& dialog) {
  desktop::DialogOptions options;
  options.title = dialog.title;
  if (!dialog.extensions.empty())
    options.filters.push_back({dialog.filter_name, dialog.extensions});
  return desktop::open_file_dialog(options);
}

base::Status DesktopApp::open_uri(const std::string& uri) {
  return desktop::open_uri(uri);
}

base::Result<std::optional<std::string>> DesktopApp::choose_folder(
    std::optional<std::string> current) {
  desktop::DialogOptions options;
  options.title = "选择录制文件保存目录";
  if (current) options.start_folder = *current;
  return desktop::pick_folder_dialog(options);
}

base::Result<std::vector<std::string>> DesktopApp::open_files_dialog(
    const std::string& title, const std::string& filter_name,
    const std::vector<std::string>& extensions) {
  desktop::DialogOptions options;
  options.title = title;
  options.filters.push_back({filter_name, extensions});
  return desktop::open_files_dialog(options);
}

base::Result<std::optional<std::string>> DesktopApp::pick_folder_dialog(const std::string& title) {
  desktop::DialogOptions options;
  options.title = title;
  return desktop::pick_folder_dialog(options);
}

base::Status DesktopApp::show_toast(const std::string& title, const std::string& body) {
  return desktop::show_toast(title, body);
}

base::Result<resolve::HiddenWindowRef> DesktopApp::open_hidden_window(
    const resolve::HiddenWindowSpec& spec) const {
  return desktop::open_hidden_window(spec);
}

bool DesktopApp::hidden_window_open(std::string_view label) const {
  const auto labels = desktop::hidden_window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// ---- handlers ---------------------------------------------------------------------

base::Status show_window(std::string_view label) {
  if (!desktop::has_window(label)) return base::fail("找不到窗口：" + std::string(label));
  if (auto st = desktop::show_window(label); !st) return st;
  if (auto st = desktop::unminimize_window(label); !st) return st;
  return desktop::focus_window(label);
}

base::Result<bool> toggle_mini() {
  if (!desktop::has_window("mini")) return base::fail("找不到迷你录制窗口");
  auto visible = desktop::window_visible("mini");
  if (!visible) return base::fail(visible.error());
  if (*visible) {
    if (auto st = desktop::hide_window("mini"); !st) return base::fail(st.error());
    return false;
  }
  if (auto st = desktop::show_window("mini"); !st) return base::fail(st.error());
  if (auto st = desktop::focus_window("mini"); !st) return base::fail(st.error());
  return true;
}

base::Status hide_mini() {
  if (!desktop::has_window("mini")) return base::fail("找不到迷你录制窗口");
  return desktop::hide_window("mini");
}

void on_second_instance(const std::vector<std::string>& args) {
  if (launched_by_autostart(args)) return;
  (void)show_window("main");
}

void handle_tray_menu(const std::string& id) {
  auto state = managed_state();
  if (id == "stop-all") {
    if (!state) return;
    auto core = state->core;
    core::background_tasks().spawn("tray-stop-all",
                                   [core](std::stop_token) { core::tray_stop_all_task(core); });
  } else if (id == "show") {
    (void)show_window("main");
  } else if (id == "mini") {
    if (!desktop::has_window("mini")) return;
    auto visible = desktop::window_visible("mini");
    if (visible && *visible) {
      (void)desktop::hide_window("mini");
    } else {
      (void)desktop::show_window("mini");
      (void)desktop::focus_window("mini");
    }
  } else if (id == "quit") {
    if (state) {
      core::begin_safe_shutdown(state->core);
    } else {
      desktop::quit_loop(0);
    }
  }
}

void handle_tray_icon() {
  (void)show_window("main");
}

// The first hide of a run says where the window went and how the program
// ends: a window that just vanishes reads as a crash, or as a program that
// has stopped recording. A toast may wait on the session bus, so it goes
// out from a task of its own; a failed one is only logged.
void tell_where_the_window_went(const std::shared_ptr<core::CoreState>& core) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  core::background_tasks().spawn("close-notice", [core](std::stop_token) {
    if (!core->app) return;
    std::size_t recordings = 0;
    {
      std::lock_guard lock(core->active_recordings.mutex);
      recordings = core->active_recordings.value.size();
    }
    bool watching = false;
    {
      auto store = core->store.lock();
      if (auto rooms = store::list_rooms(*store))
        watching = std::any_of(rooms->begin(), rooms->end(),
                               [](const model::Room& r) { return r.auto_record; });
    }
    if (auto shown = core->app->show_toast(std::string(kCloseNoticeTitle),
                                           close_notice_body(recordings, watching));
        !shown)
      std::fprintf(stderr, "plumacast: close notice not shown: %s\n",
                   shown.error().message.c_str());
  });
}

bool handle_close_requested(const std::string& label) {
  if (label == "mini") {
    (void)desktop::hide_window("mini");
    return true;
  }
  if (label != "main") return false;
  auto state = managed_state();
  if (!state) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  auto core = state->core;
  if (core::minimize_to_tray_setting(*core)) {
    store::log_event(core->store, "info", "main_window_hidden", "", "",
                     "主窗口已关闭到托盘，程序仍在运行", "");
    (void)desktop::hide_window("main");
    tell_where_the_window_went(core);
  } else {
    store::log_event(core->store, "info", "app_close_requested", "", "",
                     "收到关闭主窗口请求，开始安全退出", "");
    core::begin_safe_shutdown(core);
  }
  return true;
}

void handle_exit_requested() {
  auto state = managed_state();
  if (!state || state->core->shutdown_finished.load()) {
    desktop::quit_loop(0);
    return;
  }
  store::log_event(state->core->store, "info", "app_exit_requested", "", "",
                   "收到系统退出请求，正在等待录像安全收尾", "");
  core::begin_safe_shutdown(state->core);
}

void handle_exit() {
  auto state = managed_state();
  if (!state) return;
  state->core->exiting.store(true);
  core::pause_all_watch_targets(*state->core);
  core::cancel_queued_reviews(*state->core);
}

// ---- start-up ------------------------------------------------------------------------

namespace {

// The answer to --version or --help, printed, as the exit code; none when
// the program is to run.
std::optional<int> print_command_line_answer(const std::vector<std::string>& args) {
  auto answer = command_line_answer(args, resolve_app_data_dir());
  if (!answer) return std::nullopt;
  FILE* out = answer->exit_code == 0 ? stdout : stderr;
  std::fwrite(answer->text.data(), 1, answer->text.size(), out);
  if (std::fflush(out) != 0 && answer->exit_code == 0) return 1;
  return answer->exit_code;
}

// The panic handlers, the program's names, then the display.
void open_the_display() {
  install_panic_handlers();
  g_set_prgname(std::string(kPackageName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (auto st = desktop::init_toolkit(); !st)
    panic("failed to build Revuzoz Live Recorder: " + st.error().message);
}

// One running copy: a later launch hands over its arguments and ends (the
// returned claim holds no guard then).
desktop::InstanceClaim claim_the_running_copy(const std::vector<std::string>& args) {
  auto claim =
      desktop::claim_single_instance(desktop::runtime_dir(std::string(kAppId)), args,
                                     [](std::vector<std::string> a) { on_second_instance(a); });
  if (!claim.guard && !claim.error.empty()) std::fprintf(stderr, "%s\n", claim.error.c_str());
  return claim;
}

// The handlers and the dispatcher; the page's commands and the system's
// exit requests reach the program from here on.
std::unique_ptr<Dispatcher<AppState>> install_shell_dispatcher(
    const std::shared_ptr<DesktopApp>& app) {
  auto dispatcher = std::make_unique<Dispatcher<AppState>>(
      build_commands(command_specs(), app),
      [](std::function<void()> job) {
        core::background_tasks().spawn("command",
                                       [job = std::move(job)](std::stop_token) { job(); });
      },
      log_command_failure);
  g_dispatcher = dispatcher.get();
  desktop::on_exit_request([] { handle_exit_requested(); });
  return dispatcher;
}

// Where the user last put the mini window, kept across runs.
constexpr std::string_view kMiniPlaceKey = "mini_window_place";
std::weak_ptr<core::CoreState> g_place_core;  // main thread

void remember_window_place(const std::string& label, int x, int y) {
  if (label != "mini") return;
  auto core = g_place_core.lock();
  if (!core) return;  // moved before the records are open: this run only
  const std::string text = base::json::to_string(base::json::Value{{"x", x}, {"y", y}});
  // The store lock may be held long; the loop never waits for it.
  core::background_tasks().spawn("window-place", [weak = g_place_core, text](std::stop_token) {
    if (auto c = weak.lock()) {
      auto db = c->store.lock();
      (void)store::set_app_state(*db, kMiniPlaceKey, text);
    }
  });
}

void restore_window_places(const std::shared_ptr<core::CoreState>& core) {
  g_place_core = core;
  std::optional<std::string> text;
  {
    auto db = core->store.lock();
    if (auto stored = store::get_app_state(*db, kMiniPlaceKey)) text = std::move(*stored);
  }
  if (!text) return;
  auto place = base::json::parse(*text, base::json::Repeats::last_wins);
  if (!place || !place->is_object()) return;
  const auto x = place->find("x"), y = place->find("y");
  if (x == place->end() || y == place->end() || !x->is_number_integer() || !y->is_number_integer())
    return;
  const auto fits = [](std::int64_t v) { return v > -100000 && v < 100000; };
  if (!fits(x->get<std::int64_t>()) || !fits(y->get<std::int64_t>())) return;
  (void)desktop::place_window("mini", static_cast<int>(x->get<std::int64_t>()),
                              static_cast<int>(y->get<std::int64_t>()));
}

void create_shell_windows(AppConfig& config, const std::filesystem::path& app_data, bool autostart,
                          const AppIcon& icon) {
  if (autostart)
    for (auto& w : config.windows)
      if (w.label == "main") w.visible = false;
  desktop::UiOptions ui;
  ui.data_dir = app_data / "webview" / "ui";
  ui.scheme = std::string(kPageScheme);
  ui.content_security_policy = config.content_security_policy;
  ui.on_invoke = invoke;
  ui.on_close_requested = handle_close_requested;
  ui.icon = icon.bytes;
  ui.dialog_title = std::string(kProductName);
  ui.on_window_moved = remember_window_place;
  if (auto st = desktop::create_ui_windows(config.windows, ui); !st)
    panic("failed to build Revuzoz Live Recorder: " + st.error().message);
}

void prepare_app_data_folder(const std::filesystem::path& app_data) {
  if (app_data.empty()) init_failed("无法确定应用数据目录");
  if (auto st = os::make_private_folder(app_data); !st) init_failed(st.error().message);
  // The web profiles' lasting cookies are sealed with the login records' key.
  os::set_sealing_key_folder(app_data);
  desktop::set_cookie_sealing({logins::load_cookie_jar, logins::save_cookie_jar});
}

store::Store open_shell_database(const std::filesystem::path& app_data,
                                 const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto opened = store::migrate_database(app_data / "plumacast.db", data_dir.string());
  if (!opened) init_failed(opened.error().message);
  // The default folder is made when the settings record there (a recording
  // makes its folder anyway when it starts), never beside a folder the user
  // chose, where it would stay empty. A default that cannot be stored is
  // still this start's default.
  auto settings = store::load_settings_storing_defaults(*opened);
  if (!settings) settings = store::load_settings(*opened);
  if (settings && std::filesystem::path(settings->record_dir) == data_dir) {
    std::filesystem::create_directories(data_dir, ec);
    if (ec) init_failed(ec.message() + "：" + data_dir.string());
  }
  return std::move(*opened);
}

// The application data folder, the panic log and the database, in this
// order: a failure after the folder is made leaves last-panic.log.
store::Store open_app_data(const std::filesystem::path& app_data,
                           const std::filesystem::path& panic_log) {
  // 9. The application data folder.
  prepare_app_data_folder(app_data);

  // 10. From here on every panic leaves last-panic.log.
  install_panic_hook(panic_log);

  // 11. The data folder: the default recording folder.
  const auto data_dir = resolve_data_dir(app_data);

  // 12. The database.
  return open_shell_database(app_data, data_dir);
}

void report_unusable_videos_name(core::CoreState& core) {
  if (const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
      videos_name_unusable(videos)) {
    auto lock = core.store.lock();
    (void)store::append_event_log(
        *lock, "warning", "default_record_dir_fallback", "", "",
        "系统视频文件夹的名称不是有效的 UTF-8 文字，默认录制目录改用应用数据目录",
        os::redact_text(os::lossy_utf8(videos)));
  }
}

// The core over the database, with its finishing steps, and what the
// previous run left to report.
std::shared_ptr<core::CoreState> start_shell_core(std::shared_ptr<DesktopApp> app,
                                                  store::Store database,
                                                  const std::filesystem::path& panic_log) {
  // 13. The core.
  std::shared_ptr<core::CoreState> core = core::new_core_state(std::move(app), std::move(database));
  finish::install_finalizer(*core);

  // 14. The previous run's crash report.
  report_previous_panic(*core, panic_log);
  report_unusable_videos_name(*core);
  return core;
}

void set_up_window_views(const std::shared_ptr<core::CoreState>& core) {
  for (const auto& label : desktop::window_labels()) {
    auto view = desktop::window_view(label);
    (void)desktop::disable_context_menu(view);
    (void)app::shell::install_ui_guard(view, core);
  }
  restore_window_places(core);
}

void build_shell_tray(const AppConfig& config, const AppIcon& icon) {
  desktop::TrayConfig tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = std::string(kProductName);
  tray.icon = icon.bytes;
  tray.icon_extension = icon.extension;
  if (tray.icon.empty()) panic("app icon");
  tray.icon_dir = desktop::runtime_dir(std::string(kAppId)) / "icons";
  tray.items = config.tray_items;
  tray.on_item = handle_tray_menu;
  tray.on_activate = handle_tray_icon;
  if (auto st = desktop::build_tray(tray); !st) init_failed(st.error().message);
}

void start_shell_tasks(const std::shared_ptr<core::CoreState>& core) {
  sites::install_site_checks(core);
  login_windows::taobao::install_session_checks(core);
  spawn_long_lived_tasks(core);
}

// The event loop, then the end of the windows and of every task.
int run_shell_loop_to_the_end() {
  int code = desktop::run_loop();
  desktop::seal_all_folder_cookies(kCookieSealWait);
  desktop::end_ui_processes();
  desktop::end_loop();
  handle_exit();
  // A room check or a notification may still be under way after the safe
  // shutdown let the loop go; none may outlive main.
  core::end_background_tasks(kTaskEndWait, code);
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto code = print_command_line_answer(args)) return *code;
  const bool autostart = launched_by_autostart(args);

  // 1. The shell: the display.
  open_the_display();

  // 2. The player's media are served by the transcript review's own
  //    loopback listener, which that feature starts; no scheme is needed here.

  // 3. One running copy.
  auto claim = claim_the_running_copy(args);
  if (!claim.guard) return 0;

  // 4. Start at login: the XDG autostart entry launches us with "--autostart"
  //    (the core's application handle keeps it, see core::sync_autostart).

  // 5. System notifications, shown with the program's icon and grouped
  //    under its desktop entry.
  const AppIcon icon = app_icon();
  desktop::init_toasts({.app_name = std::string(kProductName),
                        .desktop_entry = std::string(kAppId),
                        .icon_name = std::string(kAppId),
                        .icon = icon.bytes,
                        .icon_extension = icon.extension,
                        .icon_dir = desktop::runtime_dir(std::string(kAppId)) / "icons"});

  // 6. The handlers and the dispatcher.
  const std::filesystem::path app_data = resolve_app_data_dir();
  logins::set_host(desktop::login_window_host());
  auto app = std::make_shared<DesktopApp>(app_data);
  auto dispatcher = install_shell_dispatcher(app);

  // 7. The configuration, on its own thread with an 8 MiB stack.
  AppConfig config = make_config_on_big_stack();

  // 8. The windows.
  create_shell_windows(config, app_data, autostart, icon);

  // 9.-12. The application data folder, the panic log and the database.
  const auto panic_log = app_data / "last-panic.log";
  store::Store database = open_app_data(app_data, panic_log);

  // 13.-14. The core and the previous run's reports.
  std::shared_ptr<core::CoreState> core = start_shell_core(app, std::move(database), panic_log);

  // 15. The managed state.
  dispatcher->managed().manage(std::make_shared<AppState>(AppState{core}));

  // 16. Per-window set-up.
  set_up_window_views(core);

  // 17. Start at login as the settings say.
  (void)core::sync_autostart(*app, core::autostart_setting(*core));

  // 18. The tray.
  build_shell_tray(config, icon);

  // 19. An automatic launch keeps "main" hidden.
  if (autostart) (void)desktop::hide_window("main");

  // 20. The long-lived tasks, once every platform check is known.
  start_shell_tasks(core);

  // 21. The event loop.
  return run_shell_loop_to_the_end();
}

}  // namespace plumacast::app::shell
