// The loose JSON readers the site parsers share.

#include "plumacast/resolve/json_fields.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace plumacast::resolve {
namespace {

using nlohmann::json;

// Passing nullptr gives nothing as well, so what member returns for an absent key can go straight
// in without a check between.
TEST(JsonFields, IntegerValueTakesOnlyIntegersThatFit) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},   // unsigned above INT64_MAX
      {"18446744073709551615", std::nullopt},  // would wrap to -1
      {"1.0", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  // Parsing real text matters here: nlohmann::json stores a literal without a minus sign as
  // unsigned, so even 9223372036854775807 arrives unsigned and has to be accepted by its range and
  // not by its stored type. 1.0 arrives as a float and is refused although it is whole.
  for (const auto& c : cases) {
    const json v = json::parse(c.text);
    EXPECT_EQ(resolve::json_fields::integer_value(&v), c.expected) << c.text;
  }
  EXPECT_EQ(resolve::json_fields::integer_value(nullptr), std::nullopt);
}

TEST(JsonFields, MembersOfObjectsOnly) {
  const json doc = json::parse(R"({"a":null,"b":2,"list":[{"a":1}]})");
  // ASSERT stops the test here on nullptr, since the next check dereferences the result.
  ASSERT_NE(resolve::json_fields::member(doc, "a"), nullptr);
  EXPECT_TRUE(resolve::json_fields::member(doc, "a")->is_null())
      << "a null resolve::json_fields::member is still present";
  EXPECT_EQ(resolve::json_fields::member(doc, "missing"), nullptr);
  EXPECT_EQ(resolve::json_fields::member(doc["list"], "a"), nullptr) << "an array has no members";
  EXPECT_EQ(resolve::json_fields::member(doc["b"], "a"), nullptr);
  // The first key present wins, whatever its value.
  EXPECT_EQ(resolve::json_fields::first_member(doc, {"missing", "a", "b"}),
            resolve::json_fields::member(doc, "a"));
  // Both sides are pointers, so the result has to point into doc itself; an equal copy of the
  // value would fail.
  EXPECT_EQ(resolve::json_fields::first_member(doc, {"missing", "b"}),
            resolve::json_fields::member(doc, "b"));
  EXPECT_EQ(resolve::json_fields::first_member(doc, {"x", "y"}), nullptr);
}

}  // namespace
}  // namespace plumacast::resolve
