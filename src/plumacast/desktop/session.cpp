/*
 * Asks the desktop for things outside the program's own windows and turns each answer into a
 * Result or Status. File dialogs cross threads: run_dialog posts the chooser to the main thread,
 * dialog_response fulfils a promise there, and the calling thread waits on the future. The launch
 * calls run on the caller's own thread and reduce GLib errors to one of three causes. Exit signals
 * come back through the main loop to one replaceable handler.
 */
#include "plumacast/desktop/session.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/desktop/windows.hpp"
#include "plumacast/os/future.hpp"

namespace plumacast::desktop {

// ---- dialogs ------------------------------------------------------------------

namespace {

enum class DialogKind { save, open, open_many, folder };

using DialogAnswer = std::vector<std::string>;  // empty: cancelled

// Carries the promise through the signal's untyped data pointer; allocated in run_dialog and freed
// by dialog_response.
struct DialogRun {
  os::Promise<DialogAnswer> promise;
};

// Takes back ownership of the run and drops the dialog's reference, so it must run once per
// dialog. Any response other than accept leaves the answer empty, which callers read as cancelled.
void dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      // A location without a local path gives null and is skipped, so an accepted dialog can still
      // answer with an empty list.
      if (char* p = g_file_get_path(G_FILE(f->data))) {
        answer.emplace_back(p);
        g_free(p);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  run->promise.set_value(std::move(answer));
  g_object_unref(dialog);
}

// The chooser's own default is the process's working folder, which means
// nothing to the user.
std::string start_folder_of(const DialogOptions& options) {
  // The error_code overload makes an unreadable folder count as not a directory instead of
  // throwing.
  std::error_code ec;
  if (!options.start_folder.empty() && std::filesystem::is_directory(options.start_folder, ec))
    return options.start_folder;
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents && std::filesystem::is_directory(documents, ec)) return documents;
  return g_get_home_dir();
}

// Must not be called on the main thread: the wait at the end would block the very loop that has to
// show the dialog and deliver its response.
base::Result<DialogAnswer> run_dialog(DialogKind kind, const DialogOptions& options) {
  auto [promise, future] = os::one_shot<DialogAnswer>();
  // Kind and options are copied into the job, since it runs on another thread and may outlive this
  // call when the wait is given up.
  bool queued = post([kind, options, p = std::move(promise)]() mutable {
    GtkFileChooserAction action = kind == DialogKind::save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : kind == DialogKind::folder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWindow* parent = nullptr;
    GtkWidget* parent_widget = nullptr;
    // window_ref returns a new reference, or null when the window is gone. It is released below,
    // once the dialog has been created with its parent.
    if (auto view = window_view(options.parent_window)) parent_widget = view->impl().window_ref();
    if (parent_widget && GTK_IS_WINDOW(parent_widget)) parent = GTK_WINDOW(parent_widget);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), parent, action, kind == DialogKind::save ? "保存" : "选择", "取消");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
    if (parent_widget) g_object_unref(parent_widget);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (kind == DialogKind::save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.default_name.empty())
        gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    }
    if (kind == DialogKind::open_many) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, start_folder_of(options).c_str());
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // GTK matches these patterns by case, so each letter becomes a two-letter class: "mp4"
        // gives "*.[mM][pP]4". The digit has no other case and is added as it is.
        std::string pattern = "*.";
        for (char c : ext) {
          char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
          if (lower == upper) {
            pattern.push_back(c);
          } else {
            pattern += std::string("[") + lower + upper + "]";
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // From here the response handler owns the promise; the waiting thread keeps only the future.
    auto* run = new DialogRun{std::move(p)};
    g_signal_connect(dialog, "response", G_CALLBACK(dialog_response), run);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  if (!queued) return base::fail(kLoopGone);
  // A person answers a dialog; the wait ends with the answer or the loop.
  for (;;) {
    // The one-second limit is a polling step, not a limit on the user. A time-out only leads to
    // the check below, which notices a loop that stopped with the dialog still open; any other
    // error means no answer can come.
    auto answer = future.get_for(std::chrono::seconds(1));
    if (answer) return *answer;
    if (answer.error() != os::FutureError::timed_out) return base::fail(kLoopGone);
    if (!loop_running()) return base::fail(kLoopGone);
  }
}

}  // namespace

base::Result<std::optional<std::string>> save_file_dialog(const DialogOptions& options) {
  auto r = run_dialog(DialogKind::save, options);
  if (!r) return base::fail(r.error());
  // An empty list means cancelled and becomes a success without a value, so callers can tell it
  // from a failure.
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->front());
}

base::Result<std::optional<std::string>> open_file_dialog(const DialogOptions& options) {
  auto r = run_dialog(DialogKind::open, options);
  if (!r) return base::fail(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->front());
}

// Needs no optional: an empty vector already says cancelled.
base::Result<std::vector<std::string>> open_files_dialog(const DialogOptions& options) {
  return run_dialog(DialogKind::open_many, options);
}

base::Result<std::optional<std::string>> pick_folder_dialog(const DialogOptions& options) {
  auto r = run_dialog(DialogKind::folder, options);
  if (!r) return base::fail(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->front());
}

// ---- file manager and handlers ----------------------------------------------------

std::string launch_failure_cause(Opened what, LaunchFailure failure) {
  if (failure == LaunchFailure::missing)
    return what == Opened::folder ? "文件夹不存在" : "文件不存在";
  if (failure == LaunchFailure::no_handler) {
    switch (what) {
      case Opened::folder:
        return "系统没有可用的文件管理器";
      case Opened::web_page:
        return "系统没有可用的浏览器";
      case Opened::file:
        return "系统没有可以打开此类文件的程序";
    }
  }
  return what == Opened::folder     ? "系统未能启动文件管理器"
         : what == Opened::web_page ? "系统未能启动浏览器"
                                    : "系统未能启动打开此文件的程序";
}

namespace {

std::string file_uri(const std::filesystem::path& path) {
  // Made absolute first because g_filename_to_uri refuses relative paths. When it fails it returns
  // null, and the result is an empty string.
  char* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// GLib's sentences are English and name no remedy: the failure becomes the
// cause in the user's words, by what was to be opened.
base::Status launch_uri(const std::string& uri, Opened what) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // G_IO_ERROR_NOT_FOUND fits both tests, and missing is looked at first below. For a file or
  // folder it therefore reads as a missing item; for a web page, which cannot be missing locally,
  // it reads as no handler.
  const bool no_handler =
      error && error->domain == G_IO_ERROR &&
      (error->code == G_IO_ERROR_NOT_SUPPORTED || error->code == G_IO_ERROR_NOT_FOUND);
  const bool missing = error && error->domain == G_IO_ERROR &&
                       error->code == G_IO_ERROR_NOT_FOUND && what != Opened::web_page;
  // Both flags have to be worked out before this, as they read the error's fields.
  if (error) g_error_free(error);
  return base::fail(launch_failure_cause(what, missing      ? LaunchFailure::missing
                                               : no_handler ? LaunchFailure::no_handler
                                                            : LaunchFailure::not_started));
}

}  // namespace

// Tries the file manager's D-Bus service first and falls back to opening a folder when there is no
// session bus or the call fails. The call is synchronous and can hold the calling thread for up to
// 5000 ms.
base::Status reveal_in_file_manager(const std::filesystem::path& path) {
  std::string uri = file_uri(path);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    // Building the call's parameters with g_variant_new consumes the builder, so it needs no
    // clearing of its own.
    g_variant_builder_add(&items, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // Set by either the bus connection or the call, never both, because a failed connection skips
  // the call. The failure is dropped since the fallback gives its own answer.
  if (error) g_error_free(error);
  std::error_code ec;
  // A folder is opened itself; for anything else its parent is opened, without the item selected.
  auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
  return launch_uri(file_uri(folder), Opened::folder);
}

base::Status open_with_default_handler(const std::filesystem::path& path) {
  std::error_code ec;
  return launch_uri(file_uri(path),
                    std::filesystem::is_directory(path, ec) ? Opened::folder : Opened::file);
}

base::Status open_uri(const std::string& uri) {
  // The default handler of any other scheme could be a program or a local
  // file; only a web address goes to the browser.
  if (!uri.starts_with("https://") || uri.size() == 8) return base::fail("只能打开 https 地址");
  return launch_uri(uri, Opened::web_page);
}

// ---- exit request ---------------------------------------------------------------------

namespace {
// Null until the first on_exit_request, then kept for the life of the process because the signal
// sources go on reading it.
std::function<void()>* g_exit_handler = nullptr;

// Dispatched by GLib from the main loop and not inside the signal handler itself, so the handler
// may allocate, lock and call GTK. Continuing keeps the source, and a second signal calls the
// handler again.
gboolean exit_signal(gpointer) {
  if (g_exit_handler && *g_exit_handler) (*g_exit_handler)();
  return G_SOURCE_CONTINUE;
}
}  // namespace

// The first call installs the three sources and later calls only swap the handler, so a signal
// never runs it twice. Nothing locks the handler: call this on the main thread, where exit_signal
// reads it.
void on_exit_request(std::function<void()> handler) {
  if (!g_exit_handler) {
    g_exit_handler = new std::function<void()>(std::move(handler));
    g_unix_signal_add(SIGTERM, exit_signal, nullptr);
    g_unix_signal_add(SIGINT, exit_signal, nullptr);
    g_unix_signal_add(SIGHUP, exit_signal, nullptr);
  } else {
    *g_exit_handler = std::move(handler);
  }
}

}  // namespace plumacast::desktop
