/*
 * Checks how a growing segment list is turned into entries: a line is split into fields, the
 * fields become a path with start and end in microseconds, and a cursor carries the position and
 * an unfinished line from one read to the next. The cursor tests write real files in a temporary
 * folder and read them step by step, so a read depends on the reads and writes before it.
 */
#include "plumacast/recorder/segment_list.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace plumacast::recorder {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text, bool append = false) {
  std::ofstream(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
}

TEST(SegmentListTest, Fields) {
  using F = std::vector<std::string>;
  struct Case {
    std::string line;
    std::optional<F> fields;
  };
  // A doubled quote inside quotes stands for one, quotes may open in mid-field, and a quote left
  // open voids the line. Spaces at the two ends of the line go, those beside a comma stay.
  const std::vector<Case> cases = {
      {"a.mp4,0.000000,10.000000", F{"a.mp4", "0.000000", "10.000000"}},
      {"\"a,b.mp4\",1,2", F{"a,b.mp4", "1", "2"}},
      {"\"say \"\"hi\"\".mp4\",1,2", F{"say \"hi\".mp4", "1", "2"}},
      {"x\"y,z\"w,1", F{"xy,zw", "1"}},
      {"\"open,1,2", std::nullopt},
      {"", F{""}},
      {"  a , b ", F{"a ", " b"}},
      {"ends\"", std::nullopt},
      {"q\"\"", F{"q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_csv_line(c.line), c.fields) << c.line;
}

TEST(SegmentListTest, Entries) {
  const fs::path folder = "/rec/d";
  // Times are rounded to whole microseconds, so 3.9999995 becomes 4000000. A line with a reversed,
  // negative, infinite, hexadecimal or missing time is dropped without stopping the rest;
  // exponents, spaces around a number and extra fields are accepted.
  const auto entries = segment_entries(
      "a.mp4,2.000000,4.0000006\r\n"
      "b.mp4,3.9999995,5\n"
      "/abs/c.mp4,5,6\n"
      "d.mp4,5,4\n"
      "e.mp4,-1,4\n"
      "f.mp4,inf,5\n"
      "g.mp4,nan,5\n"
      "h.mp4,1\n"
      "\"i\n"
      "j.mp4, 1e1 ,2E1,extra\n"
      "k.mp4,0x10,20\n",
      folder);
  const std::vector<SegmentListEntry> expected = {
      {folder / "a.mp4", 2000000, 4000001},
      {folder / "b.mp4", 4000000, 5000000},
      {"/abs/c.mp4", 5000000, 6000000},
      {folder / "j.mp4", 10000000, 20000000},
  };
  EXPECT_EQ(entries, expected);
}

TEST(SegmentListTest, ReadsOnlyNewCompleteLines) {
  test_support::TempDir dir;
  const fs::path list = dir.path() / "x_分段清单.csv";
  SegmentListCursor cursor;
  auto missing = read_segment_list(cursor, list);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);

  write(list, "x_第001段.mp4,0.000000,10.000000\nx_第002段.mp4,10.0");
  auto first = read_segment_list(cursor, list);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].path, dir.path() / "x_第001段.mp4");
  EXPECT_EQ(cursor.pending, "x_第002段.mp4,10.0");
  // Completes the kept half to 10.000000, so the start is 10 s.
  write(list, "00000,20.000000\n", true);
  auto second = read_segment_list(cursor, list);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].start_us, 10000000u);
  EXPECT_TRUE(read_segment_list(cursor, list)->empty());

  // Cut shorter than what was read: from the start again.
  write(list, "y.mp4,0,1\n");
  auto again = read_segment_list(cursor, list);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].path, dir.path() / "y.mp4");
}

TEST(SegmentListTest, PendingCapAndLargeGrowth) {
  test_support::TempDir dir;
  const fs::path list = dir.path() / "l.csv";
  write(list, std::string(65536, 'a'));
  SegmentListCursor cursor;
  auto ok = read_segment_list(cursor, list);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  // 65536 bytes without a line break are still kept; one more is refused.
  write(list, "a", true);
  auto too_long = read_segment_list(cursor, list);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "分段清单行超过安全上限");

  std::string big;
  int lines = 0;
  while (big.size() < 200000) {
    big += "seg_" + std::to_string(lines++) + ".ts,0,1\n";
  }
  write(list, big);
  SegmentListCursor fresh;
  std::size_t calls = 0, entries = 0;
  while (fresh.bytes_read < big.size()) {
    auto r = read_segment_list(fresh, list);
    ASSERT_TRUE(r) << r.error().message;
    entries += r->size();
    ++calls;
  }
  // Just over 200000 bytes at 65536 a read: three reads cover 196608 and the fourth the rest. The
  // entry count shows that no line cut between two reads was lost.
  EXPECT_EQ(calls, 4u);
  EXPECT_EQ(entries, static_cast<std::size_t>(lines));
}

}  // namespace
}  // namespace plumacast::recorder
