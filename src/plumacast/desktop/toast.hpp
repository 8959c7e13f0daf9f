#pragma once
// System toasts through the desktop's notification service. A desktop
// without one makes every toast fail; callers log or ignore that.

#include <filesystem>
#include <string>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

// Who sends the toasts: the notification service shows the program's icon
// beside each and groups them under its desktop entry.
struct ToastSender {
  std::string app_name;
  std::string desktop_entry;  // the entry's id without ".desktop"
  // The icon's name in the icon theme; an installed program has it there.
  std::string icon_name;
  // The icon itself (its file name extension beside it), written into
  // `icon_dir` for a program the icon theme does not know (a build tree).
  std::string icon;
  std::string icon_extension;
  std::filesystem::path icon_dir;
};

// Once, at start-up (main thread, the display open).
bool init_toasts(const ToastSender& sender);
base::Status show_toast(const std::string& title, const std::string& body);

}  // namespace plumacast::desktop
