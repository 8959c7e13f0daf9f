#pragma once
// Per-room cool-downs of failed Kuaishou checks and the order in which the
// three channels are tried. Everything here runs under the lock of the
// process-wide Kuaishou check state; nothing locks by itself.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "plumacast/os/clock.hpp"

namespace plumacast::sites::kuaishou {

enum class KuaishouChannel : std::uint8_t { helper = 0, page = 1, probe = 2 };

// "解析器", "网页", "浏览器".
std::string_view kuaishou_channel_name(KuaishouChannel channel);

struct KuaishouCooldownEntry {
  std::string reason;  // at most 450 characters
  os::SteadyTime until;
  os::SteadyTime registered_at;
  std::uint64_t session_generation = 0;
  std::uint32_t strikes = 0;  // saturating
};

using KuaishouCooldowns = std::unordered_map<std::string, KuaishouCooldownEntry>;

inline constexpr std::size_t kKuaishouCooldownReasonChars = 450;
inline constexpr std::size_t kKuaishouCooldownRooms = 256;

// A failed check of the room: 60 s, doubled per strike under the same
// session generation up to 300 s. Entries live 1800 s after their last
// registration; a 257th room evicts the earliest registered one.
void kuaishou_cooldown_register(KuaishouCooldowns& cooldowns, const std::string& room_key,
                                std::uint64_t session_generation, std::string_view reason,
                                os::SteadyTime now);

// The refusal text while the room cools down under this session
// generation; nothing otherwise.
std::optional<std::string> kuaishou_cooldown_message(KuaishouCooldowns& cooldowns,
                                                     const std::string& room_key,
                                                     std::uint64_t session_generation,
                                                     os::SteadyTime now);

// The preferred channel first, the other two ascending.
std::array<KuaishouChannel, 3> kuaishou_channel_order(KuaishouChannel preferred);

}  // namespace plumacast::sites::kuaishou
