#pragma once
// The hidden page windows of the live checks, built with WebKitGTK: a view
// in an offscreen window with its own data manager (and so its own proxy),
// a navigation filter, document-start scripts and no new windows. Such
// windows never carry the command bridge.

#include <functional>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/desktop/webview.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::desktop {

// Any thread but the main one; starts loading the first address without
// waiting for it.
base::Result<resolve::HiddenWindowRef> open_hidden_window(const resolve::HiddenWindowSpec& spec);

// The labels of the hidden windows that are open now.
std::vector<std::string> hidden_window_labels();

// Called on the main thread with every new hidden view before its first
// load (tests trust their loopback certificate there); empty: none.
void set_hidden_view_observer(std::function<void(const WebViewRef&)> observer);

// The view of a window made by open_hidden_window (nullptr for any other).
WebViewRef hidden_window_view(const resolve::HiddenWindow& window);

}  // namespace plumacast::desktop
