#include "plumacast/logins/kuaishou/clear.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/login_common.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/profile_clear.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins::kuaishou {

namespace {

base::Status delete_record(const resolve::ResolveHost& app) {
  auto path = logins::record_path(app, logins::kKuaishou);
  if (!path) return std::unexpected(path.error());
  return logins::remove_record(*path, kClearRecordText);
}

// The window whose engine clears the verified folder: the official window
// when it is open, else an offscreen clean-up window on the folder. None
// when there is no folder and so nothing to clear.
base::Result<resolve::LoginWindowRef> clearing_window(const resolve::ResolveHost& app) {
  if (auto open = logins::find(kWindowLabel)) {
    if (auto moved = open->navigate("about:blank"); !moved) return std::unexpected(moved.error());
    return open;
  }
  auto folder = profile_dir(app);
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*folder, ec))) {
    return resolve::LoginWindowRef{};
  }
  auto host = logins::host();
  if (!host) return base::fail(std::string(kNoWindowsText));
  resolve::LoginWindowSpec spec;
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

base::Status clear_profile(core::CoreState& core, resolve::LoginWindow& window,
                           std::stop_token stop) {
  return logins::clear_with_texts(window, *core.clock, std::move(stop), kClearAnswerWait,
                                  {std::string(kClearFailedText), std::string(kClearDroppedText),
                                   std::string(kClearTimeoutText)});
}

base::Status clear_files(core::CoreState& core, std::stop_token stop) {
  // The hidden probe and the check run on the verified folder under this
  // permit; clearing under it keeps them off the folder meanwhile.
  auto permit = probe_permit().acquire_for(kClearPermitWait, stop, *core.clock);
  if (!permit) return base::fail(std::string(kClearBusyText));
  if (auto deleted = delete_record(*core.app); !deleted) return deleted;
  auto window = clearing_window(*core.app);
  if (!window) return std::unexpected(window.error());
  if (!*window) return {};
  auto cleared = clear_profile(core, **window, stop);
  (void)(*window)->close();
  return cleared;
}

}  // namespace

base::Result<model::SessionStatus> clear_kuaishou_verification(core::CoreState& core,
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
  auto proxy = logins::setting(core);
  if (!proxy) return std::unexpected(proxy.error());
  return status(*core.app, *proxy);
}

}  // namespace plumacast::logins::kuaishou
