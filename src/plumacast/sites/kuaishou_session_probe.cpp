/*
 * Guards page checks that depend on a Kuaishou login against that login changing halfway. The
 * check runs on its own thread, and the caller's thread alternates between a validity test and a
 * short wait for the answer until one of them settles the outcome. probe_verification_window ties
 * validity to the shared generation number and sets a time limit; check_page ties it to a lease
 * and leaves the limit to the hidden window. Callers reach the latter through the object that
 * verified_services returns.
 */
#include "plumacast/sites/kuaishou_session_probe.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "plumacast/logins/kuaishou_session.hpp"
#include "plumacast/os/future.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/kuaishou_page_probe.hpp"

namespace plumacast::kuaishou_verify {

namespace {

class VerifiedServices final : public Services {
 public:
  std::optional<Result<model::ResolveResult>> check_page(const platform::ResolveHost& app,
                                                         const ProbeLease& lease,
                                                         const PageProbe& probe,
                                                         std::stop_token stop) override {
    // Needs its namespace: inside the class the plain name means this override, which would
    // recurse.
    return kuaishou_verify::check_page(app, lease, probe, std::move(stop));
  }
};

}  // namespace

std::optional<Result<model::ResolveResult>> run_watched(const ProbeWork& work,
                                                        const std::function<bool()>& still_current,
                                                        std::optional<runtime::Duration> limit,
                                                        std::string_view timeout_text,
                                                        runtime::Clock& clock,
                                                        std::stop_token stop) {
  std::stop_source work_stop;
  // The promise moves into the worker and the future stays with the watch, so the answer crosses
  // threads through this pair alone.
  auto [promise, future] = runtime::one_shot<Result<model::ResolveResult>>();
  std::jthread worker([&work, p = std::move(promise), token = work_stop.get_token()]() mutable {
    try {
      p.set_value(work(token));
    } catch (const std::exception& e) {
      // Without the catch, a std::exception from the work would leave the thread's function and
      // terminate the process.
      p.set_value(fail(std::string("快手页面检查失败：") + e.what()));
    }
  });
  // The worker is told to stop and awaited on every way out, so nothing it
  // touches outlives this call.
  auto finish = [&](std::optional<Result<model::ResolveResult>> out) {
    // The stop must come before the join, or a change seen early would still wait for the work to
    // run its full length. How fast this returns depends on how soon the work heeds its token.
    work_stop.request_stop();
    worker.join();
    return out;
  };
  // Without a limit the deadline is the largest time point, so the timeout below is not reached
  // and each wait is the full interval.
  const auto deadline = limit ? clock.now() + *limit : runtime::SteadyTime::max();
  while (true) {
    if (!still_current()) return finish(std::nullopt);
    const auto now = clock.now();
    if (now >= deadline) return finish(fail(std::string(timeout_text)));
    const auto wait = std::min<runtime::Duration>(kWatchInterval, deadline - now);
    auto answer = future.get_for(wait, stop, clock);
    if (answer) {
      // An answer can arrive up to 100 ms after the last test. One that was read under a login
      // replaced in that gap is dropped here.
      if (!still_current()) return finish(std::nullopt);
      return finish(std::move(*answer));
    }
    switch (answer.error()) {
      case runtime::FutureError::timed_out:
        continue;
      // The caller's stop ends the wait at once and yields a failure with a text, unlike a changed
      // login, which yields none.
      case runtime::FutureError::stopped:
        return finish(fail(std::string(platform::kProbeStoppedText)));
      case runtime::FutureError::abandoned:
        return finish(fail("快手页面检查没有返回结果"));
    }
  }
}

std::optional<Result<model::ResolveResult>> probe_verification_window(
    login_windows::LoginWindow& window, std::string_view target, std::uint64_t generation,
    runtime::Clock& clock, std::stop_token stop) {
  // The work refers to this local from another thread; that holds because run_watched joins the
  // worker before it returns.
  const std::string room(target);
  return run_watched(
      [&](std::stop_token work_stop) {
        return platform::probe_kuaishou_window(window, room, std::move(work_stop), clock);
      },
      [generation] {
        std::lock_guard lock(shared().mutex);
        return shared().state.generation == generation;
      },
      kWindowProbeLimit, kWindowProbeTimeoutText, clock, std::move(stop));
}

std::optional<Result<model::ResolveResult>> check_page(const platform::ResolveHost& app,
                                                       const ProbeLease& lease,
                                                       const PageProbe& probe,
                                                       std::stop_token stop) {
  // The hidden window bounds itself to 20 s; the watch only ends it early.
  return run_watched(
      [&](std::stop_token work_stop) {
        return platform::kuaishou_webview_probe(
            lease.profile, app, probe.page,
            [&](platform::HiddenWindow& window, std::stop_token check_stop) {
              return probe_target_page(window, true, probe.page, probe.quality, probe.room_name,
                                       std::move(check_stop));
            },
            probe.proxy, std::move(work_stop));
      },
      [&lease] { return session_is_fresh(lease); }, std::nullopt, "", clock(), std::move(stop));
}

Services& verified_services() {
  // Built on the first call and shared by all callers; the language makes that first construction
  // thread-safe.
  static VerifiedServices s;
  return s;
}

}  // namespace plumacast::kuaishou_verify
