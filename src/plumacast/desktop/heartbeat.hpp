#pragma once
// The program's own check that a UI page still answers. WebKit tells of a
// page stuck in a script only late (a minute and a half was seen), so every
// few seconds the page is asked to evaluate a trivial script: its answer
// needs the page's script thread free. A page that has answered nothing
// for kPageSilenceLimit is told to the view's process handler as `silent`,
// again every few seconds while it stays so. The time a script dialog of
// the page (or of another UI page of its process) is open does not count:
// the script waits on the user, not on a loop.

#include <chrono>

#include "plumacast/desktop/webview.hpp"

namespace plumacast::desktop {

inline constexpr std::chrono::seconds kPageSilenceLimit{15};

// Starts the heartbeat of a UI view for as long as the view lives (main
// thread).
void watch_heartbeat(const WebViewRef& view);

}  // namespace plumacast::desktop
