#include "plumacast/desktop/toast.hpp"

#include <libnotify/notify.h>

namespace plumacast::desktop {

bool init_toasts(const std::string& app_name) {
  return notify_is_initted() || notify_init(app_name.c_str());
}

base::Status show_toast(const std::string& title, const std::string& body) {
  if (!notify_is_initted()) return base::fail("系统通知尚未初始化");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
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
