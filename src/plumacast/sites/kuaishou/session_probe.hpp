#pragma once
// The Kuaishou page probes that work on the verified data folder and must
// give way the moment the session under them changes: the check of the
// official window, and the resolver's hidden probe on the verified profile.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/logins/kuaishou/verify.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::sites::kuaishou {

inline constexpr std::chrono::milliseconds kWatchInterval{100};
inline constexpr std::chrono::seconds kWindowProbeLimit{20};
inline constexpr std::string_view kWindowProbeTimeoutText =
    "快手页面检查超时；尚未启用授权，不代表未开播";

using ProbeWork = std::function<base::Result<model::ResolveResult>(std::stop_token)>;

// Runs `work` beside a watch that asks `still_current` at once and then
// every 100 ms on `clock`; an answer is taken only while it still holds.
// None: the watch saw a change first (the work is stopped and awaited).
// With a `limit`, an answer later than that is the failure `timeout_text`.
std::optional<base::Result<model::ResolveResult>> run_watched(
    const ProbeWork& work, const std::function<bool()>& still_current,
    std::optional<os::Duration> limit, std::string_view timeout_text, os::Clock& clock,
    std::stop_token stop);

// The official window's page check under the generation `generation`:
// none when that generation moved on (a save, a clear, another open).
std::optional<base::Result<model::ResolveResult>> probe_verification_window(
    resolve::LoginWindow& window, std::string_view target, std::uint64_t generation,
    os::Clock& clock, std::stop_token stop);

// The hidden probe on the lease's verified profile, for the target room
// only; none once the session stops being fresh.
std::optional<base::Result<model::ResolveResult>> check_page(
    const resolve::ResolveHost& app, const logins::kuaishou::ProbeLease& lease,
    const logins::kuaishou::PageProbe& probe, std::stop_token stop);

// The session services with the page check above.
logins::kuaishou::Services& verified_services();

}  // namespace plumacast::sites::kuaishou
