// When a repaired copy's loss against its source's declared length is told,
// and how it is put.

#include "plumacast/finish/lost_length.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace plumacast {
namespace {

TEST(LostLength, OnlyALossOfBothTwoSecondsAndAShareIsTold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double declared;
    double recovered;
    std::optional<std::string> told;
  } cases[] = {
      {30.2, 18.8, "已修复，缺失约 11 秒"},
      {10.3, 6.2, "已修复，缺失约 4 秒"},
      // Rounded, not cut off.
      {30.0, 27.4, "已修复，缺失约 3 秒"},
      {40.0, 37.9, "已修复，缺失约 2 秒"},
      // Under two seconds, however large a share.
      {3.0, 1.1, std::nullopt},
      // Four seconds, but under 5 % of the recording.
      {100.0, 96.0, std::nullopt},
      // A copy as long as its index, or longer.
      {10.3, 10.3, std::nullopt},
      {10.0, 10.4, std::nullopt},
      // Lengths nothing can be said of.
      {0.0, 0.0, std::nullopt},
      {nan, 5.0, std::nullopt},
      {30.0, nan, std::nullopt},
      {std::numeric_limits<double>::infinity(), 5.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " -> " + std::to_string(c.recovered));
    EXPECT_EQ(finish::lost_length_sentence(c.declared, c.recovered), c.told);
  }
}

}  // namespace
}  // namespace plumacast
