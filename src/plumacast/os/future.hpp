#pragma once
// One-shot answers: a `Promise` that one side fulfils once and a `Future`
// that the other side waits on, always with a time-out (and a stop token).
// A promise dropped unfulfilled leaves its future "abandoned" instead of
// waiting forever, so an answer that can never come is an error at once.

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "plumacast/os/clock.hpp"

namespace plumacast::os {

enum class FutureError {
  timed_out,  // no answer within the time-out
  stopped,    // the waiter's stop was requested
  abandoned,  // the promise was dropped without an answer
};

namespace detail {

template <class T>
struct OneShot {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<Stored> value;
  std::exception_ptr exception;
  bool abandoned = false;
  bool taken = false;

  bool settled() const { return value.has_value() || exception || abandoned || taken; }
};

}  // namespace detail

template <class T>
class Promise;

template <class T>
class Future {
 public:
  Future() = default;
  Future(Future&&) noexcept = default;
  Future& operator=(Future&&) noexcept = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  bool valid() const { return state_ != nullptr; }

  // Whether an answer (or the abandonment) is there.
  bool ready() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->settled();
  }

  // Waits until the answer is there, `timeout` passes on `clock` or the stop
  // is requested; then takes the answer. The answer can be taken once; a
  // second take reads as abandoned. An exception stored by the answering side
  // is rethrown here.
  std::expected<T, FutureError> get_for(Duration timeout, std::stop_token stop = {},
                                        Clock& clock = real_clock()) {
    if (!state_) return std::unexpected(FutureError::abandoned);
    detail::OneShot<T>& s = *state_;
    std::unique_lock lock(s.mutex);
    if (!clock.wait_for(lock, s.cv, stop, timeout, [&] { return s.settled(); })) {
      return std::unexpected(stop.stop_requested() ? FutureError::stopped : FutureError::timed_out);
    }
    if (s.exception) {
      auto e = std::exchange(s.exception, nullptr);
      s.abandoned = true;
      std::rethrow_exception(e);
    }
    if (!s.value || s.taken) return std::unexpected(FutureError::abandoned);
    s.taken = true;
    if constexpr (std::is_void_v<T>) {
      s.value.reset();
      return {};
    } else {
      T out = std::move(*s.value);
      s.value.reset();
      return out;
    }
  }

 private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::OneShot<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::OneShot<T>> state_;
};

template <class T>
class Promise {
 public:
  Promise() : state_(std::make_shared<detail::OneShot<T>>()) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
      future_taken_ = other.future_taken_;
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { abandon(); }

  // The one future of this promise (an invalid future on a second call).
  Future<T> get_future() {
    if (!state_ || future_taken_) return Future<T>();
    future_taken_ = true;
    return Future<T>(state_);
  }

  // Each answers once; false when an answer was already given.
  template <class... A>
  bool set_value(A&&... value) {
    return settle([&](detail::OneShot<T>& s) { s.value.emplace(std::forward<A>(value)...); });
  }
  bool set_exception(std::exception_ptr e) {
    return settle([&](detail::OneShot<T>& s) { s.exception = std::move(e); });
  }

 private:
  template <class F>
  bool settle(F&& fill) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->settled()) return false;
      fill(*state_);
    }
    state_->cv.notify_all();
    return true;
  }

  void abandon() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->settled()) state_->abandoned = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneShot<T>> state_;
  bool future_taken_ = false;
};

// A fresh promise with its future.
template <class T>
std::pair<Promise<T>, Future<T>> one_shot() {
  Promise<T> promise;
  Future<T> future = promise.get_future();
  return {std::move(promise), std::move(future)};
}

}  // namespace plumacast::os
