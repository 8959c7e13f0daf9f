#pragma once
// Script evaluation in web views with a JSON result and fixed waits, so a
// stalled page never holds its caller for long: at most 3 s for the
// running-state confirmation plus 3 s for the page's answer. Called from
// tasks (never the main thread); the web-view work runs on the main thread.

#include <chrono>
#include <cstddef>
#include <limits>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/desktop/webview.hpp"

namespace plumacast::desktop {

inline constexpr std::chrono::milliseconds kRunningStateWait{3000};
inline constexpr std::chrono::milliseconds kAnswerWait{3000};

// Makes sure the page is not throttled. Views in offscreen windows keep
// running anyway, so this only confirms on the main thread that the view is
// still there.
base::Status keep_webview_running(const desktop::WebViewRef& view);

// Runs `script` and answers the JSON value of its completion value. A value
// that is a JSON string holding JSON text (what JSON.stringify gives) is
// parsed once more, so both forms arrive as the same value. A completion
// value without a JSON form (undefined, a function) and a script that
// throws answer null.
//
// Page scripts are outside input, so every answer is bounded: the JSON text
// the script returned (the string's content for a JSON string, else the
// value's JSON form) above the bound fails before it is parsed, with
// "WebView2 返回值超过 N 字节". Without a bound of the caller's it is
// kPageAnswerBytes.
//
// With the caller's own bound the script must be one expression: a string
// it completes with is measured inside the page as well, so a huge answer
// never leaves the web process and its refusal cannot lose the race with
// the answer's wait on a busy machine.
inline constexpr std::size_t kPageAnswerBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kAnyAnswerSize = std::numeric_limits<std::size_t>::max();
base::Result<base::json::Value> evaluate_webview_json(const desktop::WebViewRef& view,
                                                      std::string_view script);
base::Result<base::json::Value> evaluate_webview_json(const desktop::WebViewRef& view,
                                                      std::string_view expression,
                                                      std::size_t max_answer_bytes);

// Mutes or unmutes the page's audio (main thread); a view that is gone is
// left alone.
void apply_mute(const desktop::WebViewRef& view, bool muted);
// Hands apply_mute to the main thread; not awaited.
base::Status set_window_flag(const desktop::WebViewRef& view, bool muted);

// Turns off the page's default context menu; not awaited.
base::Status disable_context_menu(const desktop::WebViewRef& view);

// The evaluation's reading of the page's raw answer (steps after the wait),
// exposed for its edge cases: not JSON, the inner-JSON rule, the 120-character
// cut, the size bound.
base::Result<base::json::Value> read_answer(std::string_view text,
                                            std::size_t max_answer_bytes = kAnyAnswerSize);

}  // namespace plumacast::desktop
