/*
 * Ends a Taobao login in two stages. The shared state is changed first, under the mutex, so the
 * approval is gone before any slow work starts; then the record is rewritten and the profile wiped
 * through a temporary window while the request gate is held. The attempt number taken at the start
 * decides whether this run may still write the flags at the end. A failed wipe does not bring the
 * approval back.
 */
#include "plumacast/login_windows/taobao/clear.hpp"

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/login_windows/taobao/login.hpp"
#include "plumacast/login_windows/taobao/window.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/profile_clear.hpp"
#include "plumacast/sites/taobao/taobao.hpp"

namespace plumacast::login_windows::taobao {

namespace {

constexpr std::string_view kNoWindowsText = "当前运行环境没有界面窗口，无法清理淘宝官方窗口";

base::Status rewrite_record(core::CoreState& core, std::uint64_t mine) {
  auto path = record_path(*core.app);
  if (!path) return std::unexpected(path.error());
  if (auto saved = save_record(*path, std::nullopt); !saved) return saved;
  std::lock_guard lock(shared().mutex);
  auto& s = shared().state;
  // Lowered once the record has been written; if the write fails, the flag set at the start of the
  // clearing stays up. A newer attempt keeps its own value.
  if (s.attempt == mine) s.record_unreadable = false;
  return {};
}

base::Status clear_profile(core::CoreState& core, resolve::LoginWindow& window,
                           std::stop_token stop) {
  return logins::clear_with_texts(window, *core.clock, std::move(stop), kClearAnswerWait,
                                  {std::string(kClearFailedText), std::string(kClearDroppedText),
                                   std::string(kClearTimeoutText)});
}

base::Status clear_files(core::CoreState& core, std::string_view proxy, std::uint64_t mine,
                         std::stop_token stop) {
  // Comes before the wait for the gate, so the stored approval is gone even if the wait or the
  // wipe fails.
  if (auto rewritten = rewrite_record(core, mine); !rewritten) return rewritten;
  // A session-mode check or a login command on the profile ends first,
  // and none starts while the profile is wiped.
  auto permit = request_gate().acquire_for(kClearGateWait, stop, *core.clock);
  if (!permit) return base::fail(std::string(kClearGateText));
  // Done with the gate held and before the clean-up window opens on the profile.
  if (auto closed = close_old_window(core); !closed) return closed;
  // A fresh UUID in the label keeps this window apart from one left by an earlier clearing.
  auto spec =
      open_window(*core.app, std::string(kClearWindowPrefix) + base::ids::new_uuid_v4(), proxy);
  if (!spec) return std::unexpected(spec.error());
  spec->visible = false;
  auto host = logins::host();
  if (!host) return base::fail(std::string(kNoWindowsText));
  auto window = host->open(*spec);
  if (!window) return std::unexpected(window.error());
  auto cleared = clear_profile(core, **window, std::move(stop));
  (void)(*window)->close();
  // The result is returned after the window is closed, so a failed wipe does not leave it open.
  return cleared;
}

}  // namespace

base::Result<model::SessionStatus> clear_taobao_login(core::CoreState& core, std::stop_token stop) {
  if (auto loaded = ensure_loaded(*core.app); !loaded) return std::unexpected(loaded.error());
  auto setting = logins::setting(core);
  if (!setting) return std::unexpected(setting.error());
  const std::string proxy(base::text::trim(*setting));
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    if (s.clearing) return base::fail(std::string(kClearRunningText));
    // The new attempt number marks this run; a later operation that raises it takes over the
    // flags.
    mine = ++s.attempt;
    s.generation += 1;
    s.clearing = true;
    s.record_unreadable = true;
    s.logging_in = false;
    s.approval.reset();
    s.page_observer.reset();
  }
  auto cleared = clear_files(core, proxy, mine, stop);
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    // A later operation owns the flags now.
    if (s.attempt == mine) {
      s.needs_verification = false;
      // Lowered after a failure too, otherwise each retry would be refused as already running.
      s.clearing = false;
      s.last_error = cleared ? "" : std::string(kClearUnfinishedText);
    }
  }
  if (!cleared) return std::unexpected(cleared.error());
  // Reached after a complete clearing; a failed one returns above and keeps the fetch statuses.
  sites::taobao::clear_fetch_statuses();
  return status(*core.app, proxy);
}

}  // namespace plumacast::login_windows::taobao
