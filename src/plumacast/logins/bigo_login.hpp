#pragma once
// The optional BIGO login: the process-wide login state, its sealed record
// bigo-login.dat and the fetch mode the BIGO checks take from it. The
// official window and its confirmation are in windows/bigo_window.hpp.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/login_common.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/logins.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::logins {

using Approval = model::BigoApproval;

inline constexpr std::string_view kWindowLabel = "bigo-login";
inline constexpr std::string_view kProfileFolder = "bigo-login-profile";
inline constexpr std::string_view kUnreadableText =
    "BIGO本机登录记录暂时无法读取，请重新登录或退出并清除会话";
inline constexpr std::string_view kUnconfirmedText =
    "登录尚未确认，请完成官网操作后重新点击“BIGO登录”";

struct BigoLoginState {
  std::string last_error;
  bool failed = false;
  std::string window_proxy_digest;
  std::optional<Approval> record;
  std::uint64_t generation = 0;
  bool loaded = false;
  bool logging_in = false;
  bool clearing = false;
};

// The state and the lock that guards it (the BIGO state lock).
using Shared = logins::Guarded<BigoLoginState>;
Shared& shared();

// The BIGO login operation lock (one permit): opening, every confirmation
// pass and the log-out.
os::Semaphore& operation_lock();

// The wall clock the record rules read (tests put a fake one here).
void use_clock(os::Clock& clock);
os::Clock& clock();

// What a BIGO check gets: the account (none: anonymous) and the generation
// it was taken at.
struct BigoFetchMode {
  std::optional<std::string> account_id;
  std::uint64_t generation = 0;

  friend bool operator==(const BigoFetchMode&, const BigoFetchMode&) = default;
};

base::Result<std::filesystem::path> cache_path(const resolve::ResolveHost& app);
base::Result<std::string> seal(std::string_view bytes, bool protect);
base::Status save_cache(const std::filesystem::path& path, const Approval& record);

// The rules a loaded record must meet at `now` (Unix seconds).
bool record_is_valid(const Approval& record, std::int64_t now);

// Reads bigo-login.dat once per run; a damaged record sets `failed`.
base::Status load_cache(const resolve::ResolveHost& app);

// The fetch mode for the BIGO proxy address, or a pause text.
base::Result<BigoFetchMode> fetch_session(const resolve::ResolveHost& app, std::string_view proxy);
void mark_session_failed(const BigoFetchMode& mode, std::string_view text);
bool session_is_current(const BigoFetchMode& mode);

// Wipes the window folder's cookies, then all its website data; the verdict
// goes to the slot.
base::Status clear_profile_data(resolve::LoginWindow& window,
                                std::shared_ptr<resolve::ClearOutcomeSlot> slot);
// The engine offers no password saving in its views, so there is nothing
// to turn off; kept so the window's set-up reads as the platform's.
void disable_password_autosave(resolve::LoginWindow& window);

// The status for the BIGO proxy address.
base::Result<model::LoginStatus> status(const resolve::ResolveHost& app, std::string_view proxy);

}  // namespace plumacast::logins
