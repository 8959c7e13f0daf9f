#pragma once
// The BIGO live check: the room's official page in a hidden window, its own
// studio-info answer caught by the hook, and the page's login state read by
// a small script. Outcomes that only the user can resolve hold the room (no
// window) until the login changes, a later check gives a result, or 30
// minutes pass.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/hidden_window.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/sites/bigo/studio.hpp"

namespace plumacast::sites::bigo {

inline constexpr std::string_view kProbeLabel = "bigo-source-probe";
inline constexpr std::string_view kProbeTitle = "BIGO 直播状态检查";
inline constexpr std::string_view kSessionFolder = "bigo-login-profile";
inline constexpr std::string_view kAnonymousFolder = "bigo-anonymous-profile";
inline constexpr std::string_view kProbeUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/131.0.0.0 Safari/537.36";
inline constexpr std::string_view kFetchingText = "正在确认 BIGO 官方直播状态";
inline constexpr std::string_view kLoginChangedText =
    "BIGO状态暂未确认：登录状态已变化，请重新检测";
inline constexpr std::string_view kSessionChangedText =
    "BIGO登录会话已失效或账号发生变化，请重新登录";
inline constexpr std::string_view kInitTimeoutText = "BIGO 页面检查初始化超时";
inline constexpr std::string_view kInitFailedText =
    "BIGO 官方网页环境未就绪，请检查 WebView2 运行环境";

inline constexpr auto kLockWait = std::chrono::seconds(20);
inline constexpr auto kInitWait = std::chrono::seconds(5);
inline constexpr auto kPageDeadline = std::chrono::seconds(30);
inline constexpr auto kRound = std::chrono::milliseconds(500);
// A window still off the room page this long after it was sent there is
// sent again, at most `kPageAskAgain` times.
inline constexpr auto kPageGoneWait = std::chrono::seconds(5);
inline constexpr int kPageAskAgain = 2;
inline constexpr auto kHoldLimit = std::chrono::minutes(30);
inline constexpr std::size_t kHoldRooms = 256;

// What a BIGO check gets of the saved login: an account (none: anonymous)
// and the login generation it was taken at.
struct FetchMode {
  std::optional<std::string> account_id;
  std::uint64_t generation = 0;
};

// The login records live elsewhere and are installed at start-up; until
// they are, every check runs anonymously at generation 0 and stays current.
struct LoginSeam {
  // The fetch mode for the route's proxy address, or the pause text.
  std::function<base::Result<FetchMode>(std::string_view proxy)> fetch_session;
  std::function<bool(const FetchMode&)> session_is_current;
  std::function<void(const FetchMode&, std::string_view text)> mark_session_failed;
};
void install_login_seam(LoginSeam seam);

// One probe window at a time; the BIGO log-out takes it too.
class PageCheckLock {
 public:
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();
    explicit operator bool() const { return lock_ != nullptr; }

   private:
    friend class PageCheckLock;
    explicit Held(PageCheckLock* lock) : lock_(lock) {}
    PageCheckLock* lock_ = nullptr;
  };
  // Empty when the wait ran out or a stop was requested.
  Held acquire(os::Clock& clock, std::chrono::milliseconds wait, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool held_ = false;
};
PageCheckLock& page_check_lock();

// The object the page-state script answers.
struct PageState {
  bool ready = false;
  bool logged_in = false;
  std::string account_id;
  bool login_required = false;
};
std::string page_state_script();
std::optional<PageState> read_page_state(const base::json::Value& value);

// Mutes the probe page and reads the mute back; the hook's script and
// channel are part of the window's creation, before its first load.
// Answers within 5 s: none on time-out, false when the view refuses.
std::optional<bool> install_probe_hooks(resolve::HiddenWindow& window);

using ProbeAnswer = std::variant<model::ResolveResult, bigo::BigoProbeOutcome, std::string>;

struct ProbeInput {
  std::string source;
  std::string room_id;
  std::string proxy;
  FetchMode mode;
  os::Clock* clock = &os::real_clock();
  std::stop_token stop;
};
// The page probe: lock, window, hook, navigation and polling; the window is
// closed on every way out. A text answer is a failed initialisation.
ProbeAnswer probe_room_page(const resolve::ResolveHost& app, const ProbeInput& input);

// The rooms held on an outcome only the user can resolve. A hold answers
// while the login generation it was stored under stays, for 30 minutes at
// most; at 256 rooms the oldest hold gives way to a new room.
class HoldMap {
 public:
  std::optional<bigo::BigoProbeOutcome> held(std::string_view room_id, std::uint64_t generation,
                                             os::SteadyTime now);
  void hold(std::string_view room_id, bigo::BigoProbeOutcome outcome, std::uint64_t generation,
            os::SteadyTime now);
  // A check with a result lets the room go.
  void release(std::string_view room_id);
  void clear();
  std::size_t size() const;

 private:
  struct Hold {
    bigo::BigoProbeOutcome outcome;
    std::uint64_t generation;
    os::SteadyTime stored_at;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Hold, std::less<>> rooms_;
};
// The holds of the BIGO checks.
HoldMap& holds();

// Empties the hold map (tests).
void reset_holds();

}  // namespace plumacast::sites::bigo

namespace plumacast::sites::bigo {

// The whole check of one BIGO room, as the dispatcher runs it. Fetch
// statuses go to the core's event log when a core is given.
base::Result<model::ResolveResult> check_room(const resolve::ResolveHost& app,
                                              core::CoreState* core, const model::Room& room,
                                              const model::Settings& settings,
                                              std::stop_token stop = {});

}  // namespace plumacast::sites::bigo
