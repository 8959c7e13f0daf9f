/*
 * Words the gap between two lengths, if it is worth telling.
 */
#include "plumacast/finish/lost_length.hpp"

#include <cmath>

#include <fmt/format.h>

namespace plumacast::finish {

std::optional<std::string> lost_length_sentence(double declared_secs, double recovered_secs) {
  if (!std::isfinite(declared_secs) || !std::isfinite(recovered_secs) || declared_secs <= 0 ||
      recovered_secs < 0)
    return std::nullopt;
  const double lost = declared_secs - recovered_secs;
  // Both limits must be reached: of 100 s, losing 3 is not told, losing 6 is.
  if (lost < kToldLossSecs || lost < declared_secs * kToldLossShare) return std::nullopt;
  return fmt::format("已修复，缺失约 {} 秒", std::llround(lost));
}

}  // namespace plumacast::finish
