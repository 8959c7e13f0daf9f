/*
 * Opens a hidden browser window on a room's address with the observer script in it, and mutes such
 * a window, without letting a stuck window call hold up the caller for long. The call runs as a
 * background task while the caller waits on state the two share. One mutex guards that state and
 * settles which side deals with the result.
 */
#include "plumacast/product/observer_window.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "plumacast/product/observer_script.hpp"
#include "plumacast/product/start_address.hpp"

namespace plumacast::product {
namespace {

// One call run on a task of its own and awaited for at most 10 s. A result
// that comes after the waiter left goes to `late` (the window is closed).
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool abandoned = false;
};

// The shared pointer keeps the mutex, condition and slot alive for whichever side finishes last.
// An empty return means the wait ran out; an error of the call itself arrives inside T.
template <class T, class Call, class Late>
std::optional<T> run_bounded(core::CoreState& core, std::string name, Call call, Late late) {
  auto pending = std::make_shared<Pending<T>>();
  core::background_tasks().spawn(
      std::move(name),
      [pending, call = std::move(call), late = std::move(late)](std::stop_token) mutable {
        T value = call();
        std::unique_lock lock(pending->mutex);
        // Read under the mutex the waiter holds when setting it, so a result is either handed over
        // or given to `late`, not both. The lock is released first so that `late` does not run
        // under it.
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
  const auto deadline = runtime::deadline_after(core.clock->now(), kObserverWindowWait);
  if (!core.clock->wait_until(lock, pending->cv, {}, deadline,
                              [&] { return pending->value.has_value(); })) {
    pending->abandoned = true;
    return std::nullopt;
  }
  return std::move(pending->value);
}

}  // namespace

Result<platform::HiddenWindowRef> open_observer_window(core::CoreState& core,
                                                       const ObserverWindowRequest& request) {
  platform::HiddenWindowSpec spec;
  spec.label = request.label;
  spec.title = fmt::format("抖音商品讲解记录 · {}", request.room_name);
  spec.width = 800;
  spec.height = 600;
  spec.data_dir = request.data_dir;
  spec.shared_profile = true;
  spec.first_uri = request.address.serialize();
  spec.proxy = request.proxy;
  // A URI that does not parse is refused, like one that is not a Douyin address.
  spec.allow_navigation = [](std::string_view uri) {
    auto u = url::Url::parse(uri);
    return u && is_douyin_url(*u);
  };
  spec.refuse_new_windows = true;
  spec.document_start_scripts = {observer_script()};

  auto app = core.app;
  auto made = run_bounded<Result<platform::HiddenWindowRef>>(
      core, "product-window-open", [app, spec] { return app->open_hidden_window(spec); },
      [](Result<platform::HiddenWindowRef>& late) {
        // After the timeout nobody else receives this window, so it is closed here; a late error
        // or null reference needs nothing.
        if (late && *late) (*late)->close();
      });
  // The outer layer is empty on a timeout, the inner one carries the error of the opening itself.
  if (!made) return fail(std::string(kObserverWindowTimeoutText));
  if (!*made) return fail(made->error());
  (void)(**made)->disable_context_menu();
  return std::move(**made);
}

Status mute_observer_window(core::CoreState& core, const platform::HiddenWindowRef& window) {
  // A late mute result leaves nothing to clean up. After a timeout the window is not closed here.
  auto muted = run_bounded<Status>(
      core, "product-window-mute", [window] { return window->set_muted(true); }, [](Status&) {});
  if (!muted) return fail(std::string(kObserverMuteTimeoutText));
  return *muted;
}

}  // namespace plumacast::product
