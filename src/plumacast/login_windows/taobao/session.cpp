/*
 * Runs Taobao checks with the signed-in profile of the official window. session_fetch takes the
 * window gate, waits for the official window to be gone, loads the room in a hidden window on the
 * same profile and turns the page's outcome into a CheckOutcome. It remembers the attempt and
 * generation it started with, so a login or refusal in between cancels it. A refusal by the page
 * is written back to the shared state, which pauses later session checks.
 */
#include "plumacast/login_windows/taobao/session.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "plumacast/base/text.hpp"
#include "plumacast/login_windows/taobao/login.hpp"
#include "plumacast/login_windows/taobao/window.hpp"
#include "plumacast/resolve/taobao_web.hpp"

namespace plumacast::login_windows::taobao {

namespace {

using namespace std::chrono_literals;
using resolve::FailureCategory;

// About 20 looks of 100 ms each before the check reports the window as busy.
constexpr auto kWindowWait = 2s;
constexpr auto kWindowLook = 100ms;

sites::taobao::CheckOutcome failed(FailureCategory category) {
  return sites::taobao::CheckOutcome{base::fail(std::string(sites::taobao::lead_text(category))),
                                     category};
}

// For endings that say nothing about the room, such as a busy window or a changed mode: there is
// no category, and the third member is set.
sites::taobao::CheckOutcome unrecorded(std::string_view text) {
  return sites::taobao::CheckOutcome{base::fail(std::string(text)), std::nullopt, true};
}

// The page's own verification or login state, or a reply that refused the
// session, means the session itself is no longer accepted.
bool refuses_session(FailureCategory c) {
  // Other categories, such as parse or component_missing, leave the session in use.
  return c == FailureCategory::verification || c == FailureCategory::login ||
         c == FailureCategory::forbidden || c == FailureCategory::session_token;
}

}  // namespace

base::Result<sites::taobao::FetchMode> SessionCheckServices::fetch_mode(
    const model::Settings& settings) {
  auto core = core_.lock();
  // The weak pointer does not keep the core alive; once it is gone, checks get the default mode.
  if (!core || !core->app) return sites::taobao::FetchMode{};
  return login_windows::taobao::fetch_mode(*core->app, settings.proxy);
}

base::Result<bool> SessionCheckServices::mode_unchanged(const sites::taobao::FetchMode& mode,
                                                        const model::Settings& settings) {
  auto core = core_.lock();
  // Without a core there is no login state to compare with, so a session result cannot be
  // confirmed.
  if (!core || !core->app) return mode.kind == sites::taobao::FetchMode::Kind::anonymous;
  // Passing true lets the outcome stand when session_fetch itself paused the session through
  // invalidate_session.
  return fetch_mode_unchanged(*core->app, settings.proxy, mode, true);
}

sites::taobao::CheckOutcome SessionCheckServices::session_fetch(
    const resolve::ResolveHost& app, const model::Room& room, const model::Settings& settings,
    const sites::taobao::FetchMode& mode, std::stop_token stop) {
  auto core = core_.lock();
  if (!core) return failed(FailureCategory::component_missing);
  os::Clock& clock = *core->clock;
  const std::uint64_t attempt = current_attempt();
  // The attempt catches a login window opened since this point; the generation catches a commit or
  // refusal since the mode was read. The lambda locks the mutex itself, so it must run with the
  // mutex free.
  const auto changed = [attempt, generation = mode.generation] {
    std::lock_guard lock(shared().mutex);
    const auto& s = shared().state;
    return s.attempt != attempt || s.clearing || s.generation != generation;
  };
  if (changed()) return unrecorded(sites::taobao::kModeChangedText);
  const auto address = resolve::taobao_web::canonical_live_url(room.source);
  if (!address) return failed(FailureCategory::parse);

  // A login command using the official window keeps the check away.
  auto permit = request_gate().try_acquire();
  if (!permit) return unrecorded(kWindowBusyText);
  const auto until = os::deadline_after(clock.now(), kWindowWait);
  // The gate alone is not enough: open_taobao_login gives it back on return, while its window
  // stays open for the user to sign in.
  while (logins::find(kWindowLabel)) {
    if (changed()) return unrecorded(sites::taobao::kModeChangedText);
    if (clock.now() >= until) return unrecorded(kWindowBusyText);
    if (!clock.sleep_for(stop, kWindowLook)) return failed(FailureCategory::component_missing);
  }

  // This checks the profile folder and proxy and fills in a spec; the window itself is opened
  // further down.
  auto base = open_window(app, kWindowLabel, settings.proxy);
  if (!base)
    return sites::taobao::CheckOutcome{base::fail(base.error()),
                                       FailureCategory::component_missing};
  resolve::HiddenWindowSpec spec;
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

  // `changed` goes along so that the page operation can end early once the login state moves on.
  auto outcome = sites::taobao::run_page_operation(*window, *address, changed, settings.quality,
                                                   room.name, stop, clock, timings_);
  (*window)->close();
  if (std::holds_alternative<sites::taobao::SessionChanged>(outcome)) {
    return unrecorded(sites::taobao::kModeChangedText);
  }
  if (const auto* category = std::get_if<FailureCategory>(&outcome)) {
    // Uses the attempt read at the start, so a refusal that arrives after a new login began does
    // not pause that login.
    if (refuses_session(*category)) invalidate_session(attempt);
    return failed(*category);
  }
  // The other two alternatives were handled above, so std::get finds the result here.
  return sites::taobao::CheckOutcome{std::move(std::get<model::ResolveResult>(outcome)),
                                     std::nullopt};
}

void install_session_checks(std::weak_ptr<core::CoreState> core) {
  // Kept, never freed: a check may still hold an earlier one.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<SessionCheckServices>> installed;
  std::lock_guard lock(mutex);
  // The vector may move its pointers when it grows, but the objects stay in place, so the raw
  // pointer installed below remains valid. The lock keeps the last one added and the one installed
  // the same.
  installed.push_back(std::make_unique<SessionCheckServices>(std::move(core)));
  sites::taobao::install_services(installed.back().get());
}

}  // namespace plumacast::login_windows::taobao
