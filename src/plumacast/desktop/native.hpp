#pragma once
// The native side of desktop/webview.hpp, shared by the desktop sources only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "plumacast/desktop/webview.hpp"

namespace plumacast::desktop {

struct WebView::Impl {
  std::string label;
  GWeakRef view;    // WebKitWebView
  GWeakRef window;  // its toplevel (GtkWindow or GtkOffscreenWindow)
  bool owns_window = false;
  std::function<void(ProcessEvent)> process_handler;
  std::weak_ptr<WebView> self;  // set once the handle exists
  guint hang_repeat = 0;        // the source repeating `unresponsive`, 0: none
  // The page's alert/confirm/prompt dialogs open now: the page's script
  // waits on the user there, so its heartbeat does not count that time.
  int script_dialogs = 0;

  // A new reference, or nullptr when gone. Main thread.
  WebKitWebView* view_ref() { return WEBKIT_WEB_VIEW(g_weak_ref_get(&view)); }
  GtkWidget* window_ref() { return GTK_WIDGET(g_weak_ref_get(&window)); }
};

// A handle for a view made here; hooks the process-failure signals.
WebViewRef wrap_view(std::string label, WebKitWebView* view, GtkWidget* toplevel, bool owns);

// A data manager whose folders lie under `dir` (created 0700), or an
// ephemeral one when `dir` is empty.
WebKitWebsiteDataManager* new_data_manager(const std::filesystem::path& dir);

// The one data manager of a folder (not empty) for the life of the process:
// every window on a folder (login, probe and clean-up windows) shares one
// session, as two managers on one folder would not see each other's
// cookies. The session is held in memory only, filled from the folder's
// sealed cookie file (folder_cookies.hpp) when the manager is made. Owned
// here; callers take no reference. Main thread.
WebKitWebsiteDataManager* folder_data_manager(const std::filesystem::path& dir);
// Loads `uri` in `view` once the folder's saved cookies are in its session,
// so the first request carries them. Main thread.
void load_when_filled(const WebViewRef& view, const std::filesystem::path& dir,
                      const std::string& uri);
// Removes the folder's sealed cookies once its session has been cleared
// (a log-out), also a file that did not open this run.
void forget_sealed_cookies(const std::filesystem::path& dir);
// Writes the folder's cookies back sealed when `view` is destroyed.
void seal_folder_on_destroy(WebKitWebView* view, const std::filesystem::path& dir);
// Runs `source` at the start of every document of the frames given.
void add_start_script(WebKitUserContentManager* content, const std::string& source,
                      WebKitUserContentInjectedFrames frames);

}  // namespace plumacast::desktop
