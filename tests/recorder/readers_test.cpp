/*
 * Checks how progress and log lines are parsed and the rules built on them. Progress lines go
 * through a ProgressFixture into shared state and two atomic cells; log lines feed a bounded tail,
 * warning counters and a storm detector. Times are passed in as numbers or read from a fake clock,
 * so windows of seconds or minutes are tested without waiting. Two tests run the reader loops on
 * real pipes. The limiters and counters keep state from call to call, so the order of calls inside
 * a test matters.
 */
#include "plumacast/recorder/readers.hpp"

#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plumacast::core {
namespace {

using namespace std::chrono_literals;

TEST(ReadersTest, OutTimeLines) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> value;
  };
  // A negative time counts as 0, even the lowest signed 64-bit value, while a sign without digits
  // or a number beyond 64 bits is no value at all. Space around the line is dropped, but space
  // around the equals sign is not accepted.
  const std::vector<Case> cases = {
      {"out_time_us=1500000", 1500000},
      {"  out_time_us=+7 \r", 7},
      {"out_time_us=-5000", 0},
      {"out_time_us=0", 0},
      {"out_time_us=", std::nullopt},
      {"out_time_us=-", std::nullopt},
      {"out_time_us=12a", std::nullopt},
      {"out_time_us = 5", std::nullopt},
      {"out_time_ms=5", std::nullopt},
      {"out_time_us=99999999999999999999", std::nullopt},
      {"out_time_us=-9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(recorder::parse_out_time_us(c.line), c.value) << c.line;
}

// The input points at the clock and the two atomics beside it, so the fixture must outlive every
// use of in.
struct ProgressFixture {
  os::FakeClock clock;
  std::shared_ptr<ProgressState> progress;
  std::atomic<std::uint8_t> phase{0};
  std::atomic<std::uint64_t> recorded{0};
  recorder::ProgressReaderInput in;

  explicit ProgressFixture(std::string_view platform = "douyin", std::uint64_t base = 0) {
    progress = new_progress_state(platform, "mp4", clock.now());
    // With the start 10 s in the past and the clock standing still, the first progress line sees
    // exactly 10 s elapsed.
    in.app_start = clock.now() - 10s;
    in.progress = progress;
    in.phase = &phase;
    in.recorded_us = &recorded;
    in.base_us = base;
    in.clock = &clock;
  }
  void line(std::string_view l) {
    recorder::handle_progress_line(in, l, progress->copy().frame_changed_at.has_value());
  }
};

TEST(ReadersTest, ProgressLeadMediaTimeAndRecordedCell) {
  ProgressFixture f("douyin", 600'000'000);
  f.line("out_time_us=-5000");
  ProgressData d = f.progress->copy();
  ASSERT_TRUE(d.progress_lead_ns);
  EXPECT_EQ(*d.progress_lead_ns, 10'000'000'000u);  // the clock itself
  EXPECT_EQ(f.recorded.load(), 600'000'000u);
  f.line("out_time_us=1000000");
  f.line("out_time_us=400000");  // never lowers the media time
  d = f.progress->copy();
  EXPECT_EQ(d.media_time_us, 1'000'000u);
  EXPECT_EQ(*d.progress_lead_ns, 10'000'000'000u);  // taken once
  EXPECT_EQ(f.recorded.load(), 601'000'000u);
  f.recorded = 900'000'000;  // an earlier part left more
  // Base plus 2'000'000 is 602'000'000, below the 900'000'000 already there, so the cell keeps its
  // higher value.
  f.line("out_time_us=2000000");
  EXPECT_EQ(f.recorded.load(), 900'000'000u);
}

TEST(ReadersTest, EndMarkOnlyExact) {
  // Unlike the time lines, the end mark is compared without trimming: one space before or after it
  // is enough to miss.
  for (const std::string line :
       {"progress=END", "progress=end ", " progress=end", "progress=continue"}) {
    ProgressFixture f;
    f.line(line);
    EXPECT_EQ(f.phase.load(), 0) << line;
  }
  ProgressFixture f;
  f.phase = 3;
  f.line("progress=end");
  EXPECT_EQ(f.phase.load(), 2);
}

TEST(ReadersTest, FrameTrackingOnlyForTikTokVideo) {
  ProgressFixture f("tiktok");
  const auto t0 = *f.progress->copy().frame_changed_at;
  f.clock.advance(5s);
  f.line("frame=0");
  f.line("frame=-3");
  f.line("frame=abc");
  EXPECT_EQ(*f.progress->copy().frame_changed_at, t0);
  f.line("frame=+12");
  EXPECT_EQ(f.progress->copy().frame_count, 12u);
  EXPECT_EQ(*f.progress->copy().frame_changed_at, t0 + 5s);
  f.clock.advance(5s);
  // The same count 5 s later leaves the time alone, so the gap since frame_changed_at measures how
  // long the picture has stood still.
  f.line(" frame= 12 ");
  EXPECT_EQ(*f.progress->copy().frame_changed_at, t0 + 5s);
  ProgressFixture other("douyin");
  other.line("frame=12");
  EXPECT_EQ(other.progress->copy().frame_count, 0u);
  EXPECT_FALSE(new_progress_state("tiktok", "mp3", f.clock.now())->data.frame_changed_at);
  EXPECT_FALSE(new_progress_state("TikTok", "mp4", f.clock.now())->data.frame_changed_at);
}

TEST(ReadersTest, ProgressReaderOnAPipe) {
  ProgressFixture f;
  f.in.clock = &os::real_clock();
  f.in.app_start = std::chrono::steady_clock::now();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  os::Fd read_end(fds[0]);
  // The writer has to close its end, or the reader would wait for more input and never return. The
  // text ends without a line break, so the end mark is only complete at end of file, and
  // out_time_ms=999999 must be skipped for the media time to be 250.
  std::thread writer([w = fds[1]] {
    const std::string text =
        "frame=1\nout_time_us=100\r\nout_time_ms=999999\nprogress=continue\nout_time_us=250\n"
        "progress=end";
    [[maybe_unused]] auto n = ::write(w, text.data(), text.size());
    ::close(w);
  });
  recorder::progress_reader(read_end, f.in);
  writer.join();
  EXPECT_EQ(f.progress->copy().media_time_us, 250u);
  EXPECT_EQ(f.phase.load(), 2);
}

TEST(ReadersTest, TimestampClassifierRecordedLines) {
  // One set of counters takes eight lines: the first three are order errors, the packet and NAL
  // lines both count as corrupt, one lacks a timestamp, one is a jump, and the file-opening line
  // counts nowhere.
  TimestampWarnings w;
  recorder::count_timestamp_warning(
      w,
      "[mp4 @ 0x55d0] Non-monotonous DTS in output stream 0:1; previous: 100, current: 90; "
      "changing to 101. This may result in incorrect timestamps in the output file.",
      100);
  recorder::count_timestamp_warning(w, "[mpegts @ 0x55d0] DTS 128090 < 300890 out of order", 100);
  recorder::count_timestamp_warning(
      w, "Application provided invalid, non monotonically increasing dts", 100);
  recorder::count_timestamp_warning(w, "Packet corrupt (stream = 0, dts = 1234), dropping it.",
                                    100);
  recorder::count_timestamp_warning(w, "[h264 @ 0x1] Invalid NAL unit size", 100);
  recorder::count_timestamp_warning(w, "Timestamps are unset in a packet for stream 0.", 100);
  recorder::count_timestamp_warning(w, "[flv @ 0x1] timestamp discontinuity 3000, new offset= -1",
                                    100);
  recorder::count_timestamp_warning(w, "Opening 'x' for writing", 100);
  EXPECT_EQ(w.non_monotonic, 3u);
  EXPECT_EQ(w.corrupt_packets, 2u);
  EXPECT_EQ(w.missing_timestamps, 1u);
  EXPECT_EQ(w.timestamp_jumps, 1u);
  EXPECT_FALSE(w.burst);  // all in the first 3 s
}

TEST(ReadersTest, BurstRule) {
  TimestampWarnings w;
  for (int i = 0; i < 6; ++i) recorder::count_timestamp_warning(w, "timestamp discontinuity", 1000);
  EXPECT_FALSE(w.burst);
  EXPECT_EQ(w.timestamp_jumps, 6u);
  for (int i = 0; i < 5; ++i)
    recorder::count_timestamp_warning(w, "timestamp discontinuity", 4000 + i * 1000);
  EXPECT_FALSE(w.burst);
  // The sixth warning since 4000 comes 5500 ms after the first of them and sets the flag. The six
  // at 1000 were as many, but that early they only raised the total.
  recorder::count_timestamp_warning(w, "timestamp discontinuity", 9500);
  EXPECT_TRUE(w.burst);
  w.burst = false;
  // 10001 is 6001 ms after 4000, so this warning opens a new window and is the first in it.
  recorder::count_timestamp_warning(w, "timestamp discontinuity", 10001);
  EXPECT_EQ(w.burst_window_start_ms, 10001u);
  EXPECT_EQ(w.burst_count, 1);
  EXPECT_FALSE(w.burst);
}

constexpr std::string_view kStorm = "[mpegts @ 0x1] DTS 128090 < 300890 out of order";
constexpr std::string_view kCorrected =
    "[mp4 @ 0x1] Non-monotonous DTS in output stream 0:1; previous: 5, current: 4; changing to 6.";

DouyinTimestampStorm active_storm() {
  DouyinTimestampStorm s;
  s.mode = 0;
  return s;
}

TEST(ReadersTest, DouyinStormTable) {
  struct Timed {
    std::uint64_t ms;
    std::string_view line;
  };
  const auto burst = [](std::uint64_t from_ms, int n, std::uint64_t step) {
    std::vector<Timed> out;
    for (int i = 0; i < n; ++i) out.push_back({from_ms + i * step, kStorm});
    return out;
  };
  const auto run = [](const std::vector<Timed>& lines) {
    DouyinTimestampStorm s = active_storm();
    std::optional<std::uint64_t> set_at;
    for (const auto& l : lines) {
      recorder::count_douyin_timestamp_storm(s, l.line, l.ms);
      if (s.sustained && !set_at) set_at = l.ms;
    }
    return std::pair{s, set_at};
  };
  std::vector<Timed> three;
  // Six lines make a 10 s bucket hot, and the storm starts at the sixth line of the first hot one,
  // 15 s. The third bucket turns hot at 35 s, but 35 - 15 is only 20; the next line, at 36 s,
  // gives 21 and sets the flag.
  for (auto part : {burst(10000, 6, 1000), burst(20000, 6, 1000), burst(30000, 6, 1000),
                    burst(36000, 2, 500)}) {
    three.insert(three.end(), part.begin(), part.end());
  }
  auto [s, at] = run(three);
  EXPECT_EQ(s.storm_start_s, 15u);
  EXPECT_EQ(s.hot_buckets, 3);
  EXPECT_EQ(at, 36000u);
  // A cool bucket between resets the streak.
  std::vector<Timed> gap;
  // The bucket from 20 s has only five lines and stays cool, so the start moves to the sixth line
  // of the next hot one, 35 s.
  for (auto part : {burst(10000, 6, 1000), burst(20000, 5, 1000), burst(30000, 6, 1000),
                    burst(40000, 6, 1000), burst(50000, 6, 1000)}) {
    gap.insert(gap.end(), part.begin(), part.end());
  }
  auto [g, gap_at] = run(gap);
  EXPECT_EQ(g.storm_start_s, 35u);
  EXPECT_EQ(gap_at, std::nullopt);  // 55 - 35 < 21
  // An empty bucket between resets it too.
  std::vector<Timed> skip;
  // The last line, at 57 s, is 22 s after the new start at 35 s, which is long enough, but only
  // the buckets from 30 s and 40 s are hot in a row; the one from 50 s has three lines.
  for (auto part : {burst(10000, 6, 1000), burst(30000, 6, 1000), burst(40000, 6, 1000),
                    burst(55000, 3, 1000)}) {
    skip.insert(skip.end(), part.begin(), part.end());
  }
  EXPECT_EQ(run(skip).second, std::nullopt);
  // Corrected warnings are only counted; early and latched lines are ignored.
  DouyinTimestampStorm c = active_storm();
  for (int i = 0; i < 50; ++i) recorder::count_douyin_timestamp_storm(c, kCorrected, 20000 + i);
  EXPECT_EQ(c.corrected, 50u);
  EXPECT_EQ(c.hits, 0);
  recorder::count_douyin_timestamp_storm(c, kStorm, 2999);
  EXPECT_EQ(c.bucket, DouyinTimestampStorm::kNoBucket);
  c.mode = 1;
  recorder::count_douyin_timestamp_storm(c, kStorm, 20000);
  EXPECT_EQ(c.bucket, DouyinTimestampStorm::kNoBucket);
}

TEST(ReadersTest, LogLinesTailAndCap) {
  recorder::LogTail tail;
  auto progress = new_progress_state("douyin", "mp4", std::chrono::steady_clock::now());
  for (int i = 0; i < 40; ++i)
    recorder::handle_log_line("line " + std::to_string(i) + "\n", tail, progress.get(), 0);
  const auto lines = tail.copy();
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "line 10");
  EXPECT_EQ(lines.back(), "line 39");
  recorder::handle_log_line(kCorrected, tail, progress.get(), 5000);
  EXPECT_EQ(progress->copy().storm.corrected, 1u);
  EXPECT_EQ(progress->copy().warnings.non_monotonic, 1u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  os::Fd read_end(fds[0]);
  std::thread writer([w = fds[1]] {
    // The overlong line is cut at 4096 bytes and the rest dropped, not passed on as further lines.
    // An empty line stays an entry, an invalid byte becomes U+FFFD, and the last line counts
    // without a line break.
    const std::string text = std::string(10000, 'a') + "\n\n  bad \xff byte  \nlast";
    [[maybe_unused]] auto n = ::write(w, text.data(), text.size());
    ::close(w);
  });
  recorder::LogTail t2;
  recorder::stderr_reader(read_end, t2, nullptr);
  writer.join();
  const auto got = t2.copy();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::string(4096, 'a'));
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(got[3], "last");
}

TEST(ReadersTest, DouyinLimiterTable) {
  recorder::DouyinTimestampLimiter l;
  EXPECT_EQ(*douyin_timestamp_recovery_delay(l, 1000, false, 10), 0u);
  EXPECT_EQ(l.next_allowed, 1120u);
  EXPECT_EQ(*douyin_timestamp_recovery_delay(l, 1050, false, 10), 70u);

  recorder::DouyinTimestampLimiter six;
  for (std::uint64_t t : {1000, 1120, 1240, 1360, 1480, 1600}) {
    EXPECT_EQ(*douyin_timestamp_recovery_delay(six, t, true, 10), 0u) << t;
  }
  // The 120 s spacing alone would allow 1720, a delay of 20. The seventh start also has to wait
  // until the first, at 1000, is 900 s old: 1900 - 1700 = 200.
  EXPECT_EQ(*douyin_timestamp_recovery_delay(six, 1700, true, 10), 200u);

  recorder::DouyinTimestampLimiter limited;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(douyin_timestamp_recovery_delay(limited, 1000 + i * 200, false, 3));
  // The limit of 3 attempts is used up. A refusal leaves the count at 3, and passing true
  // afterwards begins a new count at 1.
  auto refused = recorder::douyin_timestamp_recovery_delay(limited, 2000, false, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "抖音时间戳连续恢复未能稳定写入，已达到设置的重试上限");
  EXPECT_EQ(limited.attempts, 3u);
  EXPECT_TRUE(douyin_timestamp_recovery_delay(limited, 2000, true, 3));
  EXPECT_EQ(limited.attempts, 1u);
  recorder::DouyinTimestampLimiter zero;
  // A limit of 0 still allows one attempt and refuses the second.
  ASSERT_TRUE(douyin_timestamp_recovery_delay(zero, 0, false, 0));
  EXPECT_FALSE(douyin_timestamp_recovery_delay(zero, 500, false, 0));
}

// The other platforms: three recoveries a session, each 120 s after the
// one before (counted from when it starts, its cool-down included).
TEST(ReadersTest, TimestampLimiterTable) {
  recorder::TimestampLimiter l;
  struct Step {
    std::uint64_t now;
    std::optional<std::uint64_t> delay;
  } steps[] = {
      {1000, 0},             // the first starts at once
      {1030, 90},            // 30 s later it waits for the 120 s
      {1500, 0},             // long after the second (1120) it starts at once
      {1510, std::nullopt},  // the fourth is refused
      {9000, std::nullopt},  // and stays refused however long it waits
  };
  for (const auto& s : steps) EXPECT_EQ(timestamp_recovery_delay(l, s.now), s.delay) << s.now;
  EXPECT_EQ(l.recoveries, 3u);

  recorder::TimestampLimiter late;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding 120 here would wrap round to a small number and let the next recovery start at once;
  // next_allowed stops at the maximum instead.
  EXPECT_EQ(timestamp_recovery_delay(late, max - 10), 0u);
  EXPECT_EQ(late.next_allowed, max);
  EXPECT_EQ(timestamp_recovery_delay(late, max - 5), 5u);
}

}  // namespace
}  // namespace plumacast::core
