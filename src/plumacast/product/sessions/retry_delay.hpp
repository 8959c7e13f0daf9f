#pragma once
// The wait before a resumed product-tracking start is tried again.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace plumacast::product::sessions {

// 15 s doubled per earlier resume, at most 120 s: 15, 30, 60, 120, 120, …
inline std::chrono::seconds retry_delay(std::uint32_t resume_count) {
  return std::chrono::seconds(15) * (1u << std::min<std::uint32_t>(resume_count, 3));
}

}  // namespace plumacast::product::sessions
