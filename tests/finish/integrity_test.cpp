// The integrity check and the duration probe, with the real ffmpeg on the
// made media, and with a stand-in ffmpeg where only its exit codes, output,
// time-outs and the arguments it was given matter.

#include "plumacast/finish/integrity.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>

#include "../support/file_bytes.hpp"
#include "../support/temp_dir.hpp"
#include "media.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using test_media::media;

using test_support::slurp;

// A stand-in ffmpeg: logs its nice value and "-ss" value (or "probe") per
// run, prints DURATION_LINE for a probe and exits with EXIT_CODE.
class StandIn {
 public:
  // The nice value is the 19th space-separated field of the shell's own /proc stat line, which the
  // script can cut by spaces because its process name holds none. The argument loop keeps the
  // value after the last "-ss", and ss stays "probe" when there is none. The duration goes to
  // standard error, where ffmpeg writes its description too. duration_line is pasted between
  // single quotes, so it must not contain one.
  explicit StandIn(std::string duration_line = "Duration: 00:01:00.00, start: 0.000000",
                   int exit_code = 0, int sleep_secs = 0) {
    program_ = dir_.path() / "ffmpeg";
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // Linux refuses to run a program that is still open for writing.
    std::ofstream(program_) << "#!/bin/sh\n"
                            << "nice=$(cut -d' ' -f19 /proc/$$/stat)\n"
                            << "ss=probe\n"
                            << "while [ $# -gt 0 ]; do [ \"$1\" = -ss ] && ss=$2; shift; done\n"
                            << "echo \"$nice $ss\" >> '" << log().string() << "'\n"
                            << "[ $ss = probe ] && echo '" << duration_line << "' >&2\n"
                            << "sleep " << sleep_secs << "\n"
                            << "exit " << exit_code << "\n";
    ::chmod(program_.c_str(), 0755);
  }
  std::string path() const { return program_.string(); }
  fs::path log() const { return dir_.path() / "log"; }
  // One line per run in the order of the runs, so a test can compare both how many there were and
  // their order. A log that was never created has to read as empty.
  std::string runs() const { return test_support::slurp(log()); }

 private:
  test_support::TempDir dir_;
  fs::path program_;
};

TEST(Integrity, SizeFloorsAndStructureComeBeforeAnyFfmpegRun) {
  test_support::TempDir dir;
  StandIn ffmpeg;
  auto write = [&](const char* name, std::size_t size) {
    std::ofstream(dir.path() / name, std::ios::binary) << std::string(size, 'x');
    return dir.path() / name;
  };
  // A missing file gets the same message as one that is too small.
  for (auto f : {write("a.ts", 2047), write("a.mp4", 2047), dir.path() / "missing.ts"}) {
    auto r = finish::check_integrity(ffmpeg.path(), f);
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().message, "文件过小或为空");
  }
  auto frag = finish::check_integrity(ffmpeg.path(), test_media::media("frag_stopped.mp4"));
  ASSERT_FALSE(frag);
  EXPECT_EQ(frag.error().message, "MP4 尚未整理为普通播放格式，需要完成收尾");
  // The lengths are passed explicitly because the strings hold zero bytes. ftyp declares 0x10 = 16
  // bytes (4 + 12) and mdat 0x0bb8 = 3000 (4 + 4 + 2992). The box sizes are therefore right and
  // the 3016 bytes are well above the sizes refused earlier, which leaves the absent moov as the
  // reason.
  std::string no_moov = std::string("\0\0\0\x10", 4) + std::string("ftypisom\0\0\0\0", 12) +
                        std::string("\0\0\x0b\xb8", 4) + "mdat" + std::string(2992, 'm');
  std::ofstream(dir.path() / "cut.mp4", std::ios::binary) << no_moov;
  auto cut = finish::check_integrity(ffmpeg.path(), dir.path() / "cut.mp4");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "MP4 缺少播放索引（moov），可能未完成收尾；原文件已保留");
  // This has to stand before the MP3 check below, which gets past the early refusals and does run
  // ffmpeg.
  EXPECT_EQ(ffmpeg.runs(), "");
  // An MP3 of 200 bytes passes the floor.
  EXPECT_TRUE(finish::check_integrity(ffmpeg.path(), write("s.mp3", 200)));
}

TEST(Integrity, SamplePointsFollowTheDurationAndRunBelowNormalPriority) {
  StandIn ffmpeg;
  ASSERT_TRUE(finish::check_integrity(ffmpeg.path(), media("av_noaudio.mp4")));
  // The full read has no -ss; 10 s of MP4 gets samples at 0 and 2.
  EXPECT_EQ(ffmpeg.runs(), "10 probe\n10 0.000\n10 2.000\n");
  StandIn mp3;
  ASSERT_TRUE(finish::check_integrity(mp3.path(), media("z60.mp3")));
  EXPECT_EQ(mp3.runs(), "10 probe\n10 probe\n10 0.000\n10 30.000\n10 52.000\n");
  StandIn ts;
  ASSERT_TRUE(finish::check_integrity(ts.path(), media("av.ts")));
  EXPECT_EQ(ts.runs(), "10 probe\n");  // the full read alone
}

TEST(Integrity, FailuresCarryFfmpegsLastLinesOrTheFallback) {
  StandIn silent("", 1);
  auto r = finish::check_integrity(silent.path(), test_media::media("av.ts"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "FFmpeg 完整性检测失败");
  // Sleeps far beyond the one second allowed below. A TS file gets only the full read, so that is
  // the one limit to shorten. What follows the colon in the message is left open.
  StandIn slow("", 0, 30);
  auto timed_out = finish::check_integrity(slow.path(), test_media::media("av.ts"),
                                           {.full_read = std::chrono::seconds(1)});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message.starts_with("完整性检测失败或超时: "))
      << timed_out.error().message;
}

TEST(IntegrityOnMedia, RealFfmpegFindsTheDamage) {
  EXPECT_TRUE(finish::check_integrity("ffmpeg", media("av.ts")));
  EXPECT_TRUE(finish::check_integrity("ffmpeg", media("av.mp4")));
  auto damaged = finish::check_integrity("ffmpeg", test_media::media("damaged.ts"));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message.find("corrupt input packet"), std::string::npos)
      << damaged.error().message;
  auto zeroed = finish::check_integrity("ffmpeg", test_media::media("z60.mp3"));
  ASSERT_FALSE(zeroed);
  EXPECT_TRUE(zeroed.error().message.starts_with("播放抽检失败（30.0 秒）："))
      << zeroed.error().message;
}

TEST(ProbeDuration, ReadsFfmpegsDescription) {
  // 1 × 3600 + 2 × 60 + 3.5 = 3723.5.
  EXPECT_EQ(finish::parse_ffmpeg_duration("  Duration: 01:02:03.50, start: 0.000000, bitrate"),
            3723.5);
  // A line with N/A is passed over and the search goes on to the next one; the fraction of a
  // second may be missing.
  EXPECT_EQ(finish::parse_ffmpeg_duration("Duration: N/A, x\nDuration: 00:00:07, y"), 7.0);
  for (const char* bad : {"Duration: N/A, start: 0", "", "Duration: 1:2"}) {
    auto r = finish::parse_ffmpeg_duration(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "无法确认源文件时长");
  }
  auto real = finish::probe_duration("ffmpeg", test_media::media("av_noaudio.mp4"));
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_NEAR(*real, 10.0, 0.05);
  // Same time-out as in the integrity check, but the probe has its own wording.
  StandIn hung("", 0, 30);
  auto timed_out =
      finish::probe_duration(hung.path(), test_media::media("av.ts"), std::chrono::seconds(1));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message.starts_with("源文件时长检查失败或超时: "));
}

// The real media of the tests as the real ffmpeg describes it: which are an
// MP4 and which hold only H.264 (8-bit 4:2:0) and AAC.
TEST(ProbeMedia, TellsTheContainerAndWhetherTheStreamsAreCompatible) {
  const struct {
    const char* file;
    bool mp4;
    bool video;
    bool audio;
  } cases[] = {
      {"av.mp4", true, true, true},           {"av_noaudio.mp4", true, true, true},
      {"av_two_audio.mp4", true, true, true}, {"av.flv", false, true, true},
      {"av.ts", false, true, true},           {"hevc.mp4", true, false, true},
      {"hevc.mkv", false, false, true},       {"hi444.mp4", true, false, true},
      {"hi10.mp4", true, false, true},
  };
  // The container and the two streams are judged independently: an MP4 may hold an incompatible
  // video, and a TS or FLV file compatible streams.
  for (const auto& c : cases) {
    auto d = finish::probe_media("ffmpeg", test_media::media(c.file), std::chrono::seconds(60));
    ASSERT_TRUE(d) << c.file << ": " << d.error().message;
    EXPECT_EQ(d->mp4_family, c.mp4) << c.file;
    EXPECT_EQ(d->video_compatible, c.video) << c.file;
    EXPECT_EQ(d->audio_compatible, c.audio) << c.file;
    EXPECT_TRUE(d->has_streams) << c.file;
    EXPECT_TRUE(d->duration_secs && *d->duration_secs > 0) << c.file;
  }
  // Words of a described file that fail a stream; nothing described, no streams.
  auto mp3 = finish::describe_media(
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n"
      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p10le(progressive)\n"
      "  Stream #0:1[0x2](und): Audio: mp3 (mp4a / 0x6134706D), 44100 Hz, stereo\n");
  EXPECT_TRUE(mp3.mp4_family);
  // The codec is h264, but the pixel format yuv420p10le has 10 bits.
  EXPECT_FALSE(mp3.video_compatible);
  // The mp4a tag in the brackets does not count; the codec named after "Audio:" is mp3.
  EXPECT_FALSE(mp3.audio_compatible);
  EXPECT_FALSE(
      finish::describe_media("x.mp4: Invalid data found when processing input\n").has_streams);
}

TEST(Integrity, AStoppedCheckKillsAndReapsItsJob) {
  using namespace std::chrono_literals;
  test_support::TempDir dir;
  const fs::path file = dir.path() / "a.ts";
  fs::copy_file(test_media::media("av.ts"), file);
  const fs::path pid_file = dir.path() / "pid";
  const fs::path program = dir.path() / "ffmpeg";
  // The pid is written under another name and moved into place, so the polling thread never reads
  // a half-written file. exec keeps the shell's pid, so the recorded id is that of the sleeping
  // process itself.
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\n"
                         << "mv '" << pid_file.string() << ".tmp' '" << pid_file.string() << "'\n"
                         << "exec sleep 60\n";
  ::chmod(program.c_str(), 0755);
  std::stop_source stop;
  std::string nice_value;
  // nice_value is written before the stop is requested, and the test reads it only after the
  // stopped check has returned. The thread itself is joined later, at the end of the scope.
  std::jthread stopper([&] {
    // Waits at most 500 × 20 ms = 10 s.
    for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(20ms);
    const int pid = std::stoi(test_support::slurp(pid_file));
    std::istringstream stat(test_support::slurp("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // Leaves the 19th field, the nice value, in nice_value. The process must still be alive here,
    // which is why the stop comes afterwards.
    for (int i = 0; i < 19 && stat >> field; ++i) nice_value = field;
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto checked = finish::check_integrity(program.string(), file, {}, stop.get_token());
  // Lies between the 10 s the thread may wait and the 60 s the job sleeps, so a return in time
  // means that the job was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(checked);
  // A stop is reported with the same opening words as a time-out.
  EXPECT_TRUE(checked.error().message.starts_with("完整性检测失败或超时: "))
      << checked.error().message;
  EXPECT_EQ(nice_value, "10");
  // Reaped, not only killed: nothing is left under that id, not even a zombie.
  EXPECT_NE(::kill(std::stoi(slurp(pid_file)), 0), 0);
}

}  // namespace
}  // namespace plumacast
