#pragma once
// The streamer's profile page rendered in a hidden window, read by a page
// script when neither the page over HTTP nor the helper gave a clear answer,
// and the process-wide record of those probes: fresh answers are reused,
// failing rooms wait longer each time, and a throttling answer pauses every
// room for a while.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/hidden_window.hpp"

namespace plumacast::sites::douyin {

inline constexpr std::string_view kDouyinProbeTitle = "泰萨直播录屏 · 抖音主页检测";
inline constexpr std::string_view kProbeNotReadyText = "抖音主页尚未准备完成";

// The page script: answers one DouyinProfileProbe record as JSON text.
std::string_view douyin_probe_script();

// A result, or the message that says why the record decides nothing.
base::Result<model::ResolveResult> parse_douyin_profile_probe(const base::json::Value& probe,
                                                              std::string_view fallback_name);

using Outcome = base::Result<model::ResolveResult>;

// Evaluates the script up to 30 times, 500 ms apart, until a result or a
// final message (login, verification, throttling, a missing streamer).
// `latest` always holds the newest reason for waiting. Nothing when
// `deadline` (real clock) passed first: the caller reports `latest` then.
std::optional<Outcome> douyin_profile_probe(resolve::HiddenWindow& window,
                                            std::string_view fallback_name, std::string& latest,
                                            os::SteadyTime deadline, std::stop_token stop = {});

struct HomepageCheckEntry {
  std::optional<model::ResolveResult> last_result;
  os::SteadyTime stored_at{};
  os::SteadyTime last_attempt_at{};
  os::SteadyTime next_allowed_at{};
  std::string reason;
  std::uint32_t failures = 0;
  std::uint8_t successes = 0;
};

struct HomepageCheckState {
  std::string bound_proxy;
  os::SteadyTime gate_until{};
  std::optional<std::string> gate_reason;
  std::map<std::string, HomepageCheckEntry, std::less<>> entries;
};

inline constexpr std::size_t kHomepageCheckEntryCap = 256;

// A different route (the trimmed proxy setting) forgets every room and the
// all-rooms pause.
void homepage_assist_bind_proxy(HomepageCheckState& state, std::string_view proxy);
// A stored result still fresh enough, the cool-down message, or nothing
// (a probe may run).
std::optional<Outcome> homepage_assist_cached(const HomepageCheckState& state,
                                              std::string_view address, os::SteadyTime now);
void homepage_assist_store(HomepageCheckState& state, std::string_view address, os::SteadyTime now,
                           const Outcome& outcome);

// The one state of the process, behind its mutex.
struct SharedHomepageCheckState {
  std::mutex mutex;
  HomepageCheckState state;
};
SharedHomepageCheckState& homepage_check_state();

}  // namespace plumacast::sites::douyin
