#pragma once
// The guard of the main window's page process: a crashed or hung page is
// logged and reloaded from its own assets, without reload storms; recordings
// never depend on the page.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include "plumacast/core/core_state.hpp"
#include "plumacast/desktop/webview.hpp"

namespace plumacast::app::shell {

enum class ProcessFailure { BrowserExited, RendererExited, RendererUnresponsive, GpuExited, Other };
enum class RecoveryAction { Ignore, Report, Reload };

std::string_view failure_word(ProcessFailure kind);
std::string_view action_word(RecoveryAction action);

struct RecoveryGuard {
  std::optional<std::uint64_t> last_report;
  std::optional<std::uint64_t> unresponsive_since;
  std::deque<std::uint64_t> reloads;  // oldest first
  std::uint8_t reload_total = 0;
};

// At most 3 reloads in any 300 s, never two within 30 s, never more than 3
// in the guard's life; at most one logged report per 30 s besides reloads.
// `now` is whole seconds since the guard was made.
RecoveryAction recovery_rate_guard(RecoveryGuard& guard, ProcessFailure kind, std::uint64_t now,
                                   bool exiting);

// The page has answered no heartbeat for `silent_seconds`: a hang known to
// have lasted that long already, so the rule above need not wait for 15 s
// of reports first.
RecoveryAction page_silent(RecoveryGuard& guard, std::uint64_t now, std::uint64_t silent_seconds,
                           bool exiting);

// Acts only for "main": registers the process-failure handler of its view
// (main thread). The handler holds the core weakly.
base::Status install_ui_guard(const desktop::WebViewRef& view,
                              const std::shared_ptr<core::CoreState>& core);

}  // namespace plumacast::app::shell
