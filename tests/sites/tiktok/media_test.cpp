/*
 * Checks TikTok recording and video verification at two levels: the ffmpeg arguments built from
 * the settings, and what a real ffmpeg does with them. The first tests inspect argument lists and
 * feed sample text to the functions that judge ffmpeg output. Later ones make small media files or
 * serve streams on loopback, then run the same arguments for real, so they need ffmpeg and ffprobe
 * installed. The stream probes name a loopback port as proxy, which lets ffmpeg's request for a
 * CDN address be answered on this machine.
 */
#include "plumacast/sites/tiktok/media.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "../../support/flv_source.hpp"
#include "../../support/temp_dir.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/sites/tiktok/check.hpp"

namespace plumacast::sites::tiktok {
namespace {

using Args = std::vector<std::string>;

// Gives the value after the first occurrence of the option, and an empty string when the option is
// absent or stands last. For a repeated option such as -map, later values are not seen.
std::string after(const Args& a, std::string_view option) {
  auto it = std::find(a.begin(), a.end(), option);
  return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
}
std::ptrdiff_t index_of(const Args& a, std::string_view v) {
  auto it = std::find(a.begin(), a.end(), v);
  return it == a.end() ? -1 : it - a.begin();
}

// A non-empty room format wins over the setting, and mp3 is the one value here that turns video
// mode off, in either letter case. An empty format, or mp3 with a trailing space, still counts as
// video.
TEST(TikTokMedia, VideoModeFollowsTheRoomThenTheSetting) {
  model::Settings s;
  s.record_format = "mp4";
  model::Room room;
  EXPECT_TRUE(is_video_mode(room, s));
  // The setting is still mp4 here, so the change of answer can only come from the room.
  room.record_format = "MP3";
  EXPECT_FALSE(is_video_mode(room, s));
  room.record_format.clear();
  s.record_format = "mp3";
  EXPECT_FALSE(is_video_mode(room, s));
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
  // The value is in microseconds: 15 s for video here, against 7.5 s for mp3 below.
  EXPECT_EQ(after(mp4, "-rw_timeout"), "15000000");
  EXPECT_EQ(after(mp4, "-user_agent"), std::string(kUserAgent));
  // The comparison above uses the same constant on both sides, so it would not notice an edit to
  // the text; the length can.
  EXPECT_EQ(kUserAgent.size(), 85u);
  EXPECT_EQ(after(mp4, "-referer"), "https://www.tiktok.com/");
  // The proxy is kept out of the arguments and returned by recording_proxy instead, so the caller
  // has to pass it on separately.
  EXPECT_EQ(index_of(mp4, "-http_proxy"), -1);
  EXPECT_EQ(recording_proxy("https://pull.tiktokcdn.com/a.flv", s), "http://127.0.0.1:3128");
  const auto input = index_of(mp4, "-i");
  // ffmpeg applies options to the next file named, so the probing limits must stand before -i. A
  // missing -i gives -1, and this assertion then stops the test before the iterators reach back
  // past the beginning.
  ASSERT_GE(input, 4);
  EXPECT_EQ(Args(mp4.begin() + input - 4, mp4.begin() + input),
            (Args{"-probesize", "10000000", "-analyzeduration", "10000000"}));
  const auto map = index_of(mp4, "-map");
  ASSERT_GT(map, input);
  // Capital V selects video streams that are not attached pictures. The question mark makes sound
  // optional, so a silent source can still be recorded.
  EXPECT_EQ(Args(mp4.begin() + map, mp4.begin() + map + 4),
            (Args{"-map", "0:V:0", "-map", "0:a?"}));

  s.record_format = "mp3";
  const Args mp3 = ffmpeg_args("https://pull.tiktokcdn.com/a.flv", "/tmp/out.mp3", s);
  EXPECT_EQ(after(mp3, "-rw_timeout"), "7500000");
  EXPECT_EQ(index_of(mp3, "-probesize"), -1);
  EXPECT_EQ(index_of(mp3, "-analyzeduration"), -1);
  // Here the map has no question mark: ffmpeg fails on a source without sound instead of going on
  // without it.
  EXPECT_EQ(after(mp3, "-map"), "0:a:0");
  EXPECT_EQ(after(mp3, "-referer"), "https://www.tiktok.com/");
}

TEST(TikTokMedia, ProbeAndFileCheckVectors) {
  const Args probe = sites::tiktok::probe_args("https://pull.tiktokcdn.com/a.flv");
  // The test on the running command line counts 34 entries, which is this number plus the program
  // name.
  EXPECT_EQ(probe.size(), 33u);
  EXPECT_EQ(index_of(probe, "-http_proxy"), -1);
  // Copies a single frame of real video to the null output and sends progress to stderr, where
  // file_has_video reads it. The path has spaces and stays one unquoted argument, as no shell
  // takes part.
  const Args file = finish::check_file_video("/tmp/录像 文件/第 1 段.mp4");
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
  // A line counts when its key is exactly frame and its value a whole number above zero; spaces
  // around the value and a plus sign are accepted. One such line is enough, even after frame=0. A
  // number too large to hold is refused, not cut to the largest value.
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
    EXPECT_EQ(finish::progress_has_video_frame(true, text), expected) << text;
  }
  // The first argument tells whether ffmpeg succeeded; a failed run is refused whatever frame
  // count it printed.
  EXPECT_FALSE(finish::progress_has_video_frame(false, "frame=5"));
  EXPECT_EQ(sites::tiktok::classify_probe_failure("Server returned 403 Forbidden").category,
            TikTokFailureCategory::access_denied);
  // Output that is not recognised is reported as no confirmed video, so an unclear result never
  // lets a source through as video.
  EXPECT_EQ(sites::tiktok::classify_probe_failure("some other output").message,
            "TK 此直播源未确认到有效视频轨或视频包，已跳过；视频模式不会把仅音频源保存为正常录像");
}

// The file check run as the finishing pipeline runs it, on real files.
bool file_has_video(const std::filesystem::path& path) {
  auto out = os::run_sidecar("/usr/bin/ffmpeg", finish::check_file_video(path),
                             std::chrono::seconds(12), "");
  // A run that could not start also gives false, the same as a file without video. The mp4 case,
  // which expects true, is what shows that ffmpeg really ran.
  return out && finish::progress_has_video_frame(out->exit_code == 0, out->stderr_bytes);
}

TEST(TikTokMedia, FileCheckOnRealRecordings) {
  test_support::TempDir dir("plumacast-tk-media");
  const auto mp4 = dir.path() / "主播 录像.mp4";
  const auto cover = dir.path() / "cover.png";
  const auto mp3 = dir.path() / "带封面 音频.mp3";
  // std::system goes through a shell, and the names contain spaces, so each path needs quotes
  // there.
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
  // The cover becomes a video stream marked attached_pic. The check maps 0:V:0, which passes over
  // such streams, so ffmpeg finds nothing to map; a lower-case v would accept the picture as
  // video.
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
  // The source has three streams: moving video, sound and a one-frame PNG cover. The cover is also
  // of type video, so it would appear as a second video line in the ffprobe output if it were
  // recorded.
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                         "sine=frequency=440 -f lavfi -i color=red:size=64x64 -t 1 -map 0:v -map "
                         "1:a -map 2:v -frames:v:1 1 -c:v:0 libx264 -pix_fmt yuv420p -c:a aac "
                         "-c:v:1 png -disposition:v:1 attached_pic " +
                         q + source.string() + q)
                            .c_str()),
            0);
  model::Settings settings;
  settings.record_format = "mp4";
  auto args = ffmpeg_args(source.string(), output, settings);
  // Debian's ffmpeg has no hybrid fragmented mode; the engine strips it alike.
  recorder::strip_hybrid_fragmented(args);
  auto run = os::run_sidecar("/usr/bin/ffmpeg", args, std::chrono::seconds(30), "");
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 0) << run->stderr_bytes;
  auto streams = os::run_sidecar(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", output.string()},
      std::chrono::seconds(12), "");
  ASSERT_TRUE(streams);
  // ffprobe prints one type per line in stream order, so the exact text checks both the number of
  // streams and their order.
  EXPECT_EQ(streams->stdout_bytes, "video\naudio\n");
}

}  // namespace
}  // namespace plumacast::sites::tiktok

namespace plumacast::sites::tiktok {
namespace {

TEST(TikTokMedia, VideoProbeRefusesALineFfmpegCannotUse) {
  model::Settings s;
  s.ffmpeg_path = "/nonexistent/ffmpeg";  // would fail later: the proxy is judged first
  ProbeRequest r;
  r.address = "https://pull.tiktokcdn.com/a.flv";
  r.kind = TikTokRequestKind::live_source;
  r.settings = &s;
  r.video_check = true;
  r.proxy = "https://127.0.0.1:3128";
  auto refused = probe_stream(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TikTokFailure{std::string(sites::tiktok::kProxyNotHttpText),
                                            TikTokFailureCategory::cannot_check}));
  // The proxy is still the refused https one, yet the address error comes back. The address is
  // thus judged first, then the proxy, and the ffmpeg path last.
  r.address = "https://127.0.0.1/a.flv";
  EXPECT_EQ(probe_stream(r).error().message, "TK 媒体地址无效");
  r.address = "https://pull.tiktokcdn.com/a.flv";
  r.proxy = "http://127.0.0.1:3128";
  EXPECT_EQ(probe_stream(r).error().message,
            "TK 视频核验需要有效的录制组件，请检查 FFmpeg 路径或重新安装软件");
}

// Real ffmpeg judges served streams: an H.264 FLV passes, an audio-only FLV
// is refused as having no video. The served FLV stands as the line's proxy,
// so ffmpeg asks it for the CDN address and gets the stream under that name.
TEST(TikTokMedia, VideoProbeJudgesServedStreams) {
  model::Settings s;
  s.ffmpeg_path = "/usr/bin/ffmpeg";
  // The request holds a pointer to s, so s must live until probe_stream returns.
  const auto probe = [&s](const test_support::FlvSource& source) {
    ProbeRequest r;
    r.address = "http://pull-f5.tiktokcdn.com/stage/a.flv";
    r.kind = TikTokRequestKind::live_source;
    r.settings = &s;
    r.video_check = true;
    r.proxy = "http://127.0.0.1:" + std::to_string(source.port());
    return probe_stream(r);
  };
  {
    test_support::FlvSource video(10);
    ASSERT_TRUE(video.listening());
    auto passed = probe(video);
    ASSERT_TRUE(passed) << passed.error().message;
    EXPECT_EQ(*passed, "");
  }
  {
    test_support::FlvSource audio_only(10, "320x240", 0, true, false);
    ASSERT_TRUE(audio_only.listening());
    auto refused = probe(audio_only);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("TK 此直播源未确认到有效视频轨"))
        << refused.error().message;
    EXPECT_EQ(refused.error().category, TikTokFailureCategory::invalid_response);
  }
}

// The direct children of this process named ffmpeg.
std::vector<pid_t> ffmpeg_children() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process directories are named by number alone; other entries in /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain a closing one, so its end is found from the
    // right. In "42 (ffmpeg) S 7" the brackets are at 3 and 10: the name is the 6 characters from
    // 4, and state and parent are read from 12.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    // A process can end between the listing and the read; its line is then empty and is passed
    // over.
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The parent test leaves out ffmpeg processes that other programs have started.
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "ffmpeg")
      out.push_back(std::stoi(name));
  }
  return out;
}

// NUL-separated entries of a /proc file.
std::vector<std::string> proc_entries(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each entry ends with a NUL: for "a", NUL, "b", NUL the finds stop at 1 and 3 and give a and b.
  // Text after the last NUL is dropped, and a file that cannot be read gives an empty list.
  for (std::size_t nul = all.find('\0'); nul != std::string::npos; nul = all.find('\0', start)) {
    out.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// The video probe over a proxy line: real ffmpeg asks the line's proxy for
// the stream, and the proxy reaches it through its environment only, never
// its world-readable command line. The "proxy" is a loopback listener that
// notes the request, looks at the running ffmpeg, then hangs up.
TEST(TikTokMedia, VideoProbeCarriesTheProxyInTheEnvironmentOnly) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one, which getsockname
  // reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the probe does, so a connection is queued even if the thread has not
  // reached accept yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The proxy thread writes these, and the test reads them only after join, so no lock is needed.
  std::string request;
  std::vector<std::string> environ_seen, cmdline_seen;
  std::thread fake_proxy([&] {
    pollfd p{listener, POLLIN, 0};
    // Each wait has a limit, so a probe that never connects cannot hang the join. On an early
    // return the lists stay empty and the assertions below fail.
    if (::poll(&p, 1, 20000) <= 0) return;
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One read may bring only part of the header, so pieces are collected until the blank line
    // that ends it.
    while (request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 500) <= 0) continue;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // This must come before the close: ffmpeg is still waiting for its answer and so is still
    // running. With several children it would be unclear which one to read, so nothing is
    // recorded.
    if (auto children = ffmpeg_children(); children.size() == 1) {
      environ_seen = proc_entries(children[0], "environ");
      cmdline_seen = proc_entries(children[0], "cmdline");
    }
    ::close(c);
  });

  model::Settings s;
  s.ffmpeg_path = "/usr/bin/ffmpeg";
  ProbeRequest r;
  r.address = "http://pull-f5.tiktokcdn.com/stage/a.flv";
  r.kind = TikTokRequestKind::live_source;
  r.settings = &s;
  r.video_check = true;
  r.proxy = proxy;
  auto probed = probe_stream(r);
  fake_proxy.join();
  ::close(listener);
  ASSERT_FALSE(probed);  // the proxy hung up without a stream
  EXPECT_NE(probed.error().message.find("TK"), std::string::npos) << probed.error().message;
  // ffmpeg names the default port in the proxy request.
  EXPECT_TRUE(request.starts_with("GET http://pull-f5.tiktokcdn.com:80/stage/a.flv HTTP/1.1\r\n"))
      << request;
  EXPECT_NE(std::find(environ_seen.begin(), environ_seen.end(), "http_proxy=" + proxy),
            environ_seen.end());
  // The count also protects the loop below, which would pass without testing anything if the list
  // were empty.
  ASSERT_EQ(cmdline_seen.size(), 34u);  // the program and its 33 arguments
  for (const auto& a : cmdline_seen) {
    // The stream address has no loopback part, so finding this text would mean that the proxy had
    // reached the command line under some option.
    EXPECT_EQ(a.find("127.0.0.1"), std::string::npos) << a;
    EXPECT_NE(a, "-http_proxy");
  }
}

}  // namespace
}  // namespace plumacast::sites::tiktok
