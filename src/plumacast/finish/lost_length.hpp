#pragma once
// How much of a damaged recording its repaired copy could not bring back,
// measured against the length the damaged file's own index declared, put
// as the sentence the recording's row shows.

#include <optional>
#include <string>

namespace plumacast::finish {

// At least this much is lost, and this share of the declared length, before
// the loss is told: smaller gaps are the ordinary difference between an
// index's length and a remux's (a last frame, an audio tail).
inline constexpr double kToldLossSecs = 2.0;
inline constexpr double kToldLossShare = 0.05;

// "已修复，缺失约 N 秒" (N rounded), or nothing when the loss is too small to
// tell or either length is unusable.
std::optional<std::string> lost_length_sentence(double declared_secs, double recovered_secs);

}  // namespace plumacast::finish
