/*
 * Runs the regex wrapper on UTF-8 texts. The first test holds what must match: Unicode blanks for
 * \s, Chinese characters for \w, and letters in either case. The second gives it input that is
 * malformed, costly or out of range, which must come back as no match or as an error value.
 */
#include "plumacast/resolve/regex.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace plumacast::resolve {
namespace {

TEST(Regex, UnicodeSpacesAndCaseAsSharedTextsNeedThem) {
  const auto space = resolve::regex::Regex::must(R"(复制\s+打开)");
  for (const char* text : {"复制 打开", "复制\u3000打开", "复制\u00a0打开", "复制\u2003打开"}) {
    EXPECT_TRUE(space.search(text)) << text;
  }
  EXPECT_FALSE(space.search("复制打开"));
  const auto caseless =
      resolve::regex::Regex::must("https?://live\\.example\\.com/(\\w+)", {.caseless = true});
  const std::string text = "看 HTTPS://LIVE.EXAMPLE.COM/房间_1 吧";
  auto m = caseless.find(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(text, 1), "房间_1");
  // Offsets count bytes, not characters: "看 " is three bytes and a blank, so the match begins at
  // 4.
  EXPECT_EQ(m->groups[0].begin, std::string("看 ").size());
}

TEST(Regex, OutsideInputNeverBreaksOrHangsAMatch) {
  // Invalid UTF-8 simply does not match where it stands.
  const auto word = resolve::regex::Regex::must("ab+c");
  EXPECT_TRUE(word.search("\xff\xfe abbbc \xc3"));
  EXPECT_FALSE(word.search("\xff\xfe"));
  // A pattern with catastrophic backtracking gives up at the match limit.
  const auto nested = resolve::regex::Regex::must("^(a+)+$");
  const std::string evil = std::string(40, 'a') + "!";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(nested.search(evil));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Offset 4 lies past the end of the three-byte text.
  EXPECT_FALSE(word.find("abc", 4));
  EXPECT_FALSE(resolve::regex::Regex::compile("(unclosed"));
  EXPECT_TRUE(
      resolve::regex::Regex::compile("(unclosed").error().message.starts_with("正则表达式无效"));
}

}  // namespace
}  // namespace plumacast::resolve
