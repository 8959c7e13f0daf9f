// Transcript export to TXT and SRT: layout, the refusals that must leave the
// target alone, and the one-export-at-a-time permit.

#include "plumacast/review/export.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "plumacast/review/timecode.hpp"
#include "review_fixture.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using review_test::ReviewTest;

std::string read(const fs::path& p) {
  return store_test::read_file(p);
}
void write_file(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}
// Counts temporary export files by their name prefix. The tests expect none after a success or
// after a refusal.
int temp_files(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".revuzoz-review-")) ++n;
  }
  return n;
}

class ExportTest : public ReviewTest {
 protected:
  void SetUp() override {
    review_test::ReviewTest::SetUp();
    // The text header shows the start in local time, so the zone is fixed to UTC to keep the
    // expected text the same on every machine. tzset makes the C library read the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    recording_ = (videos() / "abc.mp4").string();
    write_file(recording_, "media");
    add_recording("rec1", recording_);
    // Each row is sequence, start, end and text, in milliseconds: 3'723'456 is 1 h 2 min 3.456 s,
    // and 360'000'000 is 100 h. The rows cover traditional characters, line breaks inside a
    // segment, a blank segment and hours of three digits.
    add_completed_job("job1", "rec1", recording_, 4,
                      "(0,3723456,3724000,'歡迎'),(1,4000000,4001000,'第一行\r\n\r\n第二行'),"
                      "(2,4002000,4003000,'  '),(3,360000000,360001000,'end')");
  }
  std::string recording_;
};

TEST_F(ExportTest, TextAndSubtitleLayout) {
  // The upper-case ending shows that the extension check ignores letter case.
  const fs::path txt = dir() / "out.TXT";
  ASSERT_TRUE(export_transcript(core(), "job1", txt, false).has_value());
  // The traditional text comes out simplified, a run of line breaks becomes one space,
  // milliseconds are dropped, and the blank segment keeps its line with the time alone.
  EXPECT_EQ(read(txt),
            "主播甲 · 逐字稿\n录制文件：" + recording_ +
                "\n录制开始：2026-01-02 03:04:05\n\n"
                "[01:02:03] 欢迎\n[01:06:40] 第一行 第二行\n[01:06:42] \n[100:00:00] end\n");
  const fs::path srt = dir() / "out.srt";
  ASSERT_TRUE(export_transcript(core(), "job1", srt, true).has_value());
  // The blank segment gets no cue; the numbers stay sequence + 1.
  EXPECT_EQ(read(srt),
            "1\n01:02:03,456 --> 01:02:04,000\n欢迎\n\n"
            "2\n01:06:40,000 --> 01:06:41,000\n第一行\n第二行\n\n"
            "4\n100:00:00,000 --> 100:00:01,000\nend\n\n");
  EXPECT_EQ(temp_files(dir()), 0);

  // No segments: the header alone, or an empty file.
  add_completed_job("job2", "rec1", (videos() / "b.mp4").string(), 0, "");
  // A start time that cannot be parsed is printed as it is stored rather than failing the export.
  sql("UPDATE recordings SET started_at='昨天' WHERE id='rec1';");
  ASSERT_TRUE(export_transcript(core(), "job2", dir() / "e.txt", false).has_value());
  EXPECT_EQ(read(dir() / "e.txt"),
            "主播甲 · 逐字稿\n录制文件：" + (videos() / "b.mp4").string() + "\n录制开始：昨天\n\n");
  ASSERT_TRUE(export_transcript(core(), "job2", dir() / "e.srt", true).has_value());
  EXPECT_EQ(read(dir() / "e.srt"), "");
}

TEST_F(ExportTest, RefusalsLeaveTheTargetAlone) {
  const fs::path target = dir() / "keep.txt";
  write_file(target, "old");
  fs::create_symlink(target, dir() / "link.txt");
  fs::create_symlink(recording_, dir() / "rec-link.txt");
  // The folder must exist for the path through "sub" and ".." further down to resolve to the
  // recording.
  fs::create_directories(videos() / "sub");
  struct Case {
    std::string job;
    fs::path target;
    bool srt;
    std::string error;
  };
  // Each row fails for one reason. "x.txtx" shows that the whole extension is compared, not its
  // beginning, and the bare "keep.txt" names no folder at all. The link points to keep.txt, whose
  // contents are checked at the end.
  const std::vector<Case> cases = {
      {"nope", target, false, "逐字稿不存在"},
      {"job1", dir() / "x.srt", false, "导出文件扩展名必须为 txt"},
      {"job1", dir() / "x.txtx", false, "导出文件扩展名必须为 txt"},
      {"job1", dir() / "link.txt", false, "请勿导出到符号链接"},
      {"job1", recording_, true, "导出文件扩展名必须为 srt"},
      {"job1", "keep.txt", false, "导出目录无效"},
      {"job1", dir() / "missing" / "a.txt", false, "导出目录无法写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto st = export_transcript(core(), c.job, c.target, c.srt);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.error);
  }
  // The recording itself, by its path and by another form of it.
  const std::string mp4_txt = (videos() / "abc.txt").string();
  // The job's recording is given a .txt name so that the export passes the extension check and
  // reaches the comparison with the source file. The second form of the path differs as text but
  // names the same file.
  sql("UPDATE review_jobs SET file_path='" + mp4_txt + "' WHERE id='job1';");
  write_file(mp4_txt, "rec");
  for (const fs::path& p : {fs::path(mp4_txt), videos() / "sub" / ".." / "abc.txt"}) {
    auto st = export_transcript(core(), "job1", p, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "不能覆盖原始录像文件");
  }
  EXPECT_EQ(read(mp4_txt), "rec");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(temp_files(dir()), 0);
  EXPECT_EQ(temp_files(videos()), 0);

  sql("UPDATE review_jobs SET status='failed' WHERE id='job1';");
  EXPECT_EQ(export_transcript(core(), "job1", target, false).error().message,
            "请等待逐字稿生成完成后导出");
  // The job now claims five segments while four are stored, so the export must notice the
  // difference, drop its temporary file and leave "old" in the target.
  sql("UPDATE review_jobs SET status='completed', segment_count=5 WHERE id='job1';");
  EXPECT_EQ(export_transcript(core(), "job1", target, false).error().message,
            "逐字稿在导出期间被删除或变化，原导出文件保留");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(temp_files(dir()), 0);
}

TEST_F(ExportTest, CommandDialogAndPermit) {
  EXPECT_EQ(export_review(core(), "job1", "TXT").error().message, "请选择 TXT 或 SRT 格式");
  EXPECT_EQ(export_review(core(), "nope", "txt").error().message, "逐字稿不存在");
  // Cancelled dialog: null, permit free.
  auto none = export_review(core(), "job1", "srt");
  // Two layers: the outer result says whether the command worked, the inner optional whether a
  // file was chosen. Cancelling is a success without a path.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(app().last_dialog.has_value());
  EXPECT_EQ(app().last_dialog->default_name, "abc_逐字稿.srt");
  EXPECT_EQ(app().last_dialog->filter_name, "字幕文件");
  // It opens beside the recording, not in the program's working folder.
  EXPECT_EQ(app().last_dialog->start_folder, videos().string());
  EXPECT_EQ(core().review.export_permit.available(), 1u);

  const fs::path target = dir() / "t.srt";
  app().save_answer = std::optional<std::string>(target.string());
  {
    // The permit is held by this object until the block ends; a second export is refused at once
    // instead of waiting.
    auto held = core().review.export_permit.try_acquire();
    EXPECT_EQ(export_review(core(), "job1", "srt").error().message, "正在导出逐字稿，请稍候");
  }
  // Refusal during shutdown must not use up the permit, which the count below confirms. The flag
  // is cleared again so that the next export can succeed.
  core().exiting.store(true);
  EXPECT_EQ(export_review(core(), "job1", "srt").error().message, "软件正在安全退出，不能开始导出");
  EXPECT_EQ(core().review.export_permit.available(), 1u);
  core().exiting.store(false);
  auto ok = export_review(core(), "job1", "srt");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(**ok, target.string());
  EXPECT_TRUE(fs::exists(target));
  // The target is still on offer from the dialog, so it is the job's status that stops this
  // export.
  sql("UPDATE review_jobs SET status='running' WHERE id='job1';");
  EXPECT_EQ(export_review(core(), "job1", "srt").error().message, "请先完成逐字稿");
}

TEST(Timecode, Forms) {
  EXPECT_EQ(format_srt_time(3'723'456), "01:02:03,456");
  // Hours are not wrapped at 24 and may take more than two digits.
  EXPECT_EQ(format_clock(360'000'000), "100:00:00");
  EXPECT_EQ(format_srt_time(0), "00:00:00,000");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // Shanghai is eight hours ahead of UTC, so 03:04:05Z becomes 11:04:05. With an offset of +01:00
  // the same clock time is 02:04:05 UTC and becomes 10:04:05. A space or a small t may separate
  // date and time, and other text comes back unchanged.
  EXPECT_EQ(format_local_time("2026-01-02 03:04:05Z"), "2026-01-02 11:04:05");
  EXPECT_EQ(format_local_time("2026-01-02t03:04:05+01:00"), "2026-01-02 10:04:05");
  EXPECT_EQ(format_local_time("not a time"), "not a time");
}

}  // namespace
}  // namespace plumacast::review
