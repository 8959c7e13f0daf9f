/*
 * Checks how recording paths are built, cleaned, numbered, kept unique, listed and moved. A
 * segmented recording is held as one pattern path with a numbering field such as %03d in its file
 * name, and the segment files, the CSV list, the next part and a free name are all derived from
 * that pattern. The naming tests compare paths without touching the disk, while those for
 * uniqueness, listing and transfer create real files in a temporary folder.
 */
#include "plumacast/recorder/output_files.hpp"

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::recorder {
namespace {

// Creates missing parent folders and replaces a file already there, so a test can make the same
// path again with another size.
void touch(const fs::path& p, std::size_t bytes = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

model::Settings settings_in(const fs::path& dir, bool segmented, std::string format = "mp4") {
  model::Settings s = model::default_settings(dir.string());
  s.record_dir = dir.string();
  s.segment_enabled = segmented;
  s.record_format = std::move(format);
  return s;
}

model::Room room(std::string name, std::string platform) {
  model::Room r;
  r.name = std::move(name);
  r.platform = std::move(platform);
  return r;
}

TEST(OutputFilesTest, OutputPathInLocalTimeOfTheZone) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned. The old zone is put
  // back before the first expectation, so a failing check can't leave later tests in Shanghai
  // time.
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 12:00 UTC is 20:00 in Shanghai, hence 20-00-00 in the names below. The call has to sit between
  // the two tzset calls to see that zone.
  const std::tm local = local_time(1714564800);  // 2024-05-01T12:00:00Z
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // An unsegmented recording gets the fixed number 001, a segmented one the %03d field in the same
  // place.
  EXPECT_EQ(output_path(settings_in("/rec", false), room("某主播", "douyin"), local),
            fs::path("/rec/抖音/某主播/2024-05-01/抖音_某主播_2024-05-01_20-00-00_第001段.mp4"));
  EXPECT_EQ(output_path(settings_in("/rec", true, "ts"), room("某主播", "douyin"), local),
            fs::path("/rec/抖音/某主播/2024-05-01/抖音_某主播_2024-05-01_20-00-00_第%03d段.ts"));
  // The generic display name gives way to the platform id.
  EXPECT_EQ(output_path(settings_in("/rec", false), room("x", "acfun"), local).parent_path(),
            fs::path("/rec/acfun/x/2024-05-01"));
  // A blank platform id has nothing to show, so a general folder name stands in for it.
  EXPECT_EQ(output_path(settings_in("/rec", false), room("x", " "), local).parent_path(),
            fs::path("/rec/直播平台/x/2024-05-01"));
  EXPECT_EQ(output_path(settings_in("/rec", false), room(".x", "acfun"), local).parent_path(),
            fs::path("/rec/acfun/x/2024-05-01"));
}

TEST(OutputFilesTest, NameCleaning) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Each forbidden character becomes one underscore, nine in and nine out in the second row.
  // Reserved device names match whole and in either case, so COM10 and CONSOLE pass unchanged.
  // Leading dots go before that check, which is why .CON ends as _CON. A percent sign turns into
  // its full-width form, so a room's name can't be read as a numbering field. A name with nothing
  // left becomes the fallback.
  const std::vector<Case> cases = {
      {"a/b:c", "a_b_c"},
      {"<>:\"/\\|?*", "_________"},
      {"tab\there\x7f", "tab_here_"},
      {"CON", "_CON"},
      {"con", "_con"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {" . . ", "主播"},
      {"  name.. ", "name"},
      // Leading dots would make a hidden folder or a step up.
      {".hidden", "hidden"},
      {"..", "主播"},
      {" . .主播名", "主播名"},
      {"...a.b", "a.b"},
      {".CON", "_CON"},
      {"100%d 主播😀", "100％d 主播😀"},
      {"", "主播"},
      {"\xe2\x80\xae\xe2\x80\x8f名\xe2\x81\xa6\xe2\x81\xa9", "名"},
      {"\xe2\x80\xae.hidden", "hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name_part(c.in, "主播"), c.out) << c.in;
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "字";
  // The limit counts characters, not bytes: 80 characters of three UTF-8 bytes each give 240, and
  // no character is cut in half.
  EXPECT_EQ(sanitize_name_part(hundred, "主播").size(), 80u * 3);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 1 May 2024.
  local.tm_year = 124;
  local.tm_mon = 4;
  local.tm_mday = 1;
  const fs::path p = output_path(settings_in("/rec", false), room(hundred, "douyin"), local);
  // Two steps up from the file, past the date folder, lies the room's folder. Its name is held to
  // 40 characters, half of what sanitize_name_part allows.
  EXPECT_EQ(p.parent_path().parent_path().filename().string().size(), 40u * 3);
}

TEST(OutputFilesTest, SegmentNumbersAndLists) {
  const fs::path p3 = "/r/抖音_某主播_2024-05-01_20-00-00_第%03d段.mp4";
  const fs::path p4 = "/r/old_%04d.ts";
  EXPECT_EQ(numbering_pattern(p3), "%03d");
  EXPECT_EQ(numbering_pattern(p4), "%04d");
  EXPECT_EQ(numbering_pattern("/r/%03d/x.mp4"), std::nullopt);  // only the file name counts
  // The index counts from 0 but the 第…段 form shows it from 1, so 0 gives 001. The plain %04d form
  // below shows the index as it is. Numbers wider than the field grow: 999 gives 1000.
  EXPECT_EQ(segment_file_path(p3, 0), fs::path("/r/抖音_某主播_2024-05-01_20-00-00_第001段.mp4"));
  EXPECT_EQ(segment_file_path(p3, 999),
            fs::path("/r/抖音_某主播_2024-05-01_20-00-00_第1000段.mp4"));
  EXPECT_EQ(segment_file_path(p4, 0), fs::path("/r/old_0000.ts"));
  // Without a numbering field the path comes back unchanged, whatever the index.
  EXPECT_EQ(segment_file_path("/r/x.mp4", 5), fs::path("/r/x.mp4"));
  EXPECT_EQ(segment_list_path(p3), fs::path("/r/抖音_某主播_2024-05-01_20-00-00_分段清单.csv"));
  EXPECT_EQ(segment_list_path(p4), fs::path("/r/old_segments.csv"));
  // A bare %03d has no list name, unlike the bare %04d above, so callers must handle an empty
  // result.
  EXPECT_EQ(segment_list_path("x_%03d.mp4"), std::nullopt);
  // Percent signs outside a numbering field are doubled, since ffmpeg reads the argument as a
  // template. The fields themselves stay, even when there are two.
  EXPECT_EQ(segment_template_argument("/rec/100%/x_第%03d段.mp4"), "/rec/100%%/x_第%03d段.mp4");
  EXPECT_EQ(segment_template_argument("/rec/a%b_%03d_%03d.ts"), "/rec/a%%b_%03d_%03d.ts");
}

TEST(OutputFilesTest, NextPartNames) {
  struct Case {
    fs::path current;
    std::uint32_t n;
    fs::path next;
  };
  // A pattern gets 续录 and the count before its number, replacing an earlier 续录 mark rather than
  // adding a second. A fixed 第…段 at the end of the name becomes n + 1, so 9 gives 010; at the
  // largest 32-bit value it stays there instead of wrapping to 0. Other names get the mark at the
  // end, and .mkv if they have no extension.
  const std::vector<Case> cases = {
      {"/r/a_20-00-00_第%03d段.mp4", 1, "/r/a_20-00-00_续录01_第%03d段.mp4"},
      {"/r/a_20-00-00_续录01_第%03d段.mp4", 2, "/r/a_20-00-00_续录02_第%03d段.mp4"},
      {"/r/a_%04d.ts", 3, "/r/a_续录03_%04d.ts"},
      {"/r/a_第001段.mp4", 1, "/r/a_第002段.mp4"},
      {"/r/a_第009段.mp4", 9, "/r/a_第010段.mp4"},
      {"/r/a_第001段x.mp4", 1, "/r/a_第001段x_续录01.mp4"},
      {"/r/plain.flv", 3, "/r/plain_续录03.flv"},
      {"/r/noext", 12, "/r/noext_续录12.mkv"},
      {"/r/a_第001段.mp4", 4294967295u, "/r/a_第4294967295段.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_part_path(c.current, c.n), c.next) << c.current;
}

TEST(OutputFilesTest, UniqueOutputNeverReusesAName) {
  test_support::TempDir dir;
  const fs::path single = dir.path() / "a_20-00-00_第001段.mp4";
  EXPECT_EQ(unique_output_path(single), single);
  touch(single);
  EXPECT_EQ(unique_output_path(single), dir.path() / "a_20-00-00_02_第001段.mp4");
  // Takes b_02 to b_99, so with b.mp4 gone too the search has to run past two digits to b_100.
  for (int i = 2; i <= 99; ++i)
    touch(dir.path() /
          ("b_" + std::to_string(i < 10 ? 0 : i / 10) + std::to_string(i % 10) + ".mp4"));
  touch(dir.path() / "b.mp4");
  EXPECT_EQ(unique_output_path(dir.path() / "b.mp4"), dir.path() / "b_100.mp4");
  const fs::path pattern = dir.path() / "c_第%03d段.mp4";
  EXPECT_FALSE(output_exists(pattern));
  // The CSV list alone, with no segment beside it, is enough to mark the pattern as taken;
  // otherwise a new recording could share an old list.
  touch(*segment_list_path(pattern));
  EXPECT_TRUE(output_exists(pattern));
  EXPECT_EQ(unique_output_path(pattern), dir.path() / "c_02_第%03d段.mp4");
}

TEST(OutputFilesTest, ListsSegmentsInNumberOrderAndSizesThem) {
  test_support::TempDir dir;
  const fs::path pattern = dir.path() / "x_第%03d段.mp4";
  // In text order 1000 would come before 999, so the expected order holds only if the numbers are
  // compared as numbers. The entries that must be skipped hold 100 bytes each, so one wrong match
  // would also spoil the sum 11 + 7 + 5 = 23.
  touch(dir.path() / "x_第1000段.mp4", 5);
  touch(dir.path() / "x_第999段.mp4", 7);
  touch(dir.path() / "x_第001段.mp4", 11);
  touch(dir.path() / "x_第01段.mp4", 100);   // too few digits
  touch(dir.path() / "x_第00a段.mp4", 100);  // not digits
  touch(dir.path() / "x_第002段.mp4.part", 100);
  fs::create_directories(dir.path() / "x_第003段.mp4");  // a folder
  const std::vector<fs::path> expected = {
      dir.path() / "x_第001段.mp4", dir.path() / "x_第999段.mp4", dir.path() / "x_第1000段.mp4"};
  EXPECT_EQ(list_recording_files(pattern), expected);
  EXPECT_EQ(recording_size(pattern), 23u);
  // A folder that doesn't exist gives an empty list, and a missing file a size of 0, rather than
  // an error.
  EXPECT_TRUE(list_recording_files(dir.path() / "missing" / "y_%03d.mp4").empty());
  EXPECT_EQ(recording_size(dir.path() / "none.mp4"), 0u);
  EXPECT_EQ(recording_size(dir.path() / "x_第999段.mp4"), 7u);
  EXPECT_TRUE(free_space(dir.path()).has_value());
  EXPECT_EQ(free_space(dir.path() / "no" / "such"), std::nullopt);
}

TEST(OutputFilesTest, AutoTransferNeverOverwrites) {
  test_support::TempDir dir;
  const fs::path rec = dir.path() / "rec";
  std::vector<fs::path> moved;
  for (int i = 0; i < 3; ++i) {
    const fs::path f = rec / "抖音" / "a.mp4";
    // The same source name comes back with 1, 2 and 3 bytes, so the sizes checked below show which
    // file landed under which name.
    touch(f, static_cast<std::size_t>(i + 1));
    auto r = recorder::move_to_auto_transfer_folder(f, rec);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::exists(f));
    moved.push_back(*r);
  }
  const fs::path folder = rec / "自动转存";
  EXPECT_EQ(moved,
            (std::vector<fs::path>{folder / "a.mp4", folder / "a_1.mp4", folder / "a_2.mp4"}));
  EXPECT_EQ(fs::file_size(folder / "a.mp4"), 1u);
  EXPECT_EQ(fs::file_size(folder / "a_2.mp4"), 3u);
  touch(rec / "noext", 1);
  touch(folder / "noext", 1);
  EXPECT_EQ(*recorder::move_to_auto_transfer_folder(rec / "noext", rec), folder / "noext_1");
  auto missing = recorder::move_to_auto_transfer_folder(rec / "gone.mp4", rec);
  EXPECT_FALSE(missing);
  // One path ends in "..", the other in a slash and so has an empty file name; neither names a
  // file to move.
  for (const fs::path& bad_name : {rec / "x" / "..", rec / "x/"}) {
    auto bad = recorder::move_to_auto_transfer_folder(bad_name, rec);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "源文件名无效");
  }
}

}  // namespace
}  // namespace plumacast::recorder
