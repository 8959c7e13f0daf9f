/*
 * Checks the ffmpeg side of TikTok recording: the argument lists for recording, probing and
 * checking a finished file, and the judgement of ffmpeg's output. The rule behind most of it is
 * that a cover picture or sound alone does not count as video. Some tests compare argument lists
 * only, while others run the installed ffmpeg and ffprobe on small generated files. The last test
 * follows the order in which a probe request is refused.
 */
#include "plumacast/sites/tiktok_media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "../support/temp_dir.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/sites/tiktok_check.hpp"

namespace plumacast::tiktok {
namespace {

using Args = std::vector<std::string>;

// Returns the value after the first occurrence of the option. An absent option and one at the very
// end both give an empty string; the end is tested before it is stepped past.
std::string after(const Args& a, std::string_view option) {
  auto it = std::find(a.begin(), a.end(), option);
  return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
}
std::ptrdiff_t index_of(const Args& a, std::string_view v) {
  auto it = std::find(a.begin(), a.end(), v);
  return it == a.end() ? -1 : it - a.begin();
}

TEST(TikTokMedia, VideoModeFollowsTheRoomThenTheSetting) {
  model::Settings s;
  s.record_format = "mp4";
  model::Room room;
  // The room has no format of its own yet, so the setting decides. Once the room's is set it wins,
  // and MP3 is matched without regard to case.
  EXPECT_TRUE(is_video_mode(room, s));
  room.record_format = "MP3";
  EXPECT_FALSE(is_video_mode(room, s));
  room.record_format.clear();
  s.record_format = "mp3";
  EXPECT_FALSE(is_video_mode(room, s));
  // Only mp3 itself means audio. An empty format, or "mp3 " with a trailing space, counts as
  // video.
  for (const char* f : {"ts", "flv", "mkv", "", "mp3 ", "mp4"}) {
    s.record_format = f;
    EXPECT_TRUE(is_video_mode(room, s)) << f;
  }
}

TEST(TikTokMedia, RecordingOptionsOverTheGeneralBuilder) {
  model::Settings s;
  s.record_format = "mp4";
  s.proxy = "http://127.0.0.1:3128";
  const Args mp4 = ffmpeg_args("https://pull.tiktokcdn.com/a.flv", "/tmp/out.mp4", s);
  // ffmpeg takes this timeout in microseconds: 30 seconds for video, against 15 for the mp3
  // recording below.
  EXPECT_EQ(after(mp4, "-rw_timeout"), "30000000");
  EXPECT_EQ(after(mp4, "-user_agent"), std::string(kUserAgent));
  EXPECT_EQ(kUserAgent.size(), 85u);
  EXPECT_EQ(after(mp4, "-referer"), "https://www.tiktok.com/");
  // The proxy is deliberately absent from the arguments although the setting has one;
  // recording_proxy reports it separately.
  EXPECT_EQ(index_of(mp4, "-http_proxy"), -1);
  EXPECT_EQ(recording_proxy("https://pull.tiktokcdn.com/a.flv", s), "http://127.0.0.1:3128");
  const auto input = index_of(mp4, "-i");
  // Guards the iterator arithmetic below, which steps back four places. The probe options have to
  // stand before -i, because ffmpeg applies options to the input or output that follows them.
  ASSERT_GE(input, 4);
  EXPECT_EQ(Args(mp4.begin() + input - 4, mp4.begin() + input),
            (Args{"-probesize", "10000000", "-analyzeduration", "10000000"}));
  const auto map = index_of(mp4, "-map");
  ASSERT_GT(map, input);
  // The capital V selects real video streams and skips attached pictures. The question mark makes
  // audio optional, so a silent stream can still be recorded.
  EXPECT_EQ(Args(mp4.begin() + map, mp4.begin() + map + 4),
            (Args{"-map", "0:V:0", "-map", "0:a?"}));

  s.record_format = "mp3";
  const Args mp3 = ffmpeg_args("https://pull.tiktokcdn.com/a.flv", "/tmp/out.mp3", s);
  EXPECT_EQ(after(mp3, "-rw_timeout"), "15000000");
  EXPECT_EQ(index_of(mp3, "-probesize"), -1);
  EXPECT_EQ(index_of(mp3, "-analyzeduration"), -1);
  // No question mark here: an audio recording without an audio stream must fail.
  EXPECT_EQ(after(mp3, "-map"), "0:a:0");
  EXPECT_EQ(after(mp3, "-referer"), "https://www.tiktok.com/");
}

TEST(TikTokMedia, ProbeAndFileCheckVectors) {
  const Args probe = tiktok_media::probe_args("https://pull.tiktokcdn.com/a.flv");
  EXPECT_EQ(probe.size(), 33u);
  EXPECT_EQ(index_of(probe, "-http_proxy"), -1);
  // The path is a single argument and needs no quoting, even with spaces and Chinese characters in
  // it.
  const Args file = tiktok_media::check_file_video("/tmp/录像 文件/第 1 段.mp4");
  // Copies one video packet to the null output, so nothing is decoded or written. Progress goes to
  // pipe:2, which is standard error, where the frame judge reads it.
  EXPECT_EQ(file, (Args{"-hide_banner",
                        "-loglevel",
                        "warning",
                        "-nostdin",
                        "-nostats",
                        "-protocol_whitelist",
                        "file,pipe,crypto",
                        "-probesize",
                        "10000000",
                        "-analyzeduration",
                        "10000000",
                        "-i",
                        "/tmp/录像 文件/第 1 段.mp4",
                        "-map",
                        "0:V:0",
                        "-an",
                        "-sn",
                        "-dn",
                        "-c:v",
                        "copy",
                        "-frames:v",
                        "1",
                        "-progress",
                        "pipe:2",
                        "-f",
                        "null",
                        "-"}));
}

TEST(TikTokMedia, FrameJudge) {
  // One line with a positive frame count is enough, even after earlier zeros, as the last case
  // shows. The key must begin the line, apart from blanks, and the number must be complete and in
  // range, so 1a and the 20-digit value are refused.
  const std::pair<const char*, bool> cases[] = {
      {"frame=1\n", true},
      {"  frame= 12 \r\n", true},
      {"frame=+3", true},
      {"frame=0\nframe=0\n", false},
      {"frame=-1", false},
      {"frame=1a", false},
      {"frame=", false},
      {"xframe=5", false},
      {"frame=99999999999999999999", false},
      {"warning\nframe=0\nfps=0\nframe=2\n", true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(tiktok_media::progress_has_video_frame(true, text), expected) << text;
  }
  // A failed run outweighs a frame count that was already printed.
  EXPECT_FALSE(tiktok_media::progress_has_video_frame(false, "frame=5"));
  EXPECT_EQ(tiktok_media::classify_probe_failure("Server returned 403 Forbidden").category,
            TikTokFailureCategory::access_denied);
  EXPECT_EQ(tiktok_media::classify_probe_failure("some other output").message,
            "TK 此直播源未确认到有效视频轨或视频包，已跳过；视频模式不会把仅音频源保存为正常录像");
}

// The file check run as the finishing pipeline runs it, on real files.
bool file_has_video(const std::filesystem::path& path) {
  auto out = sidecar::run_sidecar("/usr/bin/ffmpeg", tiktok_media::check_file_video(path),
                                  std::chrono::seconds(12), "");
  // A run that gave no result counts as no video, the same as a non-zero exit code.
  return out && tiktok_media::progress_has_video_frame(out->exit_code == 0, out->stderr_bytes);
}

TEST(TikTokMedia, FileCheckOnRealRecordings) {
  test_support::TempDir dir("plumacast-tk-media");
  const auto mp4 = dir.path() / "主播 录像.mp4";
  const auto cover = dir.path() / "cover.png";
  const auto mp3 = dir.path() / "带封面 音频.mp3";
  // These commands pass through a shell, so the names, which contain spaces, are wrapped in single
  // quotes.
  const std::string q = "'";
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                         "sine=frequency=440 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                         q + mp4.string() + q)
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i color=red:size=64x64 -frames:v 1 " + q +
                         cover.string() + q)
                            .c_str()),
            0);
  // Gives the mp3 a PNG stream marked as an attached picture. ffprobe would list it as video, so
  // it tests whether the file check can tell a cover from a recording.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i sine=frequency=440 -i " + q +
                         cover.string() + q +
                         " -t 1 -map 0:a -map 1:v -c:a libmp3lame -c:v png -disposition:v "
                         "attached_pic " +
                         q + mp3.string() + q)
                            .c_str()),
            0);
  EXPECT_TRUE(file_has_video(mp4));
  EXPECT_FALSE(file_has_video(mp3));
}

// A recording with the mp4 vector keeps only the real video stream of a
// source that also carries a cover picture.
TEST(TikTokMedia, Mp4RecordingOfASourceWithACoverHasOneVideoStream) {
  test_support::TempDir dir("plumacast-tk-cover");
  const auto source = dir.path() / "源 封面.mp4";
  const auto output = dir.path() / "录像 1.mp4";
  const std::string q = "'";
  // The source holds three streams: moving video, sound and a single-frame PNG cover. Without the
  // attached_pic mark the cover would be an ordinary second video track.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                         "sine=frequency=440 -f lavfi -i color=red:size=64x64 -t 1 -map 0:v -map "
                         "1:a -map 2:v -frames:v:1 1 -c:v:0 libx264 -pix_fmt yuv420p -c:a aac "
                         "-c:v:1 png -disposition:v:1 attached_pic " +
                         q + source.string() + q)
                            .c_str()),
            0);
  model::Settings settings;
  settings.record_format = "mp4";
  // A local path takes the place of the stream address, so the real recording arguments run
  // without a network.
  auto args = ffmpeg_args(source.string(), output, settings);
  // Debian's ffmpeg has no hybrid fragmented mode; the engine strips it alike.
  core::strip_hybrid_fragmented(args);
  auto run = sidecar::run_sidecar("/usr/bin/ffmpeg", args, std::chrono::seconds(30), "");
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->stderr_bytes;
  auto streams = sidecar::run_sidecar(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", output.string()},
      std::chrono::seconds(12), "");
  ASSERT_TRUE(streams);
  // ffprobe prints one line per stream, so a cover that had been copied along would show up as a
  // further video line.
  EXPECT_EQ(streams->stdout_bytes, "video\naudio\n");
}

}  // namespace
}  // namespace plumacast::tiktok

namespace plumacast::tiktok {
namespace {

TEST(TikTokMedia, VideoProbeRefusesALineFfmpegCannotUse) {
  model::Settings s;
  s.ffmpeg_path = "/nonexistent/ffmpeg";  // would fail later: the proxy is judged first
  ProbeRequest r;
  r.address = "https://pull.tiktokcdn.com/a.flv";
  r.kind = TikTokRequestKind::live_source;
  // The request holds a pointer, so the settings must outlive it.
  r.settings = &s;
  r.video_check = true;
  // ffmpeg's HTTP proxy option needs an http address, so an https proxy is refused before any
  // process starts.
  r.proxy = "https://127.0.0.1:3128";
  auto refused = probe_stream(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TikTokFailure{std::string(tiktok_media::kProxyNotHttpText),
                                            TikTokFailureCategory::cannot_check}));
  r.address = "https://127.0.0.1/a.flv";
  // The unusable proxy is still set, yet the address error is returned: the address is judged
  // before the proxy.
  EXPECT_EQ(probe_stream(r).error().message, "TK 媒体地址无效");
  r.address = "https://pull.tiktokcdn.com/a.flv";
  r.proxy = "http://127.0.0.1:3128";
  // With address and proxy both acceptable, the missing ffmpeg is finally reported. The full order
  // is address, proxy, then program.
  EXPECT_EQ(probe_stream(r).error().message,
            "TK 视频核验需要有效的录制组件，请检查 FFmpeg 路径或重新安装软件");
}

}  // namespace
}  // namespace plumacast::tiktok
