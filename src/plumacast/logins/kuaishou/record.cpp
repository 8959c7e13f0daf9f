#include "plumacast/logins/kuaishou/record.hpp"

#include <chrono>
#include <mutex>

#include "plumacast/base/text.hpp"
#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/login_proxy.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins::kuaishou {

base::Result<model::SessionStatus> save_record(core::CoreState& core,
                                               const resolve::LoginWindowRef& window,
                                               std::uint64_t generation, std::string_view proxy,
                                               std::string_view source) {
  // The store lock is taken and released here, before the state mutex.
  auto setting = logins::setting(core);
  if (!setting) return std::unexpected(setting.error());
  if (base::text::trim(*setting) != proxy) return base::fail(std::string(kProxyChangedText));
  {
    std::lock_guard lock(shared().mutex);
    auto& s = shared().state;
    if (!save_allowed(s, generation)) return base::fail(std::string(kStaleSaveText));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(clock().system_now().time_since_epoch())
            .count();
    model::KuaishouApproval record{1, true, now, logins::proxy_digest(proxy), std::string(source)};
    auto path = logins::record_path(*core.app, logins::kKuaishou);
    if (!path) return std::unexpected(path.error());
    // The file work stays under the mutex, so no open, check or clear can
    // slip between the write and the state that trusts it.
    if (auto saved = logins::save_kuaishou(*path, record); !saved) {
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

}  // namespace plumacast::logins::kuaishou
