/*
 * Each process event of the main page is mapped to a failure kind, put to a rate guard, then
 * logged and, when the guard allows it, answered with a reload. One guard lives as long as the
 * installed handler, and its whole-second times count from installation. The guard is charged when
 * a reload is decided, before it is attempted. A silent page takes a path that backdates its hang;
 * other failures go straight to the shared rule.
 */
#include "plumacast/app/shell/ui_guard.hpp"

#include <chrono>
#include <string>

#include "plumacast/desktop/heartbeat.hpp"
#include "plumacast/desktop/windows.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::app::shell {
namespace {

// How long a reload may take to reach its page before the page's process
// is taken for hung and replaced. A page silent for the heartbeat's whole
// limit is hung beyond doubt and gets the short grace, so that it is back
// within half a minute of its hang.
constexpr std::chrono::seconds kReloadGrace{10};
constexpr std::chrono::seconds kSilentReloadGrace{4};

// A `then` later than `now` gives 0; plain unsigned subtraction would wrap to a huge age and pass
// every time limit below.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

// Reloads stamp `last_report` too, so a failure within 30 s of a reload is ignored. After a stamp
// at 100, one at 129 is dropped and one at 130 is reported.
RecoveryAction report(RecoveryGuard& guard, std::uint64_t now) {
  if (guard.last_report && since(now, *guard.last_report) < 30) return RecoveryAction::Ignore;
  guard.last_report = now;
  return RecoveryAction::Report;
}

// When the reload is refused, the failure is still offered to `report`. `reload_total` never goes
// down, unlike `reloads`, which loses old entries: after reloads at 0, 30 and 60, a crash at 1000
// is only reported.
RecoveryAction try_reload(RecoveryGuard& guard, std::uint64_t now) {
  if (guard.reload_total < 3 && (guard.reloads.empty() || since(now, guard.reloads.back()) >= 30)) {
    guard.reloads.push_back(now);
    ++guard.reload_total;
    // The reloaded page starts with no hang on record; with the old start kept, its first slow
    // moment could count as 15 s of hanging.
    guard.unresponsive_since.reset();
    guard.last_report = now;
    return RecoveryAction::Reload;
  }
  return report(guard, now);
}

}  // namespace

std::string_view failure_word(ProcessFailure kind) {
  switch (kind) {
    case ProcessFailure::BrowserExited:
      return "BrowserExited";
    case ProcessFailure::RendererExited:
      return "RendererExited";
    case ProcessFailure::RendererUnresponsive:
      return "RendererUnresponsive";
    case ProcessFailure::GpuExited:
      return "GpuExited";
    case ProcessFailure::Other:
      return "Other";
  }
  return "Other";
}

std::string_view action_word(RecoveryAction action) {
  switch (action) {
    case RecoveryAction::Ignore:
      return "Ignore";
    case RecoveryAction::Report:
      return "Report";
    case RecoveryAction::Reload:
      return "Reload";
  }
  return "Ignore";
}

RecoveryAction recovery_rate_guard(RecoveryGuard& guard, ProcessFailure kind, std::uint64_t now,
                                   bool exiting) {
  if (exiting) return RecoveryAction::Ignore;
  // Oldest first, so the loop can stop at the first reload younger than 300 s.
  while (!guard.reloads.empty() && since(now, guard.reloads.front()) >= 300)
    guard.reloads.pop_front();
  const std::size_t n = guard.reloads.size();
  switch (kind) {
    case ProcessFailure::RendererExited:
      return n <= 2 ? try_reload(guard, now) : report(guard, now);
    case ProcessFailure::RendererUnresponsive: {
      if (!guard.unresponsive_since) guard.unresponsive_since = now;
      // A start more than 60 s old is taken as an earlier hang and restarted, before the 15 s test
      // sees it. Reports at 100 and 115 lead to a reload; reports at 100 and 170 do not.
      if (since(now, *guard.unresponsive_since) > 60) guard.unresponsive_since = now;
      if (n <= 2 && since(now, *guard.unresponsive_since) >= 15) return try_reload(guard, now);
      return report(guard, now);
    }
    default:
      return report(guard, now);
  }
}

RecoveryAction page_silent(RecoveryGuard& guard, std::uint64_t now, std::uint64_t silent_seconds,
                           bool exiting) {
  // At 100 with 20 s of silence the hang began at 80, which already meets the 15 s rule. The start
  // is clamped to 0, so silence counts no further back than the guard's own beginning.
  const std::uint64_t began = now > silent_seconds ? now - silent_seconds : 0;
  if (!guard.unresponsive_since || *guard.unresponsive_since > began ||
      since(now, *guard.unresponsive_since) > 60)
    guard.unresponsive_since = began;
  return recovery_rate_guard(guard, ProcessFailure::RendererUnresponsive, now, exiting);
}

base::Status install_ui_guard(const desktop::WebViewRef& view,
                              const std::shared_ptr<core::CoreState>& core) {
  if (!view || view->label() != "main") return {};
  struct Handler {
    RecoveryGuard guard;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::weak_ptr<core::CoreState> core;
    // Weak, so the handler does not keep the view alive; if the view is gone when a reload is due,
    // none is made.
    desktop::WebViewRef::weak_type view;
  };
  auto handler = std::make_shared<Handler>();
  handler->core = core;
  handler->view = view;
  desktop::on_process_event(view, [handler](desktop::ProcessEvent event) {
    auto core = handler->core.lock();
    if (!core) return;
    ProcessFailure kind;
    switch (event) {
      case desktop::ProcessEvent::crashed:
      case desktop::ProcessEvent::memory_limit:
        kind = ProcessFailure::RendererExited;
        break;
      case desktop::ProcessEvent::unresponsive:
      case desktop::ProcessEvent::silent:
        kind = ProcessFailure::RendererUnresponsive;
        break;
      default:
        return;  // answering again is no failure
    }
    auto elapsed = std::chrono::steady_clock::now() - handler->started;
    auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    // Silence shares its failure kind with `unresponsive`, so this flag alone selects the
    // backdated rule and the shorter grace.
    const bool silent = event == desktop::ProcessEvent::silent;
    RecoveryAction action =
        silent ? page_silent(handler->guard, now,
                             static_cast<std::uint64_t>(desktop::kPageSilenceLimit.count()),
                             core->exiting.load())
               : recovery_rate_guard(handler->guard, kind, now, core->exiting.load());
    if (action == RecoveryAction::Ignore) return;
    std::string details =
        "kind=" + std::string(failure_word(kind)) + "; action=" + std::string(action_word(action));
    // The row is written off the main thread: the store lock may be held long.
    std::weak_ptr<core::CoreState> weak = core;
    std::thread([weak, details] {
      if (auto c = weak.lock())
        store::log_event(c->store, "warning", "ui_process_failed", "", "",
                         "检测到界面进程异常，录制进程不受界面重载影响", details);
    }).detach();
    // The guard has already counted this reload, so a call that fails here still uses up one of
    // the three.
    if (action == RecoveryAction::Reload)
      if (auto v = handler->view.lock())
        (void)desktop::reload_ui_page(v->label(), silent ? kSilentReloadGrace : kReloadGrace);
  });
  return {};
}

}  // namespace plumacast::app::shell
