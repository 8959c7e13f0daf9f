#pragma once
// The live check of Kuaishou rooms. Kuaishou throttles anonymous clients,
// so every check of every room runs under one process-wide lock, at least
// 2 s after the previous one, and is refused without a request while the
// platform or the room itself cools down. Anonymous checks try three
// channels (the helper program, the live page, the page probe), the one
// that answered last first; a verified session uses only its page probe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/resolve/host.hpp"
#include "plumacast/sites/arrival_lock.hpp"
#include "plumacast/sites/kuaishou/client.hpp"
#include "plumacast/sites/kuaishou/cooldown.hpp"

namespace plumacast::sites::kuaishou {

template <class T>
using KuaishouResult = std::expected<T, KuaishouError>;

struct KuaishouCheckState {
  std::string proxy_key;  // the trimmed proxy setting it was built for
  std::optional<os::SteadyTime> last_check_at;
  std::optional<os::SteadyTime> channel_cooldown_until;
  KuaishouCooldowns room_cooldowns;
  std::shared_ptr<KuaishouHttpClient> client;
  std::uint32_t rate_limit_strikes = 0;  // saturating
  bool home_visited = false;
  KuaishouChannel preferred_channel = KuaishouChannel::helper;
};

inline constexpr std::size_t kKuaishouPageLimit = 3 * 1024 * 1024;
inline constexpr std::string_view kKuaishouChannelCooldownText =
    "快手检测暂未确认，平台明确限频后的快手通道冷却中；任务已保留，将自动重试";

// The cached client, built on first use for the state's proxy: "快手检测代理
// 地址无效" or "快手检测会话创建失败" with the client's error as cause. A
// failed build caches nothing.
KuaishouResult<std::shared_ptr<KuaishouHttpClient>> kuaishou_http_client(KuaishouCheckState& state);

// The two channels that are not plain HTTP.
struct KuaishouChannels {
  // Channel 0: the room (its source the page URL), the settings.
  std::function<base::Result<model::ResolveResult>(const resolve::ResolveHost&, const model::Room&,
                                                   const model::Settings&, std::stop_token)>
      helper;
  // Channel 2: the page URL, the settings, the room.
  std::function<base::Result<model::ResolveResult>(const resolve::ResolveHost&, std::string_view,
                                                   const model::Settings&, const model::Room&,
                                                   std::stop_token)>
      probe;
};

// The helper program and the page probe as the program runs them.
KuaishouChannels default_kuaishou_channels();

// Takes one of the program's resolve permits for a check whose turn has
// come; none when the stop came first. A check waiting for its turn holds
// no permit, so rooms queued here never keep other platforms waiting.
using KuaishouAdmission = std::function<std::optional<os::Semaphore::Permit>(std::stop_token)>;

// The state with its lock and what a check runs with. The program has one;
// tests make their own on a fake clock.
struct KuaishouChecks {
  explicit KuaishouChecks(os::Clock& clock = os::real_clock(),
                          KuaishouChannels channels = default_kuaishou_channels(),
                          logins::kuaishou::Services& session = logins::kuaishou::services())
      : clock(clock), channels(std::move(channels)), session(session) {}
  os::Clock& clock;
  KuaishouChannels channels;
  logins::kuaishou::Services& session;
  KuaishouAdmission admission;  // empty: no permit taken
  ArrivalOrderLock lock;
  KuaishouCheckState state;  // only under `lock`
};

KuaishouChecks& process_kuaishou_checks();

// The room's live check. Waits for its turn without limit; a stop request
// ends the wait, a running channel and every pause, and leaves no trace.
base::Result<model::ResolveResult> resolve_kuaishou(
    const resolve::ResolveHost& app, const model::Room& room, const model::Settings& settings,
    std::stop_token stop = {}, KuaishouChecks& checks = process_kuaishou_checks());

// The key of the room's cool-down: its live page, else its normalised link.
std::string kuaishou_room_key(std::string_view source);

// Runs with the lock held.
KuaishouResult<model::ResolveResult> check_kuaishou_room(
    const resolve::ResolveHost& app, const model::Room& room, const model::Settings& settings,
    logins::kuaishou::FetchMode::Kind mode, KuaishouChecks& checks, std::stop_token stop);

// Channel 1: the warm-up of the site's root page while none answered 2xx
// yet, then the live page itself, read by the page-state reader.
KuaishouResult<model::ResolveResult> fetch_kuaishou_live_page(
    KuaishouChecks& checks, const KuaishouHttpClient& client, std::string_view page_url,
    const model::Settings& settings, const model::Room& room, std::stop_token stop);

// The session-mode check: the page probe in the session's profile, its
// answer dropped when the session changed meanwhile.
KuaishouResult<model::ResolveResult> probe_kuaishou_with_session(
    const resolve::ResolveHost& app, std::string_view page_url, const model::Settings& settings,
    const model::Room& room, logins::kuaishou::Services& session, std::stop_token stop);

}  // namespace plumacast::sites::kuaishou
