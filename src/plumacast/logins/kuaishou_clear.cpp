#include "plumacast/logins/kuaishou_clear.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "plumacast/logins/kuaishou_session.hpp"
#include "plumacast/logins/login_common.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/profile_clear.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::kuaishou_verify {

namespace {

Status delete_record(const platform::ResolveHost& app) {
  auto path = sealed_records::record_path(app, sealed_records::kKuaishou);
  if (!path) return std::unexpected(path.error());
  return login_common::remove_record(*path, kClearRecordText);
}

// The window whose engine clears the verified folder: the official window
// when it is open, else an offscreen clean-up window on the folder. None
// when there is no folder and so nothing to clear.
Result<login_windows::LoginWindowRef> clearing_window(const platform::ResolveHost& app) {
  if (auto open = login_windows::find(kWindowLabel)) {
    if (auto moved = open->navigate("about:blank"); !moved) return std::unexpected(moved.error());
    return open;
  }
  auto folder = profile_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*folder, ec))) {
    return login_windows::LoginWindowRef{};
  }
  auto host = login_windows::host();
  if (!host) return fail(std::string(kNoWindowsText));
  login_windows::LoginWindowSpec spec;
  spec.label = std::string(kWindowLabel);
  spec.data_dir = *folder;
  spec.first_uri = "about:blank";
  {
    std::lock_guard lock(shared().mutex);
    spec.proxy = shared().state.window_proxy;
  }
  spec.allow_navigation = [](std::string_view uri) { return uri == "about:blank"; };
  spec.visible = false;
  return host->open(spec);
}

Status clear_profile(core::CoreState& core, login_windows::LoginWindow& window,
                     std::stop_token stop) {
  return login_windows::clear_with_texts(
      window, *core.clock, std::move(stop), kClearAnswerWait,
      {std::string(kClearFailedText), std::string(kClearDroppedText),
       std::string(kClearTimeoutText)});
}

Status clear_files(core::CoreState& core, std::stop_token stop) {
  // The hidden probe and the check run on the verified folder under this
  // permit; clearing under it keeps them off the folder meanwhile.
  auto permit = probe_permit().acquire_for(kClearPermitWait, stop, *core.clock);
  if (!permit) return fail(std::string(kClearBusyText));
  if (auto deleted = delete_record(*core.app); !deleted) return deleted;
  auto window = clearing_window(*core.app);
  if (!window) return std::unexpected(window.error());
  if (!*window) return {};
  auto cleared = clear_profile(core, **window, stop);
  (void)(*window)->close();
  return cleared;
}

}  // namespace

Result<model::SessionStatus> clear_kuaishou_verification(core::CoreState& core,
                                                         std::stop_token stop) {
  if (auto loaded = load_record(*core.app); !loaded) return std::unexpected(loaded.error());
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(shared().mutex);
    clear_started(shared().state);
    mine = shared().state.generation;
  }
  auto cleared = clear_files(core, stop);
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    // A later clear or opening owns the flags now.
    if (s.generation == mine) {
      s.clearing = false;
      if (!cleared) {
        s.last_error = std::string(kClearUnfinishedText);
      } else {
        s.source_address.clear();
        clear_paused_statuses();
      }
    }
  }
  if (!cleared) return std::unexpected(cleared.error());
  auto proxy = login_proxy::setting(core);
  if (!proxy) return std::unexpected(proxy.error());
  return status(*core.app, *proxy);
}

}  // namespace plumacast::kuaishou_verify
