// The chunk wrapper, the WAV check, the chunk tracker and the job-unchanged
// test: plain functions on bytes and numbers.

#include <gtest/gtest.h>

#include <string>

#include "plumacast/review/audio.hpp"

namespace plumacast::review {
namespace {

// Puts the low byte first whatever the host's own byte order, as RIFF stores its numbers: 16000,
// which is 0x3E80, becomes 80 3E 00 00.
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string le16(std::uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
// The defaults describe 16 kHz mono 16-bit PCM, whose byte rate is 16000 * 2 * 1 = 32000, or 32
// bytes per millisecond. The durations expected below rest on that figure.
std::string fmt_chunk(std::uint32_t rate = 16000, std::uint16_t channels = 1) {
  return "fmt " + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(rate * 2 * channels) +
         le16(2) + le16(16);
}
// The RIFF size leaves out its own eight leading bytes but counts "WAVE", hence the + 4. An empty
// recording has 24 bytes of format chunk and 8 of data header, so the field says 36 and the whole
// is 44 bytes.
std::string riff(const std::string& body) {
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size() + 4)) + "WAVE" + body;
}

TEST(WrapWav, HeaderAndLimits) {
  auto marker = review::wrap_wav("");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->size(), 44u);
  EXPECT_EQ(*marker, riff(fmt_chunk() + "data" + le32(0)));
  EXPECT_EQ(check_wav(*marker).value(), 0u);
  // 960'000 bytes are 30 s at 32 bytes per millisecond. 960'002 is a single sample over that, and
  // the 3 bytes on the next line cannot be whole 16-bit samples.
  EXPECT_EQ(review::wrap_wav(std::string(960'002, '\0')).error().message, "连续音频分段格式异常");
  EXPECT_EQ(review::wrap_wav(std::string(3, '\0')).error().message, "连续音频分段格式异常");
  auto full = review::wrap_wav(std::string(960'000, '\1'));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(check_wav(*full).value(), 30'000u);
}

TEST(CheckWav, Table) {
  const std::string pcm(3200, '\0');  // 100 ms
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
    std::uint64_t ms;
  };
  // The LIST body has an odd length, so a pad byte follows that its size does not count; a reader
  // that forgets it misses the data chunk. A data size larger than what is there is accepted, and
  // the time comes from the bytes present: 3200 / 32 = 100. 960'672 bytes are 30'021 ms, one over
  // the limit.
  const std::vector<Case> cases = {
      {"short", "RIFF", "音频组件未返回有效 WAV", 0},
      {"not wave", "RIFF" + le32(4) + "AVI ", "音频组件未返回有效 WAV", 0},
      {"44.1 kHz", riff(fmt_chunk(44100) + "data" + le32(3200) + pcm), "音频格式不符合识别要求", 0},
      {"stereo", riff(fmt_chunk(16000, 2) + "data" + le32(3200) + pcm), "音频格式不符合识别要求",
       0},
      {"LIST between",
       riff(fmt_chunk() + "LIST" + le32(3) + "abc" + std::string(1, '\0') + "data" + le32(3200) +
            pcm),
       "", 100},
      {"data first", riff("data" + le32(3200) + pcm + fmt_chunk()), "音频缺少格式信息", 0},
      {"no data", riff(fmt_chunk()), "音频缺少数据块", 0},
      {"announces more", riff(fmt_chunk() + "data" + le32(960'000) + pcm), "", 100},
      {"over 30020 ms", riff(fmt_chunk() + "data" + le32(960'672) + std::string(960'672, '\0')),
       "音频片段时长超过限制", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_wav(c.bytes);
    // An empty error text marks a row that must be accepted, and only then does ms count.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.ms);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(TrackChunk, NinetyFiveSecondsAndTheEndRule) {
  // With 95'000 ms processed, a total one second shorter or longer still counts as a complete end.
  for (std::uint64_t total : {94'000ull, 95'000ull, 96'000ull}) {
    ChunkTracker t{total};
    const std::uint64_t chunks[] = {30'000, 30'000, 30'000, 5'000};
    for (int i = 0; i < 4; ++i) {
      ASSERT_FALSE(track_chunk(t, i * 30'000ull, chunks[i]).value());
    }
    EXPECT_EQ(t.processed_ms, 95'000u);
    // The next start moves on by a full 30'000 ms step even after the 5'000 ms chunk, so the empty
    // chunk that ends the track comes at 120'000, not at 95'000.
    auto end = track_chunk(t, 120'000, 0);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(*end);
  }
  // Here 95'000 - 93'999 = 1'001 ms, just outside the tolerance.
  ChunkTracker t{93'999};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(track_chunk(t, i * 30'000ull, 30'000).has_value());
  ASSERT_TRUE(track_chunk(t, 90'000, 5'000).has_value());
  EXPECT_FALSE(track_chunk(t, 120'000, 0).has_value());

  // A 10 ms tail is the end; the progress stays at the previous chunk.
  ChunkTracker tail{30'000};
  ASSERT_TRUE(track_chunk(tail, 0, 30'000).has_value());
  EXPECT_TRUE(track_chunk(tail, 30'000, 10).value());
  EXPECT_EQ(tail.processed_ms, 30'000u);

  // Three refusals on one tracker: a start that skips the first chunk, a chunk 1 ms over the
  // 30'020 limit, and an end with nothing read. The last message reports 00:00:00, so the refused
  // chunks before it added no progress.
  ChunkTracker order{60'000};
  EXPECT_EQ(track_chunk(order, 30'000, 30'000).error().message, "逐字稿音频分段顺序或时长异常");
  EXPECT_EQ(track_chunk(order, 0, 30'021).error().message, "逐字稿音频分段顺序或时长异常");
  EXPECT_EQ(track_chunk(order, 0, 0).error().message,
            "音轨提前结束或未完整读取：已处理 00:00:00，录像时长 "
            "00:01:00；未标记完成，请检查原片音轨后重试");

  // The values are the total, the time processed and the next expected start. 86'400'000 ms is 24
  // hours: more audio at that start is refused, while an empty chunk there is an ordinary end.
  ChunkTracker day{86'400'000, 86'370'000, 86'400'000};
  EXPECT_EQ(track_chunk(day, 86'400'000, 30'000).error().message,
            "单次逐字稿最长24小时，请使用较短的录像文件");
  ChunkTracker day_end{86'400'000, 86'400'000, 86'400'000};
  EXPECT_TRUE(track_chunk(day_end, 86'400'000, 0).value());

  // 3'598 s of 3'605 s leaves 7 s unread, far beyond the tolerance, and both times appear in the
  // message as hours, minutes and seconds.
  ChunkTracker hour{3'605'000, 3'598'000, 3'600'000};
  EXPECT_EQ(track_chunk(hour, 3'600'000, 0).error().message,
            "音轨提前结束或未完整读取：已处理 00:59:58，录像时长 "
            "01:00:05；未标记完成，请检查原片音轨后重试");
}

// A match needs a job that is still present, has the same contents and is completed. The failed
// job is compared with itself to show that equality alone is not enough.
TEST(SameCompletedJob, EveryFieldCounts) {
  store::ReviewJob a{"j", "r", "/f", "completed", 1, 2, 3, "", "c", "u", "room", "n", "p", "s"};
  EXPECT_TRUE(same_completed_job(a, a));
  EXPECT_FALSE(same_completed_job(a, std::nullopt));
  auto b = a;
  b.updated_at = "u2";
  EXPECT_FALSE(same_completed_job(a, b));
  auto failed = a;
  failed.status = "failed";
  EXPECT_FALSE(same_completed_job(failed, failed));
}

}  // namespace
}  // namespace plumacast::review
