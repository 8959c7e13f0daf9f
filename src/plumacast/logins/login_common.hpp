#pragma once
// What every optional login shares: the seam for the wall clock its record
// rules read, its state behind one lock, the size and set-up of its official
// window, and the log-out steps that take the session out of use and wipe
// the record and the window folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::login_common {

// The confirmation task of an official window: at most this many passes,
// each after this pause on the core's clock.
inline constexpr int kConfirmationPasses = 200;
inline constexpr std::chrono::seconds kConfirmationPause{3};
// How long a log-out waits for the engine's answer to a profile clearing.
inline constexpr std::chrono::seconds kProfileClearWait{8};

// Whole Unix seconds on a clock's wall time.
std::int64_t unix_seconds(const runtime::Clock& clock);

// The wall clock of a login's record rules: the real one until a test puts
// a fake one in.
class ClockSeam {
 public:
  void use(runtime::Clock& clock) { clock_ = &clock; }
  runtime::Clock& get() const {
    runtime::Clock* c = clock_;
    return c ? *c : runtime::real_clock();
  }
  std::int64_t unix_now() const { return unix_seconds(get()); }

 private:
  std::atomic<runtime::Clock*> clock_{nullptr};
};

// A login's process-wide state and the lock that guards it.
template <class State>
struct Guarded {
  std::mutex mutex;
  State state;
};

// Takes a session out of use before anything is removed: a raised
// generation (older passes and checks see it), the clearing flag, no record
// and no login in progress.
template <class State>
void start_clearing(State& st) {
  st.clearing = true;
  st.generation += 1;
  st.record.reset();
  st.logging_in = false;
}

// An official login window at its usual size (1000×720, at least 760×560)
// on its own folder.
login_windows::LoginWindowSpec official_spec(std::string_view label, std::string_view title,
                                             std::filesystem::path folder, std::string first_uri,
                                             std::string_view user_agent);

// A window just opened for the user: no context menu, muted, then shown and
// focused. The menu and the mute are best effort.
Status present_new(login_windows::LoginWindow& window);
// An open window brought to the front.
Status bring_forward(login_windows::LoginWindow& window);

// Deletes a login's sealed record; one that is not there is fine. The error
// is `failed_prefix` followed by the system's reason.
Status remove_record(const std::filesystem::path& record, std::string_view failed_prefix);

// How a log-out wipes the login window's folder.
struct ProfileWipe {
  std::string label;  // the official window's label
  std::filesystem::path folder;
  // The filter of the offscreen clean-up window.
  std::function<bool(std::string_view uri)> allow_navigation;
  runtime::Duration wait = kProfileClearWait;
  std::string no_windows_text;  // there is no window host
  std::string failed_text;      // the engine answered that clearing failed
  std::string timed_out_text;   // no answer in time, or the window dropped the clearing
};

// Clears every cookie, then all website data of the folder, through the
// open official window or, when none is open, an offscreen clean-up window
// on the folder (nothing to do when there is no folder). The window is
// closed either way, so no page keeps the cleared session alive.
Status wipe_profile(const ProfileWipe& wipe, runtime::Clock& clock, std::stop_token stop = {});

}  // namespace plumacast::login_common
