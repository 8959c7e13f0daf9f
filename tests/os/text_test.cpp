#include "plumacast/os/text.hpp"

#include <gtest/gtest.h>

namespace plumacast::os {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(LossyUtf8, EachMaximalInvalidPieceBecomesOneReplacement) {
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"abc 录像", "abc 录像", true},
      {"", "", true},
      {"\xff", R, false},
      {"\xe5\xaf", R, false},  // cut 3-byte sequence
      {"\xe5\xafx", std::string(R) + "x", false},
      {"\xed\xa0\x80", std::string(R) + R + R, false},          // a UTF-16 surrogate
      {"\xf0\x90\x80", R, false},                               // cut 4-byte sequence
      {"\xc0\xaf", std::string(R) + R, false},                  // overlong
      {"\xf4\x90\x80\x80", std::string(R) + R + R + R, false},  // above U+10FFFF
      {"a\xf0\x9f\x98\x80"
       "b",
       "a\xf0\x9f\x98\x80"
       "b",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \x0b\x0c", "x"},
      {"\u3000代理\u00a0", "代理"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085y", "y"},
      {"\u200bz", "\u200bz"},  // zero-width space is not white space
      {"", ""},
      {"   ", ""},
      {"\xff ", "\xff"},
      {" \xe3\x80", "\xe3\x80"},  // a cut sequence at the end stops the trim
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace plumacast::os
