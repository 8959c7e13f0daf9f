#pragma once
// The observer loop of a running product-tracking session: it owns the
// session's hidden observer window, drains the observer page every cycle,
// commits what it drained, keeps the session's status word and capture gaps,
// reloads the page when it stays in trouble and, at the end, takes one last
// batch before it closes the window. It never touches the recording.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plumacast/core/core_state.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::product::observer {

// How the loop ended; the task runner acts on the last two.
enum class ObserverExit : std::uint8_t {
  // Stop, pause, end of the recording, application exit, entry no longer
  // ours, unreadable checkpoint: the registry entry is gone.
  ended = 1,
  // The login dialog stayed on the page: the entry stays for the resume.
  login_lost = 2,
  // Reloads did not bring the page back: the entry stays, the window must be
  // created anew.
  rebuild_window = 3,
};

// Everything the loop needs, moved into its task.
struct ObserverInputs {
  std::shared_ptr<core::CoreState> core;
  // The hidden observer window (tests hand in their own); its label names
  // this loop in `product_running`.
  resolve::HiddenWindowRef window;
  // Shared with the session's RunningProductSession.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> stop_requested_at;
  model::Room room;
  std::string session_id;
  std::string recording_id;
  // The live page the observer must stay on and reloads go back to.
  std::string live_url;
  // The session row's last confirmed product (empty for a new row).
  std::string initial_promotion_id;
};

// The loop as a task that has not started: calling it runs the whole loop
// on the calling thread and returns how it ended.
using ObserverTask = std::function<ObserverExit()>;

// Packs the inputs into a task; nothing runs until it is called.
ObserverTask spawn_observer_task(ObserverInputs inputs);

// Runs the loop to its end. Never fails: every trouble becomes a status
// word, a capture gap, an event row or a reload.
ObserverExit run_product_observer(ObserverInputs inputs);

}  // namespace plumacast::product::observer
