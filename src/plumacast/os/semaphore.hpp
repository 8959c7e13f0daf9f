#pragma once
// A fair counting semaphore that hands out RAII permits.
//
// Waiters are served first come, first served, so a steady stream of new
// requests cannot starve an early one. A permit keeps the semaphore's state
// alive, so a task can carry its permit beyond the code (and even the object)
// that acquired it; the permit is returned when it is dropped or released.

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

#include "plumacast/os/clock.hpp"

namespace plumacast::os {

class Semaphore {
 public:
  struct State;

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    // Gives the permit back early; dropping it later does nothing.
    void release();
    bool held() const { return state_ != nullptr; }
    explicit operator bool() const { return held(); }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody is waiting ahead.
  std::optional<Permit> try_acquire();
  // Waits at most `timeout` on `clock`; nothing when the time ran out or the
  // stop was requested first.
  std::optional<Permit> acquire_for(Duration timeout, std::stop_token stop = {},
                                    Clock& clock = real_clock());
  // Waits until a permit is free; only a stop request ends the wait early.
  std::optional<Permit> acquire(std::stop_token stop);

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace plumacast::os
