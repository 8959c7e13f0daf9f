/*
 * Keeps a map of failed rooms and answers whether a room must still wait. Registering and asking
 * both drop outdated entries first, so the map is cleaned by use and needs no timer. An entry
 * outlives its cool-down on purpose: the strike count it holds lengthens the next one. The caller
 * passes the time in, and both calls must use the same steady clock.
 */
#include "plumacast/sites/kuaishou/cooldown.hpp"

#include <algorithm>
#include <limits>

#include "plumacast/resolve/text.hpp"

namespace plumacast::sites::kuaishou {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kEntryLifetime{1800};

// The first `limit` characters; an invalid byte counts as one.
std::string first_chars(std::string_view s, std::size_t limit) {
  // The reader shortens `rest` by one character per step, so the difference in size is the byte
  // length of the prefix and the cut never splits a character.
  std::string_view rest = s;
  for (std::size_t n = 0; n < limit && !rest.empty(); ++n)
    (void)resolve::text::next_code_point(rest);
  return std::string(s.substr(0, s.size() - rest.size()));
}

void prune(KuaishouCooldowns& cooldowns, os::SteadyTime now) {
  std::erase_if(cooldowns, [now](const auto& item) {
    // An entry registered later than `now` counts as age zero and stays. Ages are cut to whole
    // seconds, so 1799.9 s is kept and 1800 s is dropped.
    const auto elapsed = now - item.second.registered_at;
    const auto whole = elapsed < os::Duration::zero()
                           ? std::chrono::seconds(0)
                           : std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return whole >= kEntryLifetime;
  });
}

}  // namespace

std::string_view kuaishou_channel_name(KuaishouChannel channel) {
  switch (channel) {
    case KuaishouChannel::helper:
      return "解析器";
    case KuaishouChannel::page:
      return "网页";
    case KuaishouChannel::probe:
      return "浏览器";
  }
  return "解析器";
}

void kuaishou_cooldown_register(KuaishouCooldowns& cooldowns, const std::string& room_key,
                                std::uint64_t session_generation, std::string_view reason,
                                os::SteadyTime now) {
  prune(cooldowns, now);
  std::uint32_t strikes = 1;
  const auto held = cooldowns.find(room_key);
  // Strikes add up only within one session generation; under a new one the room starts again at 1.
  if (held != cooldowns.end() && held->second.session_generation == session_generation) {
    strikes = held->second.strikes == std::numeric_limits<std::uint32_t>::max()
                  ? held->second.strikes
                  : held->second.strikes + 1;
  }
  // Only a new room needs space; renewing a known room in a full map evicts nothing. The map is
  // not empty here, so there is always an element to erase.
  if (held == cooldowns.end() && cooldowns.size() >= kKuaishouCooldownRooms) {
    const auto earliest =
        std::min_element(cooldowns.begin(), cooldowns.end(), [](const auto& a, const auto& b) {
          return a.second.registered_at < b.second.registered_at;
        });
    cooldowns.erase(earliest);
  }
  // Strikes 1, 2, 3 and 4 give 60, 120, 240 and 480 s, the last cut to 300 s. Capping the exponent
  // at 3 keeps the shift in range however high the strikes climb.
  const std::chrono::seconds length =
      std::min<std::chrono::seconds>(60s * (1 << std::min<std::uint32_t>(strikes - 1, 3)), 300s);
  KuaishouCooldownEntry entry;
  entry.reason = first_chars(reason, kKuaishouCooldownReasonChars);
  entry.until = os::deadline_after(now, length);
  entry.registered_at = now;
  entry.session_generation = session_generation;
  entry.strikes = strikes;
  cooldowns.insert_or_assign(room_key, std::move(entry));
}

std::optional<std::string> kuaishou_cooldown_message(KuaishouCooldowns& cooldowns,
                                                     const std::string& room_key,
                                                     std::uint64_t session_generation,
                                                     os::SteadyTime now) {
  prune(cooldowns, now);
  const auto held = cooldowns.find(room_key);
  // At `until` itself the room is free again. The entry is left in place, so a failure at 70 s
  // after a first one at 0 s counts as strike 2 and blocks for 120 s.
  if (held == cooldowns.end() || held->second.session_generation != session_generation ||
      now >= held->second.until) {
    return std::nullopt;
  }
  return "快手检测暂未确认，该直播间冷却中；上次原因：" + held->second.reason +
         "；任务已保留，将自动重试";
}

std::array<KuaishouChannel, 3> kuaishou_channel_order(KuaishouChannel preferred) {
  switch (preferred) {
    case KuaishouChannel::helper:
      return {KuaishouChannel::helper, KuaishouChannel::page, KuaishouChannel::probe};
    case KuaishouChannel::page:
      return {KuaishouChannel::page, KuaishouChannel::helper, KuaishouChannel::probe};
    case KuaishouChannel::probe:
      return {KuaishouChannel::probe, KuaishouChannel::helper, KuaishouChannel::page};
  }
  // Reached only by a value outside the enumerators; it falls back to the helper's order.
  return {KuaishouChannel::helper, KuaishouChannel::page, KuaishouChannel::probe};
}

}  // namespace plumacast::sites::kuaishou
