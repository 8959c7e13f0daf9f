#pragma once
// The optional TikTok login: the process-wide login state, the sealed
// session record tiktok-login.dat, the cookie and session rules and what the
// authorised TikTok check takes from them. The official window and its
// confirmation are in windows/tiktok_window.hpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/login_common.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/logins.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/resolve/net.hpp"

namespace plumacast::logins::tiktok {

inline constexpr std::string_view kSiteDomain = "tiktok.com";
inline constexpr std::string_view kMainHost = "www.tiktok.com";
inline constexpr std::string_view kWindowLabel = "tiktok-login";
inline constexpr std::string_view kProfileFolder = "tiktok-login-profile";
inline constexpr std::size_t kMaxCookies = 256;
inline constexpr std::int64_t kMaxAge = 604800;
inline constexpr std::string_view kDamagedText =
    "TK 本机登录缓存暂时无法读取，请重新登录或选择清除；公开直播仍可匿名录制";

struct TikTokLoginState {
  std::string last_error;
  std::string window_proxy_digest;
  std::string source_address;
  std::uint64_t generation = 0;
  std::shared_ptr<const model::Payload> record;
  bool loaded = false;
  bool logging_in = false;
  bool clearing = false;
  bool verified = false;
};

using Shared = logins::Guarded<TikTokLoginState>;
Shared& shared();

// The TikTok login operation lock (one permit).
os::Semaphore& operation_lock();

// The wall clock the session rules read (tests put a fake one here).
void use_clock(os::Clock& clock);
os::Clock& clock();
std::int64_t unix_now();

using Session = std::pair<std::shared_ptr<const model::Payload>, std::uint64_t>;

base::Result<std::filesystem::path> cache_path(const resolve::ResolveHost& app);
base::Result<std::string> seal(std::string_view bytes, bool protect);
base::Status save_cache(const std::filesystem::path& path, const model::Payload& payload);

bool is_site_host(std::string_view host);
bool cookie_is_valid(const model::Cookie& cookie, std::int64_t now);
bool session_is_valid(const model::Payload& payload, std::string_view proxy, std::int64_t now);

// Reads tiktok-login.dat once per run; a damaged record sets `last_error`.
base::Status load_cache(const resolve::ResolveHost& app);

std::optional<Session> authorized_session(const resolve::ResolveHost& app, std::string_view proxy);
bool session_is_current(const Session& session);
// The cookies of the payload that pass the rules now, for an HTTP client.
std::shared_ptr<resolve::net::CookieJar> session_cookie_jar(const model::Payload& payload);

// Wipes the window folder's cookies, then all its website data; the verdict
// goes to the slot.
base::Status clear_profile_data(resolve::LoginWindow& window,
                                std::shared_ptr<resolve::ClearOutcomeSlot> slot);

base::Result<model::LoginStatus> status(const resolve::ResolveHost& app, std::string_view proxy);

}  // namespace plumacast::logins::tiktok
