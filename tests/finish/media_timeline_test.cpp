// Track timelines on byte tables (the arithmetic, every refusal, the movie
// fragments) and on real files made by ffmpeg, against ffprobe.

#include "plumacast/finish/media_timeline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "media.hpp"
#include "mp4_bytes.hpp"

namespace plumacast {
namespace {

using namespace test_mp4;
using test_media::media;

class Timelines : public ::testing::Test {
 protected:
  // Writes the bytes to a real file, since the reader takes a path. The same t.mp4 is rewritten by
  // each call.
  base::Result<finish::TrackTimelines> read(const std::string& bytes) {
    auto path = dir_.path() / "t.mp4";
    write_file(path, bytes);
    return finish::read_track_timelines(path);
  }
  test_support::TempDir dir_;
};

// Times are expected in milliseconds. The middle is the sample at index count / 2 in decoding
// order, and the end is where the last shown sample stops, its duration included.
TEST_F(Timelines, SampleTablesAndEditListsGiveTheTimes) {
  struct Case {
    const char* name;
    Track track;
    double start, middle, end, max_duration;
  };
  // The default track has 1000 samples of 512 units at 12800 per second: 40 ms each, 40000 ms in
  // total, with sample 500 at 20000.
  Track plain;
  Track offset = plain;
  // Appended, so the default stts stays in front. 1024 / 12800 s = 80 ms, added to the start,
  // middle and end alike.
  offset.stbl_children += table("ctts", 0, {{1000, 1024}});
  Track edited = plain;
  // The empty edit delays the track by 500 ms and the media edit begins 1024 units, or 80 ms, into
  // the media. Sample 500 lands at 20000 - 80 + 500 = 20420 and the end at 40420. The first sample
  // would land at 420, but nothing is shown before the edit begins, so the start is 500.
  edited.edts_children = elst({{500, -1}, {40000, 1024}});
  Track v1 = plain;
  v1.mdhd_box = mdhd_v1(12800);
  Track runs = plain;  // decode runs and offset runs of different lengths
  runs.mdhd_box = mdhd(1000);
  // Replaces the default tables. The shown times are 20, 5, 15 and 45: the start is the smallest,
  // 5, although it belongs to the second sample. The middle is index 2 in decoding order, 15,
  // where sorting by shown time would give 20. The last sample ends at 45 + 30 = 75.
  runs.stbl_children =
      table("stts", 0, {{2, 10}, {2, 30}}) + table("ctts", 1, {{1, 20}, {3, std::uint32_t(-5)}});
  const Case cases[] = {
      {"one run", plain, 0, 20000, 40000, 40},
      {"ctts shifts by 1024 units", offset, 80, 20080, 40080, 40},
      {"empty edit then media edit", edited, 500, 20420, 40420, 40},
      {"mdhd version 1", v1, 0, 20000, 40000, 40},
      // samples at 0+20, 10-5, 20-5, 50-5 (decode 0, 10, 20, 50)
      {"mixed runs, signed offsets", runs, 5, 15, 75, 30},
  };
  for (const auto& c : cases) {
    auto r = read(movie({c.track}));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->video) << c.name;
    EXPECT_FALSE(r->audio) << c.name;
    EXPECT_DOUBLE_EQ(r->video->start_ms, c.start) << c.name;
    EXPECT_DOUBLE_EQ(r->video->middle_ms, c.middle) << c.name;
    EXPECT_DOUBLE_EQ(r->video->end_ms, c.end) << c.name;
    EXPECT_DOUBLE_EQ(r->video->max_sample_duration_ms, c.max_duration) << c.name;
  }
  auto r = read(movie({plain}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->video->sample_count, 1000u);
}

// Each case spoils one thing in a file that is otherwise readable, and the whole message is
// compared, so a file refused for a different reason fails the test.
TEST_F(Timelines, EveryRefusalHasItsMessage) {
  // Replaces the whole content of stbl, so a case that is about something else has to bring its
  // own valid stts.
  auto with_stbl = [](std::string children) {
    Track t;
    t.stbl_children = std::move(children);
    return movie({t});
  };
  auto with_edits = [](std::string edts) {
    Track t;
    t.edts_children = std::move(edts);
    return movie({t});
  };
  auto with_mdhd = [](std::string b) {
    Track t;
    t.mdhd_box = std::move(b);
    return movie({t});
  };
  Track audio;
  audio.kind = "soun";
  Track subtitle;
  subtitle.kind = "sbtl";
  std::string stts = table("stts", 0, {{1000, 512}});
  std::string many;
  for (int i = 0; i < 129; ++i) many += box("free");
  // The payload is as long as its count says, so it is not refused as truncated. Its entries are
  // zeros, which have a message of their own; the read limit has to be noticed first.
  std::string huge_stts = full_box("stts", 0, be32(200'001) + zeros(8 * 200'001));
  // The first run alone lasts (2^32 - 1)^2 = 2^64 - 2^33 + 1 units. That still fits an unsigned
  // 64-bit integer but is above the signed maximum of 2^63 - 1.
  std::string deep_span = table("stts", 0, {{0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}});
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // A box size of 1 announces a 64-bit size in the next 8 bytes, and those cases leave only 4.
  // raw_header(99, "free") promises 99 bytes that do not follow. A broken box inside a container
  // and one at the top level have different messages. In an edit list, media time -1 marks an
  // empty edit, accepted only before the one media edit; -2 has no such meaning and is refused as
  // a complex list.
  const std::vector<Case> cases = {
      {"payload above the read limit", with_stbl(huge_stts), "时间轴读取超过安全上限"},
      {"129 children", with_stbl(stts + many), "时间轴容器数量或边界异常"},
      {"trailing bytes in a container", with_stbl(stts + "abcde"), "时间轴容器数量或边界异常"},
      {"size 1 near a container's end", with_stbl(stts + be32(1) + "free" + "abcd"),
       "时间轴扩展头不完整"},
      {"child larger than its container", with_stbl(stts + raw_header(99, "free")),
       "时间轴索引被截断"},
      {"no moov", ftyp() + mdat(), "缺少时间轴根索引或超过扫描上限"},
      {"top-level tail", ftyp() + "abcde", "时间轴根索引不完整"},
      {"top-level size 1 near the end", ftyp() + be32(1) + "free" + "abcd", "时间轴根扩展头不完整"},
      {"top-level box past the end", ftyp() + raw_header(99, "free"), "时间轴根索引被截断"},
      {"no mvhd", ftyp() + box("moov", Track().bytes()) + mdat(), "缺少时间轴索引 mvhd"},
      {"empty mdhd", with_mdhd(box("mdhd")), "时基版本不支持"},
      {"mdhd version 2", with_mdhd(full_box("mdhd", 2, zeros(20))), "时基版本不支持"},
      {"short mdhd", with_mdhd(full_box("mdhd", 0, zeros(10))), "时间轴字段不完整"},
      {"timescale 0", with_mdhd(mdhd(0)), "时间轴时基为零"},
      {"stts version 1", with_stbl(table("stts", 1, {{1000, 512}})), "时间轴表版本不支持"},
      {"ctts version 2", with_stbl(stts + table("ctts", 2, {{1000, 0}})), "时间轴表版本不支持"},
      {"stts of 4 bytes", with_stbl(full_box("stts", 0, "")), "时间轴表版本不支持"},
      {"stts says 300000 entries", with_stbl(full_box("stts", 0, be32(300'000) + zeros(16))),
       "时间轴条目数量不完整或超过扫描上限"},
      {"stts without entries", with_stbl(table("stts", 0, {})),
       "时间轴条目数量不完整或超过扫描上限"},
      {"stts delta 0", with_stbl(table("stts", 0, {{10, 0}})), "时间轴样本数量或时长为零"},
      {"ctts count 0", with_stbl(stts + table("ctts", 0, {{0, 5}, {1000, 0}})),
       "时间轴样本数量或时长为零"},
      {"ctts covers 999", with_stbl(stts + table("ctts", 0, {{999, 0}})),
       "解码和展示时间轴样本数量不同"},
      {"decoding time past 64 bits", with_stbl(deep_span), "时间轴跨度异常"},
      {"edts without elst", with_edits(box("free")), "缺少时间轴索引 elst"},
      {"elst version 2", with_edits(full_box("elst", 2, be32(0))), "编辑时间轴版本不支持"},
      {"nine edits", with_edits(elst(std::vector<Edit>(9, Edit{1, -1}))), "编辑时间轴条目异常"},
      {"no edits", with_edits(elst({})), "编辑时间轴没有有效媒体"},
      {"only empty edits", with_edits(elst({{100, -1}, {100, -1}})), "编辑时间轴没有有效媒体"},
      {"rate 2.0", with_edits(elst({{1000, 0, 0x00020000}})), "非正常倍速编辑时间轴暂不判定"},
      {"empty edit after media", with_edits(elst({{1000, 0}, {100, -1}})), "尾部空编辑暂不判定"},
      {"two media edits", with_edits(elst({{1000, 0}, {1000, 512}})), "复杂编辑时间轴暂不判定"},
      {"negative media time", with_edits(elst({{1000, -2}})), "复杂编辑时间轴暂不判定"},
      {"media edit of length 0", with_edits(elst({{0, 0}})), "时间轴没有有效跨度"},
      {"hdlr of 8 bytes",
       ftyp() + box("moov", mvhd(1000, 1) + box("trak", box("mdia", box("hdlr", zeros(8))))) +
           mdat(),
       "时间轴轨道类型缺失"},
      {"two audio tracks", movie({Track(), audio, audio}), "多音轨或多视频轨时间轴暂不自动判定"},
      {"only subtitles", movie({subtitle}), "缺少音视频时间轴"},
      {"nine tracks", movie(std::vector<Track>(9, subtitle)), "轨道数量超过时间轴扫描上限"},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  // An elst whose length does not match its count.
  auto r = read(with_edits(full_box("elst", 0, be32(2) + zeros(12))));
  // The count says two edits, but 12 bytes hold just one of version 0.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "编辑时间轴条目异常");
}

// A fragmented movie: the moov tables hold the first samples, each moof's
// traf adds the rest of its track.
std::string fragmented(const std::string& moofs, const Runs& moov_runs = {{4, 512}}) {
  // Track 1 is video at the default 12800 units per second; track 2 is audio at 1000, so its units
  // are milliseconds. The audio stts is empty, which is refused in a plain movie but allowed here
  // as long as the fragments bring samples. The trex boxes set the default sample durations, 512
  // for video and 20 for audio, used when a fragment gives none.
  Track v;
  v.stbl_children = table("stts", 0, moov_runs);
  Track a;
  a.kind = "soun";
  a.track_id = 2;
  a.mdhd_box = mdhd(1000);
  a.stbl_children = table("stts", 0, {});
  std::string mvex = box("mvex", full_box("trex", 0, be32(1) + be32(1) + be32(512) + zeros(8)) +
                                     full_box("trex", 0, be32(2) + be32(1) + be32(20) + zeros(8)));
  return ftyp() + box("moov", mvhd(1000, 0) + v.bytes() + a.bytes() + mvex) + mdat() + moofs;
}
// tfhd_fields must hold exactly the fields that tfhd_flags announces, for they are written as
// given. The body, an optional tfdt and then the trun, follows the tfhd.
std::string traf(std::uint32_t track, std::string body, std::uint32_t tfhd_flags = 0,
                 std::string tfhd_fields = {}) {
  return box("traf", full_box("tfhd", 0, be32(track) + tfhd_fields, tfhd_flags) + body);
}
// The count and the records are not compared, so a test can make them disagree. Flag 0x1 announces
// a data offset before the records, 0x100 a duration per sample and 0x800 a composition offset per
// sample; version 1 makes those offsets signed.
std::string trun(std::uint32_t flags, std::uint32_t count, std::string records,
                 std::uint8_t version = 0) {
  return full_box("trun", version, be32(count) + records, flags);
}

// The records of the first trun are pairs of duration and offset: (512, -256), (512, 0) and (1024,
// 512). Decoding starts at 2048, where the 4 × 512 units of the moov end, and reaches 4096.
TEST_F(Timelines, FragmentsExtendTheMoovTables) {
  // Video at 12800: 4 moov samples of 512, then a fragment at tfdt 2048 with
  // per-sample durations and signed offsets, then one with the tfhd default.
  std::string moof1 = box(
      "moof",
      box("mfhd", zeros(8)) +
          traf(1,
               full_box("tfdt", 1, be64(2048)) +
                   trun(0x900, 3,
                        be32(512) + be32(-256) + be32(512) + be32(0) + be32(1024) + be32(512), 1)) +
          traf(2, trun(0, 10, "")));  // audio: 10 samples of trex's 20
  // The be32(0) is the data offset announced by flag 0x1, not a sample. With no tfdt the decoding
  // time runs on from the previous fragment, and tfhd flag 0x8 replaces trex's 512 by 256.
  std::string moof2 =
      box("moof", traf(1, trun(0x1, 2, be32(0)), 0x8, be32(256)));  // continues at 4096
  auto r = read(fragmented(moof1 + mdat() + moof2 + mdat()));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->video && r->audio);
  // 4 from the moov, 3 from the first fragment and 2 from the second.
  EXPECT_EQ(r->video->sample_count, 9u);
  // The moov samples start at 0, earlier than the fragment's 2048 - 256.
  EXPECT_DOUBLE_EQ(r->video->start_ms, 0);
  // Last sample: decode 4096 + 256, ends 4608 units = 360 ms.
  EXPECT_DOUBLE_EQ(r->video->end_ms, 4608.0 / 12.8);
  // Middle index 4: the first fragment sample, presented at 2048 - 256.
  EXPECT_DOUBLE_EQ(r->video->middle_ms, 1792.0 / 12.8);
  // The one sample of 1024 units, or 80 ms, found in the first fragment; the others last 512 or
  // 256.
  EXPECT_DOUBLE_EQ(r->video->max_sample_duration_ms, 1024.0 / 12.8);
  EXPECT_EQ(r->audio->sample_count, 10u);
  // 10 samples × 20 ms, counted from 0 because the track has neither earlier samples nor a tfdt.
  EXPECT_DOUBLE_EQ(r->audio->end_ms, 200);

  // A trun whose count does not fit its payload, and a track left without samples.
  auto bad = read(fragmented(box("moof", traf(1, trun(0x100, 5, be32(512))))));
  // Five durations need 20 bytes and the trun has 4.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "时间轴条目数量不完整或超过扫描上限");
  // The video still has its four moov samples, but an audio track without samples refuses the
  // whole file.
  auto none = read(fragmented(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "时间轴没有样本");
}

// In seconds. Output that is empty or not a number becomes 0, so a caller has to rule out that a
// match is merely two zeros.
double ffprobe_start(const std::filesystem::path& file, const char* stream) {
  auto out = test_media::shell_output(std::string("ffprobe -v error -select_streams ") + stream +
                                      " -show_entries stream=start_time -of csv=p=0 " +
                                      test_media::quoted(file));
  return std::atof(out.c_str());
}

TEST(TimelinesOnMedia, RealFilesMatchTheirMaking) {
  auto av = finish::read_track_timelines(test_media::media("av.mp4"));
  ASSERT_TRUE(av) << av.error().message;
  EXPECT_NEAR(av->video->start_ms, 0, 40);
  EXPECT_NEAR(av->video->end_ms, 10000, 40);
  EXPECT_NEAR(av->audio->start_ms, 0, 21.4);
  EXPECT_NEAR(av->audio->end_ms, 10300, 21.4);
  // faststart moves moov, not the timelines.
  auto fast = finish::read_track_timelines(test_media::media("av_faststart.mp4"));
  ASSERT_TRUE(fast);
  // Compared for exact equality, as both files hold the same tables.
  EXPECT_EQ(fast->video, av->video);
  EXPECT_EQ(fast->audio, av->audio);

  auto shifted = finish::read_track_timelines(test_media::media("av_offset.mp4"));
  ASSERT_TRUE(shifted) << shifted.error().message;
  // Only the gap between the tracks is compared, so the two readers need not count from the same
  // zero. ffprobe's seconds are turned into milliseconds.
  double ours = shifted->audio->start_ms - shifted->video->start_ms;
  double theirs = (ffprobe_start(test_media::media("av_offset.mp4"), "a:0") -
                   ffprobe_start(test_media::media("av_offset.mp4"), "v:0")) *
                  1000;
  EXPECT_NEAR(ours, theirs, 1.0);
  // Without this, a reader that ignored the offset would agree with an ffprobe that printed
  // nothing.
  EXPECT_GT(ours, 300);

  // The fragmented recording is read to its end, not to its first fragment.
  auto frag = finish::read_track_timelines(test_media::media("frag_stopped.mp4"));
  ASSERT_TRUE(frag) << frag.error().message;
  // 12000 ms over 300 samples makes 40 ms a sample, so the tolerance is one sample.
  EXPECT_NEAR(frag->video->end_ms - frag->video->start_ms, 12000, 40);
  EXPECT_EQ(frag->video->sample_count, 300u);

  auto two = finish::read_track_timelines(test_media::media("av_two_audio.mp4"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "多音轨或多视频轨时间轴暂不自动判定");
}

}  // namespace
}  // namespace plumacast
