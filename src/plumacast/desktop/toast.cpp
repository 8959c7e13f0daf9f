/*
 * Shows desktop notifications through libnotify. init_toasts settles the icon once and keeps it
 * with the desktop entry id in one mutex-guarded record. show_toast copies both out, releases the
 * lock and then sends the toast with a blocking call. Until libnotify is initialised, a toast
 * comes back as an error instead of being sent.
 */
#include "plumacast/desktop/toast.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <system_error>

namespace plumacast::desktop {
namespace {

struct Look {
  std::mutex mutex;
  std::string desktop_entry;
  std::string icon;  // a theme name or an absolute file path
};

Look& look() {
  static Look l;
  return l;
}

// The theme's name where the theme has it, else the icon written to a file
// of our own; empty when neither is there.
std::string icon_for(const ToastSender& sender) {
  // The default theme belongs to a screen, so without one the theme is skipped and only the
  // written file can serve.
  GtkIconTheme* theme = gdk_screen_get_default() ? gtk_icon_theme_get_default() : nullptr;
  if (theme && !sender.icon_name.empty() &&
      gtk_icon_theme_has_icon(theme, sender.icon_name.c_str()))
    return sender.icon_name;
  if (sender.icon.empty() || sender.icon_dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(sender.icon_dir, ec);
  ::chmod(sender.icon_dir.c_str(), 0700);
  // An icon name "demo" with the extension "png" gives icon_dir/demo.png; an empty icon name puts
  // app_name in its place.
  const std::string base = sender.icon_name.empty() ? sender.app_name : sender.icon_name;
  const auto path = sender.icon_dir / (base + "." + sender.icon_extension);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(sender.icon.data(), static_cast<std::streamsize>(sender.icon.size()));
  // A folder that could not be created ends here too: the stream fails to open, the write fails,
  // and toasts go out without an icon.
  if (!out) return {};
  return path.string();
}

}  // namespace

bool init_toasts(const ToastSender& sender) {
  {
    std::lock_guard lock(look().mutex);
    look().desktop_entry = sender.desktop_entry;
    look().icon = icon_for(sender);
  }
  // A repeated call replaces the stored entry and icon but does not initialise libnotify again.
  return notify_is_initted() || notify_init(sender.app_name.c_str());
}

base::Status show_toast(const std::string& title, const std::string& body) {
  if (!notify_is_initted()) return base::fail("系统通知尚未初始化");
  std::string icon, entry;
  {
    std::lock_guard lock(look().mutex);
    icon = look().icon;
    entry = look().desktop_entry;
  }
  NotifyNotification* n =
      notify_notification_new(title.c_str(), body.c_str(), icon.empty() ? nullptr : icon.c_str());
  if (!entry.empty()) notify_notification_set_hint_string(n, "desktop-entry", entry.c_str());
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!ok) {
    // The bare reason: the caller says which channel failed.
    std::string text = error ? error->message : "系统通知服务没有响应";
    if (error) g_error_free(error);
    return base::fail(text);
  }
  return {};
}

}  // namespace plumacast::desktop
