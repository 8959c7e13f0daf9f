#pragma once
// The guard of a hidden probe window: whichever way a check ends (result,
// failure, time-out, cancellation), dropping the guard asks for the window to
// be closed, exactly once.

#include <functional>
#include <utility>

namespace plumacast::resolve {

class ProbeWindowGuard {
 public:
  ProbeWindowGuard() = default;
  // `post_close` posts the close request of the held window to the window
  // toolkit's loop; its outcome is not awaited.
  explicit ProbeWindowGuard(std::function<void()> post_close)
      : post_close_(std::move(post_close)) {}
  ProbeWindowGuard(ProbeWindowGuard&& other) noexcept
      : post_close_(std::exchange(other.post_close_, nullptr)) {}
  ProbeWindowGuard& operator=(ProbeWindowGuard&& other) noexcept {
    if (this != &other) {
      close();
      post_close_ = std::exchange(other.post_close_, nullptr);
    }
    return *this;
  }
  ProbeWindowGuard(const ProbeWindowGuard&) = delete;
  ProbeWindowGuard& operator=(const ProbeWindowGuard&) = delete;
  ~ProbeWindowGuard() { close(); }

  bool holds_window() const { return static_cast<bool>(post_close_); }

  // Takes the window out of the guard and posts its close request; an empty
  // guard does nothing.
  void close() noexcept {
    if (auto post = std::exchange(post_close_, nullptr)) {
      try {
        post();
      } catch (...) {
        // The window may already be gone; nothing is left to do.
      }
    }
  }

 private:
  std::function<void()> post_close_;
};

inline void close_probe_window(ProbeWindowGuard& guard) {
  guard.close();
}

}  // namespace plumacast::resolve
