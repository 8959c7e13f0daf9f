/*
 * Runs each blocking window call on a background task while the caller waits for at most
 * kObserverWindowWait. Caller and task share one Pending, whose mutex settles whether a result is
 * picked up or goes to a cleanup callback. The window comes from open_observer_window and is then
 * handed to mute_observer_window.
 */
#include "plumacast/product/observer/observer_window.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "plumacast/product/observer/observer_script.hpp"
#include "plumacast/product/sessions/start_address.hpp"

namespace plumacast::product::observer {
namespace {

// One call run on a task of its own and awaited for at most 10 s. A result
// that comes after the waiter left goes to `late` (the window is closed).
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  // Set under the mutex by a waiter that gives up, and read under it by the task, so a result is
  // either stored or passed to `late`, not both.
  bool abandoned = false;
};

template <class T, class Call, class Late>
std::optional<T> run_bounded(core::CoreState& core, std::string name, Call call, Late late) {
  // Shared ownership, because after a timeout the task still uses this state when the waiter's
  // frame is gone.
  auto pending = std::make_shared<Pending<T>>();
  core::background_tasks().spawn(
      std::move(name),
      [pending, call = std::move(call), late = std::move(late)](std::stop_token) mutable {
        // Runs without the mutex, so the waiter can time out while the call still blocks.
        T value = call();
        std::unique_lock lock(pending->mutex);
        if (pending->abandoned) {
          lock.unlock();
          late(value);
          return;
        }
        pending->value = std::move(value);
        lock.unlock();
        pending->cv.notify_all();
      });
  std::unique_lock lock(pending->mutex);
  const auto deadline = os::deadline_after(core.clock->now(), kObserverWindowWait);
  if (!core.clock->wait_until(lock, pending->cv, {}, deadline,
                              [&] { return pending->value.has_value(); })) {
    pending->abandoned = true;
    return std::nullopt;
  }
  return std::move(pending->value);
}

}  // namespace

base::Result<resolve::HiddenWindowRef> open_observer_window(core::CoreState& core,
                                                            const ObserverWindowRequest& request) {
  resolve::HiddenWindowSpec spec;
  spec.label = request.label;
  spec.title = fmt::format("抖音商品讲解记录 · {}", request.room_name);
  spec.width = 800;
  spec.height = 600;
  spec.data_dir = request.data_dir;
  spec.shared_profile = true;
  spec.first_uri = request.address.serialize();
  spec.proxy = request.proxy;
  // A URI that does not parse is refused too.
  spec.allow_navigation = [](std::string_view uri) {
    auto u = resolve::url::Url::parse(uri);
    return u && product::sessions::is_douyin_url(*u);
  };
  spec.refuse_new_windows = true;
  spec.document_start_scripts = {observer_script()};

  auto app = core.app;
  auto made = run_bounded<base::Result<resolve::HiddenWindowRef>>(
      core, "product-window-open", [app, spec] { return app->open_hidden_window(spec); },
      [](base::Result<resolve::HiddenWindowRef>& late) {
        if (late && *late) (*late)->close();
      });
  // An empty outer optional means the wait ran out; the inner result carries the creation's own
  // error.
  if (!made) return base::fail(std::string(kObserverWindowTimeoutText));
  if (!*made) return base::fail(made->error());
  (void)(**made)->disable_context_menu();
  return std::move(**made);
}

base::Status mute_observer_window(core::CoreState& core, const resolve::HiddenWindowRef& window) {
  // A mute that finishes late needs no undoing, so its status is dropped.
  auto muted = run_bounded<base::Status>(
      core, "product-window-mute", [window] { return window->set_muted(true); },
      [](base::Status&) {});
  if (!muted) return base::fail(std::string(kObserverMuteTimeoutText));
  return *muted;
}

}  // namespace plumacast::product::observer
