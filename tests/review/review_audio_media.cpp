// The decoder on real recordings made by ffmpeg: chunk lengths, the end
// marker, the samples against a separate timing pass, files without or with
// short audio, cancelling, and what the ffmpeg process really runs with.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/temp_dir.hpp"
#include "plumacast/review/audio.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kMedia = REVIEW_MEDIA;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool alive(int pid) {
  return pid > 0 && ::kill(pid, 0) == 0 && fs::exists("/proc/" + std::to_string(pid));
}

std::vector<std::string> cmdline(int pid) {
  std::string raw = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string cur;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}

// The nice value: field 19 of /proc/PID/stat.
int nice_of(int pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) in >> field;
  return std::stoi(field);
}

TEST(Decoder, NinetySecondsInThirtySecondChunksForEveryContainer) {
  for (const char* name : {"rec95.mp4", "rec95.mkv", "rec95.flv", "rec95.ts"}) {
    SCOPED_TRACE(name);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto decoder = spawn_decoder("ffmpeg", (kMedia / name).string(), cancel);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
    const int pid = decoder->ffmpeg_pid();
    if (std::string(name) == "rec95.mp4") {
      auto expected = decoder_arguments((kMedia / name).string());
      expected.insert(expected.begin(), "ffmpeg");
      // The spawn returns once the child's exec has begun, which is before
      // the kernel has set out its arguments: an early read finds none.
      std::vector<std::string> seen = cmdline(pid);
      for (int i = 0; i < 1000 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = cmdline(pid);
      }
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(nice_of(pid), 10);
    }
    std::vector<std::uint64_t> lengths;
    std::string first;
    for (;;) {
      auto item = decoder->next();
      ASSERT_TRUE(item.has_value());
      ASSERT_TRUE(item->has_value()) << item->error().message;
      auto ms = review::check_wav(**item);
      ASSERT_TRUE(ms.has_value());
      if (first.empty()) first = **item;
      if (*ms < 20) {
        EXPECT_EQ((*item)->size(), 44u);
        break;
      }
      lengths.push_back(*ms);
    }
    ASSERT_EQ(lengths.size(), 4u);
    EXPECT_EQ(lengths[0], 30000u);
    EXPECT_EQ(lengths[1], 30000u);
    EXPECT_EQ(lengths[2], 30000u);
    EXPECT_NEAR(static_cast<double>(lengths[3]), 5000.0, 200.0);
    EXPECT_TRUE(decoder->stop());
    EXPECT_FALSE(alive(pid));

    // A chunk as the worker gets it reads as 16 kHz mono s16 in ffprobe.
    test_support::TempDir tmp;
    std::ofstream(tmp.path() / "c.wav", std::ios::binary) << first;
    std::string probe =
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 " +
        (tmp.path() / "c.wav").string() + " > " + (tmp.path() / "p.txt").string();
    ASSERT_EQ(std::system(probe.c_str()), 0);
    EXPECT_EQ(slurp(tmp.path() / "p.txt"), "pcm_s16le,16000,1\n");
  }
}

// The decoder resamples once, keeping the timeline in the same pass: its
// samples must be those of the separate timing pass at the source's rate
// followed by the conversion, byte for byte, across containers, rates and
// timestamp jumps both ways (a gap is filled, an overlap dropped).
TEST(Decoder, OneResamplerGivesTheSamplesOfTwoPasses) {
  struct Case {
    const char* name;
    double seconds;  // the timeline's length
  };
  for (const Case& c : {Case{"rec95.mp4", 95.064}, Case{"rec95.ts", 95.064},
                        Case{"gap_ahead.mkv", 21.4}, Case{"gap_back.flv", 19.8}}) {
    SCOPED_TRACE(c.name);
    const std::string file = (kMedia / c.name).string();
    auto decoder = spawn_decoder("ffmpeg", file, std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
    std::string pcm;
    for (;;) {
      auto item = decoder->next();
      ASSERT_TRUE(item.has_value() && item->has_value());
      ASSERT_GE((*item)->size(), 44u);
      if ((*item)->size() == 44) break;
      pcm += (*item)->substr(44);
    }
    EXPECT_TRUE(decoder->stop());
    EXPECT_NEAR(static_cast<double>(pcm.size()) / 32000.0, c.seconds, 0.1);

    test_support::TempDir tmp;
    const fs::path two = tmp.path() / "two.pcm";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -i " + file +
        " -map 0:a:0 -af aresample=async=1:first_pts=0 -ac 1 -ar 16000 -c:a pcm_s16le -f s16le " +
        two.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(slurp(two) == pcm);
  }
}

TEST(Decoder, FilesWithoutEnoughAudio) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto none = spawn_decoder("ffmpeg", (kMedia / "video_only.mp4").string(), cancel);
  ASSERT_TRUE(none.has_value());
  auto item = none->next();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().message, "音轨未能完整读取，文件可能损坏或没有音轨");

  // The short audio ends early: the tracker refuses the end with both times.
  auto shorter = spawn_decoder("ffmpeg", (kMedia / "short_audio.mkv").string(), cancel);
  ASSERT_TRUE(shorter.has_value());
  review::ChunkTracker tracker{20'064};
  std::string error;
  for (std::uint64_t index = 0; error.empty(); ++index) {
    auto chunk = shorter->next();
    ASSERT_TRUE(chunk.has_value() && chunk->has_value());
    auto ms = review::check_wav(**chunk);
    ASSERT_TRUE(ms.has_value());
    auto end = review::track_chunk(tracker, index * 30'000, *ms);
    if (!end) error = end.error().message;
    ASSERT_FALSE(end.has_value() && *end);
  }
  EXPECT_EQ(error,
            "音轨提前结束或未完整读取：已处理 00:00:15，录像时长 "
            "00:00:20；未标记完成，请检查原片音轨后重试");

  auto missing = spawn_decoder("/nonexistent/ffmpeg", "x.mp4", cancel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "无法启动连续音频读取");
}

TEST(Decoder, CancelDuringTheFirstChunk) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The channel holds one chunk, so the reader waits with the second one.
  auto decoder = spawn_decoder("ffmpeg", (kMedia / "rec95.mkv").string(), cancel);
  ASSERT_TRUE(decoder.has_value());
  const int pid = decoder->ffmpeg_pid();
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  cancel->store(true);
  auto item = decoder->next();
  // The first chunk may already be there; the one after it is the cancel.
  if (item && item->has_value()) item = decoder->next();
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().message, "逐字稿已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(decoder->stop());
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace plumacast::review
