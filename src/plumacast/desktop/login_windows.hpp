#pragma once
// The official login windows and their offscreen clean-up windows, built
// with WebKitGTK: a GTK toplevel holding one web view on the data manager
// of its folder (one manager per folder, its session in memory and its
// lasting cookies sealed in the folder, see folder_cookies.hpp), an exact proxy (or explicitly
// none), a navigation filter on every navigation, no new windows, no context menu and no command
// bridge.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plumacast/desktop/webview.hpp"
#include "plumacast/resolve/login_window.hpp"

namespace plumacast::desktop {

// The host the program hands to logins::set_host.
std::shared_ptr<resolve::LoginWindowHost> login_window_host();

// Called on the main thread with every new login view before its first
// load (tests trust their loopback certificate there); empty: none.
void set_login_view_observer(std::function<void(const WebViewRef&)> observer);

// What a test tool shows of the open login windows, by label.
struct LoginWindowInfo {
  std::string label;
  std::string uri;
  bool visible = false;
  int width = 0;
  int height = 0;
};
std::vector<LoginWindowInfo> login_window_list();

}  // namespace plumacast::desktop
