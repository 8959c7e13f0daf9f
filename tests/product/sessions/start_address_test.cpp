// The observable addresses, the room id in a live address, the window label
// and the retry delays, as tables.

#include "plumacast/product/sessions/start_address.hpp"

#include <gtest/gtest.h>

#include "plumacast/product/sessions/retry_delay.hpp"

namespace plumacast::product {
namespace {

// A host qualifies when it is douyin.com itself or ends in ".douyin.com" after a dot, in either
// letter case, and the scheme must be https. That is why notdouyin.com, a douyin.com prefix on
// another domain and a douyin.com in the query are all refused.
TEST(StartAddress, OnlyHttpsDouyinHostsMayBeObserved) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://douyin.com/", true},
      {"https://live.douyin.com/123456", true},
      {"https://LIVE.DOUYIN.COM/123456", true},
      {"https://a.b.douyin.com/x", true},
      {"http://live.douyin.com/123456", false},
      {"https://notdouyin.com/", false},
      {"https://douyin.com.example.net/", false},
      {"https://127.0.0.1/", false},
      {"https://example.com/?douyin.com", false},
      {"file:///douyin.com", false},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = resolve::url::Url::parse(text);
    // Each text has to parse, so a false below comes from the address rule and not from a failed
    // parse.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(product::sessions::is_douyin_url(*parsed), want) << text;
  }
}

TEST(StartAddress, FirstNumericSegment) {
  // The text is cut at slashes only, not read as a URL. With "?x=1" attached the last segment is
  // no longer all digits and gives nothing, while "abc/789" skips on to 789.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://live.douyin.com/123456", "123456"},
      {"https://live.douyin.com/123456?x=1", std::nullopt},
      {"https://live.douyin.com/abc/789", "789"},
      {"//42//", "42"},
      {"https://live.douyin.com/12a", std::nullopt},
      {"", std::nullopt},
      {"7", "7"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(product::sessions::first_numeric_segment(text), want) << text;
}

TEST(StartAddress, WindowLabels) {
  const std::string uuid_label =
      product::sessions::observer_window_label("0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  // The label is the prefix, sixteen characters of the recording id, a hyphen and eight hex
  // digits.
  ASSERT_EQ(uuid_label.size(), std::string("douyin-product-").size() + 16 + 1 + 8);
  EXPECT_TRUE(uuid_label.starts_with("douyin-product-0f8e2a4c1b3d4e5f-")) << uuid_label;
  EXPECT_EQ(uuid_label.find_first_not_of("0123456789abcdef", uuid_label.size() - 8),
            std::string::npos);
  // Only ASCII letters and digits survive, so this id shrinks to "r12" and is not padded to
  // sixteen.
  const std::string short_label = product::sessions::observer_window_label("r_1/录像-2");
  EXPECT_TRUE(short_label.starts_with("douyin-product-r12-")) << short_label;
  // Each session of one recording gets its own window.
  EXPECT_NE(product::sessions::observer_window_label("rec"),
            product::sessions::observer_window_label("rec"));
}

TEST(RetryDelay, DoublesUpToTwoMinutes) {
  const int want[] = {15, 30, 60, 120, 120, 120};
  for (std::uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(product::sessions::retry_delay(i).count(), want[i]) << i;
  // A huge attempt number must stay at the cap instead of overflowing the doubling.
  EXPECT_EQ(product::sessions::retry_delay(UINT32_MAX).count(), 120);
}

}  // namespace
}  // namespace plumacast::product
