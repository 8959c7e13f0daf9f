/*
 * Turns free-space readings and settings into two answers: a forecast with its message, and a
 * verdict to go on, switch folder or stop. Both turn the reserve setting from GB into bytes
 * through the same saturating conversion. They treat a reading of 0 differently: the forecast
 * takes it as unknown and lets it pass, while the verdict never accepts it as enough.
 */
#include "plumacast/core/space.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"

namespace plumacast::core {

std::uint64_t saturate_u64(double value) {
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(value > 0)) return 0;
  // The constant is 2^64, the first double too large for the type; casting it or more would be
  // undefined behaviour.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string format_size(std::uint64_t bytes) {
  if (bytes == 0) return "0 B";
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  const double x = static_cast<double>(bytes);
  // The exponent picks the unit: 1572864 gives floor(2.06) = 2 and prints "1.5 MB". Sizes past TB
  // stay in TB.
  int e = static_cast<int>(std::floor(std::log(x) / std::log(1024.0)));
  if (e > 4) e = 4;
  if (e < 0) e = 0;
  const double v = x / std::pow(1024.0, e);
  if (e < 2) return fmt::format("{:.0f} {}", v, kUnits[e]);
  return fmt::format("{:.1f} {}", v, kUnits[e]);
}

SpacePrediction space_prediction_text(const model::Settings& s, bool will_switch,
                                      const FreeBytes& free_bytes) {
  SpacePrediction p;
  p.directory = s.record_dir;
  p.will_switch = will_switch;
  if (free_bytes) {
    if (auto r = free_bytes(s.record_dir)) p.available_bytes = *r;
  }
  p.reserve_bytes = saturate_u64(s.min_free_space_gb * 1024.0 * 1024.0 * 1024.0);
  // Bytes per second: 8 Mbps gives 8 * 1000000 * 0.125 = 1000000, so 3.6 billion bytes an hour.
  // For mp3 the rate is fixed and the bitrate setting is ignored.
  const double rate =
      s.record_format == "mp3" ? 16800.000000000004 : s.estimated_bitrate_mbps * 1000000.0 * 0.125;
  double hours = s.expected_recording_hours;
  // A positive limit caps the expected hours and replaces them when they are NaN.
  if (s.max_hours > 0) {
    hours = std::isnan(s.expected_recording_hours)
                ? s.max_hours
                : std::min(s.max_hours, s.expected_recording_hours);
  }
  p.predicted_required_bytes = saturate_u64(hours * rate * 3600.0);
  if (p.available_bytes == 0) {
    p.message = "暂时无法读取磁盘空间";
    p.sufficient = true;
    return p;
  }
  // The comparison keeps the unsigned subtraction from wrapping to a huge value when the reserve
  // exceeds the free space.
  const std::uint64_t usable =
      p.available_bytes > p.reserve_bytes ? p.available_bytes - p.reserve_bytes : 0;
  if (usable < p.predicted_required_bytes) {
    p.message =
        fmt::format("预计需要 {}，当前可用 {}，可能不足", format_size(p.predicted_required_bytes),
                    format_size(p.available_bytes));
    p.sufficient = false;
  } else {
    p.message = fmt::format("预计需要 {}，录制后仍保留至少 {} 安全空间",
                            format_size(p.predicted_required_bytes), format_size(p.reserve_bytes));
    p.sufficient = true;
  }
  return p;
}

SpaceVerdict space_verdict(const FolderFreeBytes& free_space, const model::Settings& effective,
                           const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  SpaceVerdict v;
  auto free = free_space(folder);
  if (!free) {
    v.action = SpaceAction::stop;
    v.error = free.error().message;
    return v;
  }
  v.free = *free;
  const std::uint64_t line = saturate_u64(effective.min_free_space_gb * 1024.0 * 1024.0 * 1024.0);
  const std::string fallback(base::text::trim(effective.fallback_record_dir));
  // Paths are compared as normalized text, so "/a/./b" equals "/a/b", but links are not resolved.
  if (effective.low_space_action == "switch" && !fallback.empty() &&
      fs::path(fallback).lexically_normal() != folder.lexically_normal()) {
    auto fallback_free = free_space(fallback);
    v.fallback_usable = fallback_free && *fallback_free != 0 && *fallback_free >= line;
  }
  // The zero test matters when the reserve is 0, since a full volume would otherwise pass.
  if (*free != 0 && *free >= line) return v;
  v.action = v.fallback_usable ? SpaceAction::switch_folder : SpaceAction::stop;
  return v;
}

}  // namespace plumacast::core
