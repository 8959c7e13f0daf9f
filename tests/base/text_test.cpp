#include "plumacast/base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plumacast::base {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"录像 \xf0\x9f\x98\x80", true},
      {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {std::string_view("a\0b", 3), true},
      {"\x80", false},              // lone continuation byte
      {"\xc0\x80", false},          // overlong NUL
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe5\xbd", false},      // cut short
      {"\xe5\x41\x95", false},  // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(IsUnicodeSpace, TheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(base::text::is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x41, 0x180E, 0x200B, 0xFEFF, 0x4E2D}) {
    EXPECT_FALSE(base::text::is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
}

// Each lead byte with continuation bytes at and around their range limits,
// after and before runs of ASCII long enough to take the word-at-a-time
// path: valid exactly when the replacing decoder leaves the text as it is.
TEST(IsValidUtf8, AgreesWithTheDecoderAtEveryPosition) {
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                 0x9F, 0xA0, 0xBF, 0xC0, 0xE5, 0xFF};
  std::size_t invalid = 0;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned char b1 : tails) {
      for (unsigned char b2 : tails) {
        for (unsigned char b3 : tails) {
          const std::string seq = {static_cast<char>(lead), static_cast<char>(b1),
                                   static_cast<char>(b2), static_cast<char>(b3)};
          for (std::size_t len = 1; len <= 4; ++len) {
            for (std::size_t pad : {0u, 7u, 9u}) {
              const std::string text = std::string(pad, 'a') + seq.substr(0, len);
              const bool valid = base::text::lossy_utf8(text) == text;
              invalid += !valid;
              ASSERT_EQ(base::text::is_valid_utf8(text), valid)
                  << std::hex << lead << ' ' << +b1 << ' ' << +b2 << ' ' << +b3 << " len " << len;
              ASSERT_EQ(base::text::is_valid_utf8(text + std::string(9, 'b')), valid);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(invalid, 0u);
}

// A platform's name may carry bidi controls and control characters and be
// of any length; what is kept is bounded and shows as it reads.
TEST(CleanDisplayText, DropsControlsAndBidiAndBoundsTheLength) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"主播", 80, "主播"},
      {"  a\tb\x01\x7f\xc2\x85"
       "c  ",
       80, "abc"},
      // U+202E, U+200F, U+2066..U+2069, U+061C, U+200E, U+202A.
      {"\xe2\x80\xaegpj.exe\xe2\x80\x8f\xe2\x81\xa6x\xe2\x81\xa9\xd8\x9c\xe2\x80\x8e\xe2\x80\xaa",
       80, "gpj.exex"},
      {"\xe2\x80\xae  \xe2\x81\xa6", 80, ""},
      {"a\xffz", 80, "a\xef\xbf\xbdz"},
      {"一二三四五", 3, "一二三"},
      // Joiners and ordinary marks stay.
      {"a\xe2\x80\x8d\xe2\x80\x8c"
       "b",
       80,
       "a\xe2\x80\x8d\xe2\x80\x8c"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::clean_display_text(c.in, c.max), c.out) << c.in;
  std::string huge;
  for (int i = 0; i < 136'009 / 4; ++i) huge += "名\xe2\x80\xae\x07 ";
  const std::string kept = base::text::clean_display_text(huge, 80);
  EXPECT_EQ(base::text::char_count(kept), 80u);
  EXPECT_EQ(kept.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(kept.find('\x07'), std::string::npos);
}

TEST(FileNamePart, NeverHiddenNeverClimbsNeverTurnedAround) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"../../x", "_.._x"},
      {"..", "备用"},
      {". .\xe3\x80\x80.名", "名"},
      {".hidden", "hidden"},
      {"name. . ", "name"},
      {"a/b:c<>\"|?*\\", "a_b_c_______"},
      {"tab\there\x7f", "tab_here_"},
      {"\xe2\x80\xae"
       "4pm.exe",
       "4pm.exe"},
      {"\xe2\x80\xae.\xe2\x81\xa6.x", "x"},
      {"a\xff", "a\xef\xbf\xbd"},
      {"", "备用"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base::text::file_name_part(c.in, 80, "备用"), c.out) << c.in;
  // A cut that ends on a dot or a space does not leave it at the end.
  EXPECT_EQ(base::text::file_name_part("abc. def", 4, "备用"), "abc");
  EXPECT_EQ(base::text::file_name_part(std::string(100, 'x'), 80, "备用"), std::string(80, 'x'));
}

}  // namespace
}  // namespace plumacast::base
