// Comparison of a file with its copy, and the audio/video report.

#include "plumacast/finish/timeline_compare.hpp"

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "media.hpp"
#include "mp4_bytes.hpp"

namespace plumacast {
namespace {

using namespace test_mp4;
using finish::TimelineChanged;
using finish::TimelineSame;
using finish::TimelineUndecided;
using finish::TimelineVerdict;
using test_media::media;

// Folds the variant into one string, so a single comparison checks both the kind of verdict and
// its text. The last std::get has no branch of its own: an alternative added to the variant would
// make it throw until it is handled here.
std::string describe(const TimelineVerdict& v) {
  if (std::holds_alternative<TimelineSame>(v)) return "Same";
  if (auto* u = std::get_if<TimelineUndecided>(&v)) return "Undecided: " + u->reason;
  return "Changed: " + std::get<TimelineChanged>(v).message;
}

// The media clock runs at 1000 units a second, so sample durations read as milliseconds: {{100,
// 40}} is 100 samples of 40 ms, 4000 ms in all. `edits` fills the edit box and stays empty for a
// track that starts at zero.
Track video(Runs runs, std::string edits = {}) {
  Track t;
  t.mdhd_box = mdhd(1000);
  t.stbl_children = table("stts", 0, runs);
  t.edts_children = std::move(edits);
  return t;
}
// Starts from video() to keep the same clock, then makes it a sound track with an id of its own.
Track audio(Runs runs, std::string edits = {}) {
  Track t = video(std::move(runs), std::move(edits));
  t.kind = "soun";
  t.track_id = 2;
  return t;
}

class Compare : public ::testing::Test {
 protected:
  // Both file names are reused, so a call judges the pair it has just written and a test can call
  // it many times.
  std::string verdict(const std::string& source, const std::string& output) {
    write_file(dir_.path() / "s.mp4", source);
    write_file(dir_.path() / "o.mp4", output);
    return describe(finish::compare_track_timelines(dir_.path() / "s.mp4", dir_.path() / "o.mp4"));
  }
  test_support::TempDir dir_;
};

TEST_F(Compare, EachTestHasItsThresholdAndMessage) {
  // Both tracks last 4000 ms, 100 × 40 and 200 × 20, and start together.
  auto base = movie({video({{100, 40}}), audio({{200, 20}})});
  struct Case {
    const char* name;
    std::string output;
    std::string verdict;
  };
  // Rows bracket the limits. A video of 85 × 40 = 3400 ms is 600 ms short and is refused, while 90
  // × 40 = 3600 ms passes. 50 × 46 puts the middle at 2300 ms instead of 2000 and is refused, 50 ×
  // 44 = 2200 passes; the second run brings the end back to 4000 ms both times. An edit with media
  // time -1 is an empty one, so {310, -1} on the video delays it and leaves the audio 310 ms
  // early.
  const Case cases[] = {
      {"same", base, "Same"},
      {"video 600 ms shorter", movie({video({{85, 40}}), audio({{200, 20}})}),
       "Changed: 转换前后单轨时长改变，原片保留"},
      // Both tracks shorter, so only the length test could object.
      {"both 400 ms shorter", movie({video({{90, 40}}), audio({{180, 20}})}), "Same"},
      {"audio 600 ms longer", movie({video({{100, 40}}), audio({{230, 20}})}),
       "Changed: 转换前后单轨时长改变，原片保留"},
      {"middle 300 ms later", movie({video({{50, 46}, {50, 34}}), audio({{200, 20}})}),
       "Changed: 转换前后中间时间轴改变，原片保留"},
      {"middle 200 ms later", movie({video({{50, 44}, {50, 36}}), audio({{200, 20}})}), "Same"},
      // One sample more: the middle test does not apply.
      {"middle moved, other count",
       movie({video({{50, 46}, {50, 34}, {1, 1}}), audio({{200, 20}})}), "Same"},
      {"audio lost", movie({video({{100, 40}})}),
       "Changed: 转换前后音视频时间轴轨道不同，原片保留"},
      {"audio starts 310 ms earlier",
       movie({video({{100, 40}}, elst({{310, -1}, {4000, 0}})), audio({{200, 20}})}),
       "Changed: 转换改变了音视频相对时间（+0/-310 ms），原片保留"},
      {"audio ends 300 ms later",
       movie({video({{100, 40}}), audio({{200, 20}}, elst({{300, -1}, {4000, 0}}))}),
       "Changed: 转换改变了音视频相对时间（+0/+300 ms），原片保留"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(base, c.output), c.verdict) << c.name;

  // The sign and rounding of both offsets: audio 40 ms after video, then 310 ms before.
  auto late_audio = movie({video({{100, 40}}), audio({{200, 20}}, elst({{40, -1}, {4000, 0}}))});
  auto early_audio = movie({video({{100, 40}}, elst({{310, -1}, {4000, 0}})), audio({{200, 20}})});
  EXPECT_EQ(verdict(late_audio, early_audio),
            "Changed: 转换改变了音视频相对时间（+40/-310 ms），原片保留");
  // A copy that cannot be read is not judged.
  EXPECT_EQ(verdict(base, ftyp() + mdat()), "Undecided: 缺少时间轴根索引或超过扫描上限");
  // An unreadable source gives the same text as an unreadable copy, so the reason does not tell
  // which of the two it was.
  EXPECT_EQ(verdict(ftyp() + mdat(), base), "Undecided: 缺少时间轴根索引或超过扫描上限");
}

TEST(CompareOnMedia, RemuxesAndOtherContainers) {
  auto cmp = [](const char* a, const char* b) {
    return describe(finish::compare_track_timelines(test_media::media(a), test_media::media(b)));
  };
  EXPECT_EQ(cmp("av.mp4", "av_copy.mp4"), "Same");
  EXPECT_EQ(cmp("av.mp4", "av_faststart.mp4"), "Same");
  EXPECT_EQ(cmp("av.mp4", "av_noaudio.mp4"), "Changed: 转换前后音视频时间轴轨道不同，原片保留");
  // One side that is not MP4 is enough for no verdict, even though the other could be read.
  EXPECT_EQ(cmp("av.ts", "av.mp4"), "Undecided: 非 MP4 时间轴暂不自动判定");

  // The fragmented recording, read with its fragments, equals its remux.
  test_support::TempDir dir;
  auto remux = dir.path() / "remux.mp4";
  // Asserted, not expected: the comparison below needs the remuxed file to exist.
  ASSERT_EQ(
      std::system(("ffmpeg -nostdin -v error -i " + test_media::quoted(media("frag_stopped.mp4")) +
                   " -c copy " + test_media::quoted(remux))
                      .c_str()),
      0);
  EXPECT_EQ(describe(finish::compare_track_timelines(media("frag_stopped.mp4"), remux)), "Same");

  os::BlockingPool pool("compare-test", 2);
  // The pooled call turns the three verdicts into success or an error. Same succeeds, Changed
  // hands on its message as it is, and Undecided gets a prefix saying that the original is kept.
  EXPECT_TRUE(finish::compare_timelines(pool, media("av.mp4"), media("av_copy.mp4")));
  auto ts =
      finish::compare_timelines(pool, test_media::media("av.ts"), test_media::media("av.mp4"));
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().message, "时间轴无法安全比较，原片保留：非 MP4 时间轴暂不自动判定");
  auto lost = finish::compare_timelines(pool, test_media::media("av.mp4"),
                                        test_media::media("av_noaudio.mp4"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "转换前后音视频时间轴轨道不同，原片保留");
}

TEST(SyncReport, LeadTextAndRounding) {
  using finish::TrackTimeline;
  auto timelines = [](double audio_end) {
    finish::TrackTimelines t;
    // Start, middle, end, sample count and longest sample gap. The audio is 21.4 ms late at the
    // start and 20.6 ms in the middle, so both must round to +21, and its gap of 21.333 to 21.
    t.video = TrackTimeline{0, 5000, 10000, 250, 40};
    t.audio = TrackTimeline{21.4, 5020.6, audio_end, 470, 21.333};
    return t;
  };
  const std::string head = "音频相对视频：起点 +21 ms，中间索引 +21 ms，终点 ";
  const std::string tail = "最大样本间隔：视频 40 ms，音频 21 ms。仅检查时间轴，不代表口型识别";
  // The end offset is audio minus video: 9700 - 10000 = -300, so the audio is the short one. At
  // 10300 the sign turns and the video is named instead.
  EXPECT_EQ(finish::sync_report(timelines(9700)),
            head + "-300 ms；" + tail +
                "；音频尾部比另一轨短约 300 ms；可能存在停止边界或源流缺失，不自动裁剪或移动音轨");
  EXPECT_EQ(finish::sync_report(timelines(10300)),
            head + "+300 ms；" + tail +
                "；视频尾部比另一轨短约 300 ms；可能存在停止边界或源流缺失，不自动裁剪或移动音轨");
  // A difference of exactly 250 ms is still reported in the head but adds no remark about a short
  // tail.
  EXPECT_EQ(finish::sync_report(timelines(10250)), head + "+250 ms；" + tail);
  auto audio_only = timelines(10000);
  // With one track gone there is nothing to subtract, so a fixed sentence replaces the whole
  // report.
  audio_only.video.reset();
  EXPECT_EQ(finish::sync_report(audio_only), "单轨文件，无法评估音画同步");

  auto av = finish::read_track_timelines(test_media::media("av.mp4"));
  ASSERT_TRUE(av);
  EXPECT_NE(finish::sync_report(*av).find("视频尾部比另一轨短约 300 ms"), std::string::npos);
}

}  // namespace
}  // namespace plumacast
