#pragma once
// The process-wide Taobao login: the state behind its lock, the consent
// record taobao-login.dat loaded once per run, the window lock shared by
// the login commands and the session-mode checks, the fetch modes the
// checks ask for, the status, and the commit of a login the page confirmed.

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/login_windows/taobao/login_state.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::login_windows::taobao {

struct Shared {
  std::mutex mutex;
  TaobaoLoginState state;
};
Shared& shared();

// One user of the official window at a time: the login commands hold it
// while they use the window; a session-mode check only takes it when free.
os::Semaphore& request_gate();

// The wall clock the approval rules read (tests put a fake one here).
void use_clock(os::Clock& clock);
os::Clock& clock();
std::int64_t unix_now();

base::Result<std::filesystem::path> record_path(const resolve::ResolveHost& app);
base::Result<std::filesystem::path> profile_dir(const resolve::ResolveHost& app);

// Reads taobao-login.dat once per run. Fails only when its path cannot be
// built; every problem with the file itself becomes the state's load text.
base::Status ensure_loaded(const resolve::ResolveHost& app);

// Writes {version 1, approval or null} through the sealed save protocol.
base::Status save_record(const std::filesystem::path& file,
                         const std::optional<model::Approval>& approval);

base::Result<TaobaoFetchMode> fetch_mode(const resolve::ResolveHost& app, std::string_view proxy);
base::Result<bool> fetch_mode_unchanged(const resolve::ResolveHost& app, std::string_view proxy,
                                        const TaobaoFetchMode& started,
                                        bool accept_verification_pause);
bool attempt_is_current(std::uint64_t attempt);
// The attempt a session-mode check reads together with its mode.
std::uint64_t current_attempt();
// After a refused session-mode check (see invalidate_of).
void invalidate_session(std::uint64_t attempt);

// A window labelled "taobao-login" exists and reports itself shown.
bool window_open();

base::Result<model::SessionStatus> status(const resolve::ResolveHost& app, std::string_view proxy);

// The page reported a confirmed login: its origin, the observer's
// operation number and when (monotonic) it was reported.
struct Observation {
  std::string origin;
  std::uint64_t operation = 0;
  os::SteadyTime at;
};

// Seals and saves the approval when the settings' proxy, the page, its
// operation, the attempt, the source and the window's proxy are all still
// the ones of the confirmation; then the login is in use and the window
// closes.
base::Result<model::SessionStatus> commit_confirmed_login(
    core::CoreState& core, resolve::LoginWindow& window, const sites::taobao::ObserverRef& observer,
    const Observation& observation, std::uint64_t attempt, std::string_view proxy,
    std::string_view source);

}  // namespace plumacast::login_windows::taobao
