#pragma once
// What the desktop session offers the program besides windows: file dialogs, the file manager and
// the system's default handlers, and the session's request to end the program.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

// ---- dialogs (GtkFileChooserNative) ----------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct DialogOptions {
  std::string title;
  // Empty or not an existing folder: the user's Documents folder (home
  // when there is none).
  std::string start_folder;
  // The UI window the dialog belongs to (kept above it, modal to it).
  std::string parent_window = "main";
  std::string default_name;  // save dialogs
  std::vector<FileFilter> filters;
};

// Any thread but the main one; waits as long as the user takes (the stop of
// the program ends the wait). None when cancelled.
base::Result<std::optional<std::string>> save_file_dialog(const DialogOptions& options);
base::Result<std::optional<std::string>> open_file_dialog(const DialogOptions& options);
base::Result<std::vector<std::string>> open_files_dialog(const DialogOptions& options);
base::Result<std::optional<std::string>> pick_folder_dialog(const DialogOptions& options);

// ---- the file manager and default handlers (any thread) --------------------

// The three below fail with the cause alone, in Chinese ("系统没有可用的
// 文件管理器"); the caller says what could not be opened.
enum class Opened { file, folder, web_page };
enum class LaunchFailure { missing, no_handler, not_started };
std::string launch_failure_cause(Opened what, LaunchFailure failure);

// Shows the item selected in the file manager
// (org.freedesktop.FileManager1.ShowItems), else opens its folder.
base::Status reveal_in_file_manager(const std::filesystem::path& path);
// Opens a file or folder with the system's default program.
base::Status open_with_default_handler(const std::filesystem::path& path);
// Opens an https address in the default browser; any other is refused.
base::Status open_uri(const std::string& uri);

// ---- the session's exit request --------------------------------------------

// SIGTERM, SIGINT and SIGHUP (the session ending) call `handler` on the main
// thread instead of ending the process.
void on_exit_request(std::function<void()> handler);

}  // namespace plumacast::desktop
