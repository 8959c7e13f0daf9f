#pragma once
// Files dropped on a UI window go to its page instead of being opened by
// WebKit: the view evaluates window.__plumacastDragOver(true | false) while
// a file drag is over it and window.__plumacastDrop([paths]) on the drop.
// Drags that carry no file list (a drag inside the page) stay WebKit's.

#include <string>
#include <string_view>
#include <vector>

#include "plumacast/desktop/webview.hpp"

namespace plumacast::desktop {

// The local paths of a text/uri-list: file:// entries of this machine, in
// order. Comment lines, other schemes, other hosts and paths that are not
// UTF-8 (the page could not hand them back unchanged) are left out.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// The script that hands `paths` to the page; the paths travel as a JSON
// array, so quotes, backslashes and line breaks in them stay data.
std::string drop_script(const std::vector<std::string>& paths);
std::string drag_over_script(bool over);

// Takes over the view's file drops (main thread). Calling it twice is harmless.
void accept_file_drops(const WebViewRef& view);

// What the drop handlers run (main thread, not awaited): the page receives
// the paths of `uri_list`, or nothing when it holds none.
void deliver_drop(const WebViewRef& view, std::string_view uri_list);
void deliver_drag_over(const WebViewRef& view, bool over);

}  // namespace plumacast::desktop
