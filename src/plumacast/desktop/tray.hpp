#pragma once
// The tray icon with its menu: a StatusNotifierItem of our own on the
// session bus, its menu served through libdbusmenu. A left click (the host's
// Activate) is told to the caller; the menu opens on the right click only.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::string icon;                // the icon file's bytes (PNG or SVG); required
  std::string icon_extension;      // "png" or "svg"
  std::filesystem::path icon_dir;  // where the icon file is written for the host
  std::vector<TrayItem> items;
  std::function<void(const std::string& id)> on_item;  // main thread
  std::function<void()> on_activate;                   // main thread
};

// Main thread. Fails when there is no icon or the icon cannot be written. A
// desktop without a session bus or without a tray host only warns: the item
// registers itself whenever a StatusNotifierWatcher appears.
base::Status build_tray(const TrayConfig& config);

// The item's well-known name on the session bus (empty before build_tray, or
// without a bus).
std::string tray_bus_name();

}  // namespace plumacast::desktop
