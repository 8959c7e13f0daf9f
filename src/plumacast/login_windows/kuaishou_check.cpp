/*
 * Checks the open Kuaishou window on request and saves its session if the page passes. The steps
 * run from cheap to slow: record, permit, shared state, requested room, window, proxy, and last
 * the probe of the page. The state is locked briefly before and after the probe, with the
 * generation copied at the start showing whether the answer still applies. The permit lasts over
 * all of this, the mutex does not.
 */
#include "plumacast/login_windows/kuaishou_check.hpp"

#include <mutex>
#include <string>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/kuaishou_record.hpp"
#include "plumacast/logins/kuaishou_session.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/sites/kuaishou_session_probe.hpp"

namespace plumacast::kuaishou_verify {

Result<model::SessionStatus> check_kuaishou_verification(core::CoreState& core,
                                                         std::string_view source,
                                                         std::stop_token stop) {
  if (auto loaded = load_record(*core.app); !loaded) return std::unexpected(loaded.error());
  // Held to the end, save included: nothing else works on the verified
  // folder meanwhile.
  auto permit = probe_permit().acquire_for(kCheckPermitWait, stop, *core.clock);
  if (!permit) return fail(std::string(kCheckBusyText));
  std::uint64_t snapshot = 0;
  std::string target;
  {
    // One lock covers both copies, so the generation and the target belong to the same state.
    std::lock_guard lock(shared().mutex);
    const auto& s = shared().state;
    if (s.clearing) return fail(std::string(kCheckClearingText));
    snapshot = s.generation;
    target = s.source_address;
  }
  auto asked = canonical_source(source);
  // A source with no canonical form is refused with the same text as a different room.
  if (!asked || *asked != target) return fail(std::string(kCheckOtherTargetText));
  auto window = login_windows::find(kWindowLabel);
  if (!window) return fail(std::string(kCheckNoWindowText));
  auto setting = login_proxy::setting(core);
  if (!setting) return std::unexpected(setting.error());
  const std::string proxy(text::trim(*setting));
  {
    std::lock_guard lock(shared().mutex);
    // The window still runs on the proxy it was opened with, so a session seen through it is not
    // saved under another setting.
    if (sealed_records::proxy_digest(proxy) != shared().state.window_proxy_digest)
      return fail(std::string(kProxyChangedText));
  }
  auto uri = window->current_uri();
  if (!uri) return std::unexpected(uri.error());
  if (canonical_source(*uri).value_or("") != target) {
    // The probe then waits for the room page to arrive.
    if (!url::Url::parse(target)) return fail("快手直播间地址无效");
    if (auto moved = window->navigate(target); !moved) return std::unexpected(moved.error());
  }
  auto probe = probe_verification_window(*window, target, snapshot, *core.clock, stop);
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    if (!probe || s.generation != snapshot || s.clearing)
      return fail(std::string(kCheckCancelledText));
    // The probe has two layers: empty outside means it was dropped, an error inside means the page
    // could not be judged, which counts as needing verification again.
    if (!*probe) {
      s.verifying = false;
      s.needs_verification = true;
      return std::unexpected(probe->error());
    }
    if ((*probe)->needs_verification) {
      s.verifying = false;
      s.needs_verification = true;
      return fail(std::string(kCheckStillWalledText));
    }
    if ((*probe)->live && (*probe)->stream_url.empty()) {
      s.verifying = false;
      return fail(std::string(kCheckNoStreamText));
    }
  }
  // Passes the generation copied at the start, not a fresh one, so the save is tied to the state
  // that was checked.
  return save_record(core, window, snapshot, proxy, target);
}

}  // namespace plumacast::kuaishou_verify
