/*
 * Runs a signed-in Taobao room check in a hidden window on the login window's profile, and tells
 * whether the fetch mode a check began with still holds. session_fetch goes from a state check
 * through the request gate and a wait for the old window to the page operation, then turns the
 * outcome into a result or a failure. The shared login state is compared again along the way, so a
 * login or clearing that starts meanwhile ends the fetch. The core is held weakly, so the methods
 * lock it first and have an answer ready for when it is gone.
 */
#include "plumacast/login_windows/taobao_session.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "plumacast/base/text.hpp"
#include "plumacast/login_windows/taobao_login.hpp"
#include "plumacast/login_windows/taobao_window.hpp"
#include "plumacast/resolve/taobao_web.hpp"

namespace plumacast::taobao_login {

namespace {

using namespace std::chrono_literals;
using platform::FailureCategory;

// With a look every 100 ms, 2 s allows about 20 looks before session_fetch gives up as busy.
constexpr auto kWindowWait = 2s;
constexpr auto kWindowLook = 100ms;

taobao::CheckOutcome failed(FailureCategory category) {
  return taobao::CheckOutcome{fail(std::string(taobao::lead_text(category))), category};
}

// Carries no category and sets the third field, which keeps a busy window or a changed mode apart
// from failures of the fetch itself.
taobao::CheckOutcome unrecorded(std::string_view text) {
  return taobao::CheckOutcome{fail(std::string(text)), std::nullopt, true};
}

// The page's own verification or login state, or a reply that refused the
// session, means the session itself is no longer accepted.
bool refuses_session(FailureCategory c) {
  return c == FailureCategory::verification || c == FailureCategory::login ||
         c == FailureCategory::forbidden || c == FailureCategory::session_token;
}

}  // namespace

Result<taobao::FetchMode> SessionCheckServices::fetch_mode(const model::Settings& settings) {
  auto core = core_.lock();
  if (!core || !core->app) return taobao::FetchMode{};
  return taobao_login::fetch_mode(*core->app, settings.proxy);
}

Result<bool> SessionCheckServices::mode_unchanged(const taobao::FetchMode& mode,
                                                  const model::Settings& settings) {
  auto core = core_.lock();
  // Without a core there is no login state to compare with, so only an anonymous mode can still
  // hold.
  if (!core || !core->app) return mode.kind == taobao::FetchMode::Kind::anonymous;
  return fetch_mode_unchanged(*core->app, settings.proxy, mode, true);
}

taobao::CheckOutcome SessionCheckServices::session_fetch(const platform::ResolveHost& app,
                                                         const model::Room& room,
                                                         const model::Settings& settings,
                                                         const taobao::FetchMode& mode,
                                                         std::stop_token stop) {
  auto core = core_.lock();
  if (!core) return failed(FailureCategory::component_missing);
  runtime::Clock& clock = *core->clock;
  // Read once and kept: the later comparisons and invalidate_session all refer to the login
  // attempt this fetch began under.
  const std::uint64_t attempt = current_attempt();
  // Takes the shared mutex on every call, so it must not be called with that mutex held.
  const auto changed = [attempt, generation = mode.generation] {
    std::lock_guard lock(shared().mutex);
    const auto& s = shared().state;
    return s.attempt != attempt || s.clearing || s.generation != generation;
  };
  if (changed()) return unrecorded(taobao::kModeChangedText);
  const auto address = taobao_web::canonical_live_url(room.source);
  if (!address) return failed(FailureCategory::parse);

  // A login command using the official window keeps the check away.
  auto permit = request_gate().try_acquire();
  // Does not wait for the gate. The permit lives until the function returns, so it covers the
  // wait, the page operation and the closing of the window.
  if (!permit) return unrecorded(kWindowBusyText);
  const auto until = runtime::deadline_after(clock.now(), kWindowWait);
  while (login_windows::find(kWindowLabel)) {
    if (changed()) return unrecorded(taobao::kModeChangedText);
    if (clock.now() >= until) return unrecorded(kWindowBusyText);
    if (!clock.sleep_for(stop, kWindowLook)) return failed(FailureCategory::component_missing);
  }

  auto base = open_window(app, kWindowLabel, settings.proxy);
  if (!base) return taobao::CheckOutcome{fail(base.error()), FailureCategory::component_missing};
  platform::HiddenWindowSpec spec;
  spec.label = base->label;
  spec.title = std::string(kSessionWindowTitle);
  spec.width = 1080;
  spec.height = 760;
  spec.data_dir = base->data_dir;
  spec.first_uri = base->first_uri;
  spec.proxy = base->proxy;
  spec.allow_navigation = base->allow_navigation;
  spec.refuse_new_windows = true;
  // The signed-in cookies are those of the official window's profile: a
  // window on that folder shares its data manager.
  auto window = app.open_hidden_window(spec);
  if (!window) return failed(FailureCategory::component_missing);

  // The window is closed right after this call, before the outcome is examined, so the changed,
  // failed and successful branches all leave it closed.
  auto outcome = taobao_web::run_page_operation(*window, *address, changed, settings.quality,
                                                room.name, stop, clock, timings_);
  (*window)->close();
  if (std::holds_alternative<taobao_web::SessionChanged>(outcome)) {
    return unrecorded(taobao::kModeChangedText);
  }
  if (const auto* category = std::get_if<FailureCategory>(&outcome)) {
    // Other categories say nothing about the session, so they are reported without invalidating
    // it.
    if (refuses_session(*category)) invalidate_session(attempt);
    return failed(*category);
  }
  return taobao::CheckOutcome{std::move(std::get<model::ResolveResult>(outcome)), std::nullopt};
}

void install_session_checks(std::weak_ptr<core::CoreState> core) {
  // Kept, never freed: a check may still hold an earlier one.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<SessionCheckServices>> installed;
  std::lock_guard lock(mutex);
  // The vector may move its pointers as it grows, but the object stays where it is, so the raw
  // pointer handed over next remains valid.
  installed.push_back(std::make_unique<SessionCheckServices>(std::move(core)));
  taobao::install_services(installed.back().get());
}

}  // namespace plumacast::taobao_login
