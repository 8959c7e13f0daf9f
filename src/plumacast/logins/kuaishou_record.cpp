#include "plumacast/logins/kuaishou_record.hpp"

#include <chrono>
#include <mutex>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/kuaishou_session.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::kuaishou_verify {

Result<model::SessionStatus> save_record(core::CoreState& core,
                                         const login_windows::LoginWindowRef& window,
                                         std::uint64_t generation, std::string_view proxy,
                                         std::string_view source) {
  // The store lock is taken and released here, before the state mutex.
  auto setting = login_proxy::setting(core);
  if (!setting) return std::unexpected(setting.error());
  if (text::trim(*setting) != proxy) return fail(std::string(kProxyChangedText));
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    if (!save_allowed(s, generation)) return fail(std::string(kStaleSaveText));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch())
            .count();
    model::KuaishouApproval record{1, true, now, sealed_records::proxy_digest(proxy),
                                   std::string(source)};
    auto path = sealed_records::record_path(*core.app, sealed_records::kKuaishou);
    if (!path) return std::unexpected(path.error());
    // The file work stays under the mutex, so no open, check or clear can
    // slip between the write and the state that trusts it.
    if (auto saved = sealed_records::save_kuaishou(*path, record); !saved) {
      save_failed(s);
      return std::unexpected(saved.error());
    }
    record_saved(s, std::move(record));
  }
  // Rooms held for want of a session are free to try the new one.
  clear_paused_statuses();
  if (window) (void)window->close();
  return status(*core.app, proxy);
}

}  // namespace plumacast::kuaishou_verify
