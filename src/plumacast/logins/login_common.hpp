#pragma once
// What every optional login shares: the seam for the wall clock its record
// rules read, its state behind one lock, the size and set-up of its official
// window, and the log-out steps that take the session out of use and wipe
// the record and the window folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/profile_clear.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::logins {

// The confirmation task of an official window: at most this many passes,
// each after this pause on the core's clock.
inline constexpr int kConfirmationPasses = 200;
inline constexpr std::chrono::seconds kConfirmationPause{3};
// How long a log-out waits for the engine's answer to a profile clearing.
inline constexpr std::chrono::seconds kProfileClearWait{8};

// Whole Unix seconds on a clock's wall time.
std::int64_t unix_seconds(const os::Clock& clock);

// The wall clock of a login's record rules: the real one until a test puts
// a fake one in.
class ClockSeam {
 public:
  void use(os::Clock& clock) { clock_ = &clock; }
  os::Clock& get() const {
    os::Clock* c = clock_;
    return c ? *c : os::real_clock();
  }
  std::int64_t unix_now() const { return unix_seconds(get()); }

 private:
  std::atomic<os::Clock*> clock_{nullptr};
};

// A login's process-wide state and the lock that guards it.
template <class State>
struct Guarded {
  std::mutex mutex;
  State state;
};

// Takes a session out of use before anything is removed: a raised
// generation (older passes and checks see it), the clearing flag, no record,
// no login in progress and no earlier error.
template <class State>
void start_clearing(State& st) {
  st.clearing = true;
  st.generation += 1;
  st.record.reset();
  st.logging_in = false;
  st.last_error.clear();
}

// An official login window at its usual size (1000×720, at least 760×560)
// on its own folder.
resolve::LoginWindowSpec official_spec(std::string_view label, std::string_view title,
                                       std::filesystem::path folder, std::string first_uri,
                                       std::string_view user_agent);

// A window just opened for the user: no context menu, muted, then shown and
// focused. The menu and the mute are best effort.
base::Status present_new(resolve::LoginWindow& window);
// An open window brought to the front.
base::Status bring_forward(resolve::LoginWindow& window);

// Deletes a login's sealed record; one that is not there (nor the folder it
// would be in) is fine. Any other failure is the login's own `failed_text`.
base::Status remove_record(const std::filesystem::path& record, std::string_view failed_text);

// How a log-out wipes the login window's folder.
struct ProfileWipe {
  std::string label;  // the official window's label
  std::filesystem::path folder;
  os::Duration wait = kProfileClearWait;
  // No clean-up window could be had (no window host, or the build failed).
  std::string unready_text;
  // The engine's answers that are not "cleared".
  logins::ClearTexts answers;
};

// Clears every cookie, then all website data of the folder. An open
// official window is first sent to about:blank, so its page cannot write
// the session back while the data go, and then does the clearing; when none
// is open, an offscreen clean-up window on the folder that loads nothing but
// about:blank does (nothing to do when there is no folder). The window is
// closed whatever the outcome, so no page keeps the cleared session alive.
base::Status wipe_profile(const ProfileWipe& wipe, os::Clock& clock, std::stop_token stop = {});

}  // namespace plumacast::logins
