#pragma once
// Clearing a login window's profile and waiting for the engine's one
// answer, bounded, on the core's clock: the shared part of every logout
// that wipes a folder's cookies and website data.

#include <stop_token>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::logins {

enum class ClearAnswer {
  cleared,
  failed,     // the engine answered that the clearing failed
  dropped,    // the window let go of the slot without answering
  timed_out,  // no answer within the wait (or stopped); a late one is ignored
};

// Hands the window a clearing and waits up to `wait` for its answer. The
// error is the window's refusal to start.
base::Result<ClearAnswer> clear_and_wait(resolve::LoginWindow& window, os::Clock& clock,
                                         std::stop_token stop, os::Duration wait);

// What a logout tells the user for each answer that is not "cleared".
struct ClearTexts {
  std::string failed;
  std::string dropped;
  std::string timed_out;
};

// `clear_and_wait`, with the answers turned into the logout's own texts.
base::Status clear_with_texts(resolve::LoginWindow& window, os::Clock& clock, std::stop_token stop,
                              os::Duration wait, const ClearTexts& texts);

}  // namespace plumacast::logins
