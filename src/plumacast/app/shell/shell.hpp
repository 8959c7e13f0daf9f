#pragma once
// The desktop program: start-up, the handlers it installs on the desktop
// layer (second launch, tray, window close, exit request) and the
// application handle the core uses.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/app/app_state.hpp"
#include "plumacast/app/dispatcher.hpp"
#include "plumacast/app/transcode.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/desktop/session.hpp"

namespace plumacast::app::shell {

// True when an argument is exactly "--autostart".
bool launched_by_autostart(const std::vector<std::string>& args);

// What the command line answers before anything of the desktop starts: the
// help (--help / -h) or the version (--version / -V), whichever comes first,
// on standard output with exit code 0; a short usage on standard error with
// exit code 2 for an argument the program does not take, when it comes
// before them. Nothing for a command line the program runs with
// (none, or "--autostart").
struct CommandLineAnswer {
  std::string text;
  int exit_code = 0;
};
std::optional<CommandLineAnswer> command_line_answer(const std::vector<std::string>& args,
                                                     const std::filesystem::path& app_data);

// The whole start-up and the event loop; returns the exit code.
int run(int argc, char** argv);

// The application data folder: $XDG_DATA_HOME/com.plumacast.desktop.
std::filesystem::path resolve_app_data_dir();
// The Videos folder joined with 泰萨直播录屏, else the same name in `app_data`.
std::filesystem::path resolve_data_dir(const std::filesystem::path& app_data);
// The same from the Videos folder the user-dirs file names (null or empty:
// none) and the home folder: by the XDG rule $HOME/Videos when the file names
// none; `app_data` only when that name is not UTF-8 or there is no home.
std::filesystem::path data_dir_for(const char* videos, const char* home,
                                   const std::filesystem::path& app_data);

// Logs last-panic.log (redacted) as "previous_internal_panic" and deletes
// it; nothing when it is missing or not text.
void report_previous_panic(core::CoreState& core, const std::filesystem::path& log_path);

class DesktopApp final : public core::AppHandle, public app::TranscodeDialogs {
 public:
  explicit DesktopApp(std::filesystem::path data_dir);

  void exit(int code) override;
  std::filesystem::path app_data_dir() const override { return data_dir_; }
  base::Status show_main_window() override;
  base::Result<bool> toggle_mini_window() override;
  base::Status hide_mini_window() override;
  base::Status reveal_in_file_manager(const std::filesystem::path& path) override;
  base::Status open_with_default_handler(const std::filesystem::path& path) override;
  base::Result<std::optional<std::string>> save_file_dialog(const SaveDialog& dialog) override;
  base::Result<std::optional<std::string>> open_file_dialog(const SaveDialog& dialog) override;
  base::Status open_uri(const std::string& uri) override;
  base::Result<std::optional<std::string>> choose_folder(
      std::optional<std::string> current) override;
  base::Result<std::vector<std::string>> open_files_dialog(
      const std::string& title, const std::string& filter_name,
      const std::vector<std::string>& extensions) override;
  base::Result<std::optional<std::string>> pick_folder_dialog(const std::string& title) override;
  base::Status show_toast(const std::string& title, const std::string& body) override;
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override;
  bool hidden_window_open(std::string_view label) const override;

 private:
  std::filesystem::path data_dir_;
};

// Handlers (main thread).
base::Status show_window(std::string_view label);
base::Result<bool> toggle_mini();
base::Status hide_mini();
void on_second_instance(const std::vector<std::string>& args);
void handle_tray_menu(const std::string& id);
// A left click on the tray icon: "main" comes back, an error is ignored.
void handle_tray_icon();
// True when the close is prevented.
bool handle_close_requested(const std::string& label);
void handle_exit_requested();
void handle_exit();

}  // namespace plumacast::app::shell
