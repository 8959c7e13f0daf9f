/*
 * Checks small helpers of the core: UTF-8 validation, joining files into an open descriptor, the
 * one-minute window for counting failures, and the exact match of the blank page address. Only the
 * joining tests touch the disk, each in a folder of its own.
 */
#include "plumacast/core/helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace plumacast::core {
namespace {

TEST(Utf8OrNone, StrictValidation) {
  EXPECT_FALSE(utf8_or_none(std::nullopt));
  // An empty string is valid text and must stay distinct from no value.
  EXPECT_EQ(utf8_or_none(std::string_view("")), std::optional<std::string_view>(""));
  EXPECT_EQ(utf8_or_none(std::filesystem::path("/x/a.mp3").stem().native()),
            std::optional<std::string_view>("a"));
  EXPECT_TRUE(utf8_or_none(std::string_view("录像")));
  // The inputs break different rules: a surrogate, an overlong form, a value past U+10FFFF, a
  // cut-off sequence and a byte UTF-8 never uses. The size is printed because the bytes are not
  // readable text.
  for (std::string_view bad : {"\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe5\xbd", "\xff"})
    EXPECT_FALSE(utf8_or_none(bad)) << bad.size();
}

class ConcatIntoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running in parallel out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("plumacast-concat-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file(const char* name, std::string_view content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // O_TRUNC empties the file on each call, so out() shows only the latest join.
  int open_out() { return ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); }
  std::string out() {
    std::ifstream in(dir_ / "out", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(ConcatIntoFile, CopiesBothInOrder) {
  auto r = concat_into_file({file("a", "abc"), file("b", "defgh")}, open_out());
  ASSERT_TRUE(r);
  // The result is the total of bytes copied, 3 + 5.
  EXPECT_EQ(*r, 8u);
  EXPECT_EQ(out(), "abcdefgh");
  auto empty_first = concat_into_file({file("e", ""), file("b2", "xy")}, open_out());
  ASSERT_TRUE(empty_first);
  EXPECT_EQ(*empty_first, 2u);
}

TEST_F(ConcatIntoFile, StopsAtTheFirstMissingInput) {
  EXPECT_FALSE(concat_into_file({dir_ / "missing", file("b", "def")}, open_out()));
  EXPECT_EQ(out(), "");
  auto r = concat_into_file({file("a", "abc"), dir_ / "missing"}, open_out());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No such file"), std::string::npos);
  // Bytes copied before the failure stay in the output, so a caller must not take a failed join
  // for an untouched file.
  EXPECT_EQ(out(), "abc");
}

TEST(RecentFailureCount, CountsForLessThanAMinute) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  FailureCounts counts;
  FailureKey key{};
  key[0] = 7;
  EXPECT_EQ(recent_failure_count(counts, key, now), 0u);
  // At 59.9 seconds the entry still counts; at exactly 60 it no longer does.
  counts[key] = FailureEntry{now - milliseconds(59'900), 3};
  EXPECT_EQ(recent_failure_count(counts, key, now), 3u);
  FailureKey other{};
  EXPECT_EQ(recent_failure_count(counts, other, now), 0u);
  counts[key].last_failure = now - seconds(60);
  EXPECT_EQ(recent_failure_count(counts, key, now), 0u);
  // A failure time later than now, here by 5 seconds, counts as recent.
  counts[key].last_failure = now + seconds(5);
  EXPECT_EQ(recent_failure_count(counts, key, now), 3u);
}

TEST(IsAboutBlank, OnlyTheExactAddress) {
  EXPECT_TRUE(is_about_blank("about:blank"));
  for (auto a : {"about:blank#x", "about:blank?x", "about:srcdoc", "https://example.com", ""})
    EXPECT_FALSE(is_about_blank(a)) << a;
}

}  // namespace
}  // namespace plumacast::core
