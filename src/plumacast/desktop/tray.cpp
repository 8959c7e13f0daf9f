#include "plumacast/desktop/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <fstream>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"

namespace plumacast::desktop {
namespace {

struct TrayState {
  TrayConfig config;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};
TrayState* g_tray = nullptr;

void activated(GtkMenuItem*, gpointer data) {
  auto* id = static_cast<std::string*>(data);
  if (g_tray && g_tray->config.on_item) g_tray->config.on_item(*id);
}

}  // namespace

base::Status build_tray(const TrayConfig& config) {
  if (!on_main_thread()) return base::fail("托盘只能在界面线程创建");
  if (config.icon.empty()) return base::fail("app icon");
  std::error_code ec;
  std::filesystem::create_directories(config.icon_dir, ec);
  ::chmod(config.icon_dir.c_str(), 0700);
  const std::string icon_name = config.id;
  {
    std::ofstream out(config.icon_dir / (icon_name + "." + config.icon_extension),
                      std::ios::binary | std::ios::trunc);
    out.write(config.icon.data(), static_cast<std::streamsize>(config.icon.size()));
    if (!out) return base::fail("无法写入托盘图标：" + config.icon_dir.string());
  }
  g_tray = new TrayState{config, nullptr, nullptr};
  g_tray->menu = gtk_menu_new();
  for (const auto& item : g_tray->config.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(activated), new std::string(item.id),
        [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(g_tray->menu), entry);
  }
  gtk_widget_show_all(g_tray->menu);
  g_tray->indicator = app_indicator_new_with_path(config.id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  config.icon_dir.c_str());
  if (!g_tray->indicator) return base::fail("无法创建托盘图标");
  app_indicator_set_title(g_tray->indicator, config.tooltip.c_str());
  app_indicator_set_menu(g_tray->indicator, GTK_MENU(g_tray->menu));
  app_indicator_set_status(g_tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace plumacast::desktop
