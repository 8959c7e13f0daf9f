/*
 * Runs a Kuaishou page check on a worker thread while the calling thread keeps asking whether the
 * login state under it still holds. Both probes go through run_watched and differ in the work they
 * hand over, in the validity test (a generation number or a lease) and in whether the watch has a
 * limit. The result has two layers: an empty optional means the state changed, a filled one
 * carries the check's own answer or failure. verified_services puts the lease-based probe behind
 * the Services interface.
 */
#include "plumacast/sites/kuaishou/session_probe.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/os/future.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/kuaishou/page_probe.hpp"

namespace plumacast::sites::kuaishou {

namespace {

class VerifiedServices final : public logins::kuaishou::Services {
 public:
  std::optional<base::Result<model::ResolveResult>> check_page(
      const resolve::ResolveHost& app, const logins::kuaishou::ProbeLease& lease,
      const logins::kuaishou::PageProbe& probe, std::stop_token stop) override {
    // The qualified name picks the free function; a bare check_page would find this member first
    // and call itself without end.
    return sites::kuaishou::check_page(app, lease, probe, std::move(stop));
  }
};

}  // namespace

std::optional<base::Result<model::ResolveResult>> run_watched(
    const ProbeWork& work, const std::function<bool()>& still_current,
    std::optional<os::Duration> limit, std::string_view timeout_text, os::Clock& clock,
    std::stop_token stop) {
  // The work gets this source's token, not the caller's, so a caller's stop reaches it through
  // finish, once the watch has noticed it.
  std::stop_source work_stop;
  auto [promise, future] = os::one_shot<base::Result<model::ResolveResult>>();
  std::jthread worker([&work, p = std::move(promise), token = work_stop.get_token()]() mutable {
    try {
      p.set_value(work(token));
    } catch (const std::exception& e) {
      p.set_value(base::fail(std::string("快手页面检查失败：") + e.what()));
    }
  });
  // The worker is told to stop and awaited on every way out, so nothing it
  // touches outlives this call.
  auto finish = [&](std::optional<base::Result<model::ResolveResult>> out) {
    work_stop.request_stop();
    worker.join();
    return out;
  };
  const auto deadline = limit ? clock.now() + *limit : os::SteadyTime::max();
  while (true) {
    // Tested before the deadline, so a change and a timeout found in the same round are reported
    // as the change.
    if (!still_current()) return finish(std::nullopt);
    const auto now = clock.now();
    if (now >= deadline) return finish(base::fail(std::string(timeout_text)));
    // The last wait shrinks to what is left: 19.95 s into a 20 s limit it is 50 ms, not 100 ms.
    const auto wait = std::min<os::Duration>(kWatchInterval, deadline - now);
    auto answer = future.get_for(wait, stop, clock);
    if (answer) {
      // The state may have moved on during the wait that brought this answer, so it is tested once
      // more before the answer is used.
      if (!still_current()) return finish(std::nullopt);
      return finish(std::move(*answer));
    }
    switch (answer.error()) {
      case os::FutureError::timed_out:
        continue;
      case os::FutureError::stopped:
        return finish(base::fail(std::string(resolve::kProbeStoppedText)));
      case os::FutureError::abandoned:
        return finish(base::fail("快手页面检查没有返回结果"));
    }
  }
}

std::optional<base::Result<model::ResolveResult>> probe_verification_window(
    resolve::LoginWindow& window, std::string_view target, std::uint64_t generation,
    os::Clock& clock, std::stop_token stop) {
  const std::string room(target);
  return run_watched(
      [&](std::stop_token work_stop) {
        return sites::kuaishou::probe_kuaishou_window(window, room, std::move(work_stop), clock);
      },
      [generation] {
        // Held for the comparison alone, so other threads can move the generation on between two
        // polls.
        std::lock_guard lock(logins::kuaishou::shared().mutex);
        return logins::kuaishou::shared().state.generation == generation;
      },
      kWindowProbeLimit, kWindowProbeTimeoutText, clock, std::move(stop));
}

std::optional<base::Result<model::ResolveResult>> check_page(
    const resolve::ResolveHost& app, const logins::kuaishou::ProbeLease& lease,
    const logins::kuaishou::PageProbe& probe, std::stop_token stop) {
  // The hidden window bounds itself to 20 s; the watch only ends it early.
  return run_watched(
      [&](std::stop_token work_stop) {
        return resolve::kuaishou_webview_probe(
            lease.profile, app, probe.page,
            [&](resolve::HiddenWindow& window, std::stop_token check_stop) {
              return probe_target_page(window, true, probe.page, probe.quality, probe.room_name,
                                       std::move(check_stop));
            },
            probe.proxy, std::move(work_stop));
      },
      [&lease] { return logins::kuaishou::session_is_fresh(lease); }, std::nullopt, "",
      logins::kuaishou::clock(), std::move(stop));
}

logins::kuaishou::Services& verified_services() {
  static VerifiedServices s;
  return s;
}

}  // namespace plumacast::sites::kuaishou
