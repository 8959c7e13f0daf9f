/*
 * Checks how sizes are written, how the space a recording needs is forecast and judged, and how a
 * floating-point number is clamped to an unsigned one. No disk is read: the free-space reader is a
 * function passed in, so each case fixes its answer or makes it fail.
 */
#include "plumacast/core/space.hpp"

#include <gtest/gtest.h>

namespace plumacast::core {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

TEST(FormatSize, UnitsAndDecimals) {
  // The unit is chosen before rounding, so 1048575 bytes give "1024 KB" and not "1.0 MB". Decimals
  // start at MB, and TB is the last unit: 2^51 bytes stay 2048 TB.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},    {1024, "1 KB"},         {1900, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1610612736, "1.5 GB"}, {1ull << 51, "2048.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

model::Settings settings(std::string format, double expected_hours, double max_hours) {
  auto s = model::default_settings("/rec");
  s.record_format = std::move(format);
  s.expected_recording_hours = expected_hours;
  s.max_hours = max_hours;
  return s;
}

FreeBytes fixed(std::uint64_t bytes) {
  return [bytes](const std::string&) -> base::Result<std::uint64_t> { return bytes; };
}

// The limit caps the expected hours, and 0 means no limit: 4 expected hours count as 4, 2 and 4
// under limits of 0, 2 and 6.
TEST(SpacePrediction, NeedFollowsFormatAndLimit) {
  EXPECT_EQ(space_prediction_text(settings("mp3", 4, 0), false, fixed(0)).predicted_required_bytes,
            static_cast<std::uint64_t>(4 * 16800.000000000004 * 3600));
  EXPECT_EQ(space_prediction_text(settings("mp4", 4, 2), false, fixed(0)).predicted_required_bytes,
            2ull * 750000 * 3600);
  EXPECT_EQ(space_prediction_text(settings("mp4", 4, 6), false, fixed(0)).predicted_required_bytes,
            4ull * 750000 * 3600);
}

TEST(SpacePrediction, Verdicts) {
  auto unknown = space_prediction_text(settings("mp4", 4, 0), true,
                                       [](const std::string&) -> base::Result<std::uint64_t> {
                                         return base::fail("no such folder");
                                       });
  EXPECT_EQ(unknown.message, "暂时无法读取磁盘空间");
  // An unreadable disk is not treated as a full one.
  EXPECT_TRUE(unknown.sufficient);
  EXPECT_TRUE(unknown.will_switch);
  EXPECT_EQ(unknown.reserve_bytes, 5 * kGiB);

  auto s = settings("mp4", 4, 0);
  // Works back from the size: 6 GiB over 14400 s is about 447392 bytes a second, or 3.58 Mbps.
  // With the 5 GiB reserve 11 GiB are wanted, so 10 is too little and 20 is enough.
  s.estimated_bitrate_mbps = 6.0 * kGiB / (4 * 3600) / 125000.0;  // need exactly 6 GiB
  auto tight = space_prediction_text(s, false, fixed(10 * kGiB));
  EXPECT_FALSE(tight.sufficient);
  EXPECT_EQ(tight.message, "预计需要 6.0 GB，当前可用 10.0 GB，可能不足");
  auto roomy = space_prediction_text(s, false, fixed(20 * kGiB));
  EXPECT_TRUE(roomy.sufficient);
  EXPECT_EQ(roomy.message, "预计需要 6.0 GB，录制后仍保留至少 5.0 GB 安全空间");
  EXPECT_EQ(base::json::to_string(roomy).substr(0, 33), "{\"directory\":\"/rec\",\"available_by");
}

TEST(SpacePrediction, SaturatingConversion) {
  EXPECT_EQ(saturate_u64(-1.0), 0u);
  // Converting NaN or an out-of-range value with a plain cast is undefined behaviour in C++.
  EXPECT_EQ(saturate_u64(std::nan("")), 0u);
  EXPECT_EQ(saturate_u64(1e30), UINT64_MAX);
  EXPECT_EQ(saturate_u64(2.9), 2u);
}

}  // namespace
}  // namespace plumacast::core
