/*
 * Turns the session of the already open Kuaishou window into a saved one, in a single pass.
 * Generation and target are copied under the shared mutex, the window is compared with them and
 * probed with the mutex free, and the mutex is taken again to judge the result. If the generation
 * has moved by then, the result is dropped. Refusals before the probe set no flag in this
 * function.
 */
#include "plumacast/login_windows/kuaishou/check.hpp"

#include <mutex>
#include <string>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/kuaishou/record.hpp"
#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/kuaishou/session_probe.hpp"

namespace plumacast::login_windows::kuaishou {

base::Result<model::SessionStatus> check_kuaishou_verification(core::CoreState& core,
                                                               std::string_view source,
                                                               std::stop_token stop) {
  if (auto loaded = logins::kuaishou::load_record(*core.app); !loaded)
    return std::unexpected(loaded.error());
  // Held to the end, save included: nothing else works on the verified
  // folder meanwhile.
  auto permit = logins::kuaishou::probe_permit().acquire_for(kCheckPermitWait, stop, *core.clock);
  if (!permit) return base::fail(std::string(kCheckBusyText));
  std::uint64_t snapshot = 0;
  std::string target;
  {
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    const auto& s = logins::kuaishou::shared().state;
    if (s.clearing) return base::fail(std::string(kCheckClearingText));
    snapshot = s.generation;
    target = s.source_address;
  }
  auto asked = logins::kuaishou::canonical_source(source);
  if (!asked || *asked != target) return base::fail(std::string(kCheckOtherTargetText));
  auto window = logins::find(logins::kuaishou::kWindowLabel);
  if (!window) return base::fail(std::string(kCheckNoWindowText));
  auto setting = logins::setting(core);
  if (!setting) return std::unexpected(setting.error());
  // Trimmed as it is on opening, so spaces around the setting do not give another digest.
  const std::string proxy(base::text::trim(*setting));
  {
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    if (logins::proxy_digest(proxy) != logins::kuaishou::shared().state.window_proxy_digest)
      return base::fail(std::string(logins::kuaishou::kProxyChangedText));
  }
  auto uri = window->current_uri();
  if (!uri) return std::unexpected(uri.error());
  // An address without a room form becomes an empty string, which differs from the target and so
  // leads to a navigation.
  if (logins::kuaishou::canonical_source(*uri).value_or("") != target) {
    // The probe then waits for the room page to arrive.
    if (!resolve::url::Url::parse(target)) return base::fail("快手直播间地址无效");
    if (auto moved = window->navigate(target); !moved) return std::unexpected(moved.error());
  }
  auto probe =
      sites::kuaishou::probe_verification_window(*window, target, snapshot, *core.clock, stop);
  {
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    auto& s = logins::kuaishou::shared().state;
    // Tested first: an empty outer value holds no result to read, and after a moved generation the
    // flags belong to another operation and stay untouched.
    if (!probe || s.generation != snapshot || s.clearing)
      return base::fail(std::string(kCheckCancelledText));
    if (!*probe) {
      s.verifying = false;
      s.needs_verification = true;
      return std::unexpected(probe->error());
    }
    if ((*probe)->needs_verification) {
      s.verifying = false;
      s.needs_verification = true;
      return base::fail(std::string(kCheckStillWalledText));
    }
    // An offline room goes on to the save. A live one without a stream is refused, with
    // needs_verification left as it was.
    if ((*probe)->live && (*probe)->stream_url.empty()) {
      s.verifying = false;
      return base::fail(std::string(kCheckNoStreamText));
    }
  }
  return logins::kuaishou::save_record(core, window, snapshot, proxy, target);
}

}  // namespace plumacast::login_windows::kuaishou
