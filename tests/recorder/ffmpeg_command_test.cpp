/*
 * Checks the ffmpeg command a recording runs with, from the stream address to the proxy, and the
 * probe that asks an ffmpeg whether its MP4 muxer knows hybrid fragmentation. Argument lists are
 * compared whole and in order, because ffmpeg applies options to the input or output that follows
 * them. One test runs the real ffmpeg against local servers to see where a redirected stream may
 * connect. The probe tests use small shell scripts in place of ffmpeg and count their runs, which
 * shows when an answer came from the cache.
 */
#include "plumacast/recorder/ffmpeg_command.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/command_fixture.hpp"
#include "../support/folder_app.hpp"
#include "../support/origin.hpp"
#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::recorder {
namespace {

using Args = std::vector<std::string>;

// The segment length is set even for single files; it reaches the command line, as -segment_time
// 600, only when segmented is true.
model::Settings settings(std::string format, bool segmented, std::string proxy = "") {
  model::Settings s = model::default_settings("/rec");
  s.record_format = std::move(format);
  s.segment_enabled = segmented;
  s.segment_seconds = 600;
  s.proxy = std::move(proxy);
  return s;
}

// Opens each expected command. With -n ffmpeg refuses to overwrite an existing file, and
// -rw_timeout counts microseconds, so 7500000 ends a silent connection after 7.5 s.
const Args kHead = {"-hide_banner", "-loglevel", "warning", "-n",
                    "-rw_timeout",  "7500000",   "-fflags", "+genpts+discardcorrupt"};
// Both reconnect switches are off, so ffmpeg does not reopen a lost connection by itself. This
// list is separate from the whitelist because an optional -referer goes between the two.
const Args kHttp = {"-reconnect", "0",           "-reconnect_streamed",
                    "0",          "-user_agent", std::string(kRecordUserAgent)};
const Args kHttpList = {"-protocol_whitelist", "http,https,tcp,tls,crypto,httpproxy"};
// The question marks make each map optional, so a source with only video or only sound still
// records.
const Args kCopy = {"-map", "0:v?", "-map", "0:a?", "-c", "copy"};
// The audio map has no question mark: a source without sound makes ffmpeg fail with the "matches
// no streams" text that Mp3ErrorTexts translates.
const Args kMp3 = {"-map", "0:a:0", "-vn", "-map_metadata", "-1",  "-c:a", "libmp3lame",
                   "-b:a", "128k",  "-ar", "44100",         "-ac", "2"};
// Progress goes to standard output as key=value lines, and -nostats turns off the usual status
// line.
const Args kProgress = {"-avoid_negative_ts", "make_zero", "-progress", "pipe:1", "-nostats"};

Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FfmpegArgsTest, ArgumentTables) {
  const std::string https = "https://cdn.example/live.flv";
  struct Case {
    std::string name;
    std::string url;
    std::string output;
    model::Settings settings;
    std::string referer;
    Args expected;
  };
  const std::vector<Case> cases = {
      {"https single mp4 with referer", https, "/rec/x.mp4",
       settings("mp4", false, "http://127.0.0.1:1"), "https://live.example/1",
       cat({kHead,
            kHttp,
            {"-referer", "https://live.example/1"},
            kHttpList,
            {"-i", https},
            kCopy,
            kProgress,
            {"-flush_packets", "1"},
            {"-movflags", "+hybrid_fragmented+frag_keyframe", "-frag_duration", "2000000"},
            {"/rec/x.mp4"}})},
      {"http flv single, no referer", "http://h/x.flv", "/rec/x.flv", settings("flv", false), "",
       cat({kHead, kHttp, kHttpList, {"-i", "http://h/x.flv"}, kCopy, kProgress, {"/rec/x.flv"}})},
      {"capital HTTP gets no HTTP options", "HTTP://h/x", "/rec/x.ts", settings("ts", false), "r",
       cat({kHead, {"-i", "HTTP://h/x"}, kCopy, kProgress, {"/rec/x.ts"}})},
      {"rtmp", "rtmp://h/live/s", "/rec/x.mkv", settings("mkv", false), "r",
       cat({kHead,
            {"-protocol_whitelist", "rtmp,tcp"},
            {"-i", "rtmp://h/live/s"},
            kCopy,
            kProgress,
            {"/rec/x.mkv"}})},
      {"rtsp", "rtsp://h/s", "/rec/x.ts", settings("ts", false), "",
       cat({kHead,
            {"-rtsp_transport", "tcp"},
            {"-protocol_whitelist", "tcp,udp,rtp"},
            {"-i", "rtsp://h/s"},
            kCopy,
            kProgress,
            {"/rec/x.ts"}})},
      {"file: gets nothing before -i", "file:/etc/passwd", "/rec/x.ts", settings("ts", false), "",
       cat({kHead, {"-i", "file:/etc/passwd"}, kCopy, kProgress, {"/rec/x.ts"}})},
      {"short url", "http:/", "/rec/x.ts", settings("ts", false), "r",
       cat({kHead, {"-i", "http:/"}, kCopy, kProgress, {"/rec/x.ts"}})},
      {"mp3 single", https, "/rec/x.mp3", settings("mp3", false), "",
       cat({kHead,
            kHttp,
            kHttpList,
            {"-i", https},
            kMp3,
            kProgress,
            {"-f", "mp3", "-write_xing", "1", "/rec/x.mp3"}})},
      {"mp3 segmented", https, "/rec/a/x_第%03d段.mp3", settings("mp3", true), "",
       cat({kHead,
            kHttp,
            kHttpList,
            {"-i", https},
            kMp3,
            {"-reservoir", "0"},
            kProgress,
            {"-f", "segment", "-segment_time", "600", "-reset_timestamps", "1", "-segment_list",
             "/rec/a/x_分段清单.csv", "-segment_list_type", "csv", "-segment_list_flags", "+live",
             "-segment_start_number", "1", "-segment_format", "mp3", "-segment_format_options",
             "write_xing=0:id3v2_version=0", "/rec/a/x_第%03d段.mp3"}})},
      {"mp4 segmented in a folder with %", https, "/rec/50%/x_第%03d段.mp4", settings("mp4", true),
       "",
       cat({kHead,
            kHttp,
            kHttpList,
            {"-i", https},
            kCopy,
            kProgress,
            {"-flush_packets", "1"},
            {"-f", "segment", "-segment_time", "600", "-reset_timestamps", "1", "-segment_list",
             "/rec/50%/x_分段清单.csv", "-segment_list_type", "csv", "-segment_list_flags", "+live",
             "-segment_start_number", "1", "-segment_format", "mp4", "-segment_format_options",
             "movflags=+hybrid_fragmented+frag_keyframe:frag_duration=2000000:flush_packets=1",
             "/rec/50%%/x_第%03d段.mp4"}})},
      {"ts segmented %04d: no start number", https, "/rec/old_%04d.ts", settings("ts", true), "",
       cat({kHead,
            kHttp,
            kHttpList,
            {"-i", https},
            kCopy,
            kProgress,
            {"-f", "segment", "-segment_time", "600", "-reset_timestamps", "1", "-segment_list",
             "/rec/old_segments.csv", "-segment_list_type", "csv", "-segment_list_flags", "+live",
             "/rec/old_%04d.ts"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg_args(c.url, c.output, c.settings, c.referer), c.expected) << c.name;
  }
  // Counts the longest single-file form: 8 + 6 + 2 + 2 + 2 + 6 + 5 + 2 + 4 + 1 = 38, from the
  // common head to the output path.
  EXPECT_EQ(ffmpeg_args(https, "/rec/x.mp4", settings("mp4", false), "r").size(), 38u);
}

// Other processes can read a command line, so neither the proxy option nor its user and password
// may be in it. The proxy is applied to the command separately, by apply_ffmpeg_proxy.
TEST(FfmpegArgsTest, ProxyNeverOnTheCommandLine) {
  const Args a =
      ffmpeg_args("https://h/x", "/rec/x.mp4", settings("mp4", false, "http://u:p@h:1"), "");
  EXPECT_EQ(std::find(a.begin(), a.end(), "-http_proxy"), a.end());
  for (const auto& arg : a) EXPECT_EQ(arg.find("u:p"), std::string::npos);
}

// An accepted address comes back with its scheme in lower case and the rest unchanged, the form
// ffmpeg_args needs to recognise it. Local files, concat lists, udp and an empty address are
// refused with one and the same message.
TEST(FfmpegArgsTest, StreamGate) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"https://h/x", "https://h/x"},   {"HTTP://h/x", "http://h/x"},
      {"Rtmp://h/l/s", "rtmp://h/l/s"}, {"rtmps://h/l/s", "rtmps://h/l/s"},
      {"RTSP://h/s", "rtsp://h/s"},     {"file:///etc/passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},    {"concat:a|b", std::nullopt},
      {"udp://h:1", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = gate_stream_url(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message,
                "直播源地址协议不受支持：仅支持 http、https、rtmp、rtmps 和 rtsp");
    }
  }
}

TEST(FfmpegArgsTest, ProxyForms) {
  struct Case {
    std::string setting;
    std::optional<std::string> address;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, false},
      {"   ", std::nullopt, false},
      {" 127.0.0.1:8080 ", "http://127.0.0.1:8080/", false},
      {"HTTP://127.0.0.1:8080", "http://127.0.0.1:8080/", false},
      {"http://u:p@127.0.0.1:8080", "http://u:p@127.0.0.1:8080/", false},
      {"socks5://127.0.0.1:1080", std::nullopt, true},
      {"https://127.0.0.1:8443", std::nullopt, true},
      {"http://[bad", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const FfmpegProxy p = ffmpeg_proxy(c.setting);
    EXPECT_EQ(p.address, c.address) << c.setting;
    EXPECT_EQ(p.ignored, c.ignored) << c.setting;
  }
}

// A platform's stream that redirects to this machine: the recording's own
// ffmpeg command, through the proxy a recording of that platform gets.
TEST(FfmpegArgsTest, APlatformStreamIsRecordedOnlyWhereItMayConnect) {
  test_support::TempDir dir("plumacast-guarded-record");
  ASSERT_TRUE(test_support::make_test_flv(dir.path() / "a.flv", 2));
  std::ifstream in(dir.path() / "a.flv", std::ios::binary);
  const std::string flv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This server holds the stream on ::1, and the one below only redirects to it. The handlers
  // capture flv and target by reference, so both strings must be declared before the servers that
  // use them.
  test_support::Origin here("::1", [&](const httplib::Request&, httplib::Response& res) {
    test_support::send_in_bursts(res, flv, "video/x-flv");
  });
  const std::string target = "http://[::1]:" + std::to_string(here.port()) + "/live.flv";
  test_support::Origin first("127.0.0.1", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(first.port()) + "/live.flv";

  struct Case {
    std::string platform;
    bool recorded;  // a pasted address is the user's own choice
  };
  for (const Case& c : {Case{"douyin", false}, Case{"bilibili", false}, Case{"direct", true}}) {
    const auto output = dir.path() / (c.platform + ".flv");
    // The user's proxy setting is empty here, so an address in the result comes from the platform
    // rule alone: douyin and bilibili get one, direct does not.
    const auto proxy = stream_ffmpeg_proxy(c.platform, "");
    ASSERT_TRUE(proxy) << c.platform;
    EXPECT_EQ(proxy->address.has_value(), !c.recorded) << c.platform;
    os::Command command("/usr/bin/ffmpeg");
    command.args(ffmpeg_args(url, output, settings("flv", false), ""));
    // ffmpeg reads http_proxy from its environment. Removing an inherited value first keeps the
    // test machine's own proxy from deciding the outcome.
    command.env_remove("http_proxy");
    apply_ffmpeg_proxy(command, *proxy);
    os::CaptureOptions options;
    options.timeout = std::chrono::seconds(60);
    auto run = os::run_capture(std::move(command), options);
    ASSERT_TRUE(run) << c.platform;
    std::error_code ec;
    const auto size = std::filesystem::file_size(output, ec);
    // A refused run may leave no file, so the size is read with an error code instead of an
    // exception. Half the source size is the threshold because a stream copy is not byte for byte
    // the same, while a bare header must not count as recorded.
    EXPECT_EQ(!ec && size > flv.size() / 2, c.recorded) << c.platform << run->err;
    EXPECT_EQ(run->status.success(), c.recorded) << c.platform << run->err;
  }
  EXPECT_EQ(here.paths().size(), 1u) << "only the pasted address reached [::1]";
  // All three runs reached the redirecting server, so the two platform runs were stopped at the
  // redirect's target and not at the first address.
  EXPECT_EQ(first.paths().size(), 3u);
}

// The flag is cut out inside its argument, leaving the number of arguments unchanged. It must be
// found both in a plain -movflags value and in the middle of the option string for segments, where
// the other options have to survive.
TEST(FfmpegArgsTest, StripHybridFragmented) {
  Args a = ffmpeg_args("https://h/x", "/rec/x.mp4", settings("mp4", false), "");
  Args s = ffmpeg_args("https://h/x", "/rec/x_第%03d段.mp4", settings("mp4", true), "");
  const auto size_a = a.size();
  recorder::strip_hybrid_fragmented(a);
  recorder::strip_hybrid_fragmented(s);
  EXPECT_EQ(a.size(), size_a);
  EXPECT_NE(std::find(a.begin(), a.end(), "+frag_keyframe"), a.end());
  EXPECT_NE(std::find(s.begin(), s.end(),
                      "movflags=+frag_keyframe:frag_duration=2000000:flush_packets=1"),
            s.end());
  Args only = {"+hybrid_fragmented+faststart", "+faststart", "x"};
  recorder::strip_hybrid_fragmented(only);
  EXPECT_EQ(only, (Args{"", "+faststart", "x"}));
}

// The encoder error is recognised inside a longer text. A message about a missing video map
// matches neither case and is returned as it came.
TEST(FfmpegArgsTest, Mp3ErrorTexts) {
  EXPECT_EQ(recorder::classify_mp3_ffmpeg_error("Stream map '0:a:0' matches no streams."),
            "当前直播源没有可录制的音轨，无法生成 MP3；请确认直播声音或使用其他格式");
  EXPECT_EQ(recorder::classify_mp3_ffmpeg_error("x | Unknown encoder 'libmp3lame'"),
            "当前录制组件缺少 MP3 编码器，请安装完整版或检查自定义 FFmpeg 路径");
  EXPECT_EQ(recorder::classify_mp3_ffmpeg_error("Stream map '0:v' matches no streams"),
            "Stream map '0:v' matches no streams");
}

// Adds nothing to the fixture; it only gives the probe tests a suite name of their own.
class Mp4ProbeTest : public core_test::CommandTest {};

TEST_F(Mp4ProbeTest, ProbesOncePerFfmpegAndReportsFailures) {
  const std::optional<std::filesystem::path> ffmpeg = "/usr/bin/ffmpeg";
  // The result has two levels: it fails when the probe could not be completed, and otherwise holds
  // the answer, so a plain "no" is a success holding false.
  auto supported = recorder::mp4_muxer_supports_hybrid_fragmented(core(), *ffmpeg);
  ASSERT_TRUE(supported) << supported.error().message;
  // Debian's ffmpeg 5.1 has no hybrid fragmented mode.
  EXPECT_FALSE(*supported);
  {
    // Even a negative answer is kept, under the program's path. The lock is dropped at the end of
    // this block, before the next probe.
    std::lock_guard lock(core().mp4_muxer_support.mutex);
    EXPECT_EQ(core().mp4_muxer_support.value.count(ffmpeg->string()), 1u);
  }
  const auto slow = dir_.path() / "slow-ffmpeg";
  // With exec the shell becomes the sleep itself, so ending the child leaves no second process
  // behind. It sleeps 30 s, so finishing in under 20 s shows that the probe's own time limit ended
  // it.
  std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(slow, std::filesystem::perms::owner_all);
  const auto began = std::chrono::steady_clock::now();
  auto timed_out = recorder::mp4_muxer_supports_hybrid_fragmented(core(), slow);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "MP4 组件检查超时");
  // A probe that cannot start says why, in the system's words.
  auto missing = recorder::mp4_muxer_supports_hybrid_fragmented(core(), dir_.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// A later start, each with a fresh data folder of its own, asks the same
// ffmpeg file nothing; a changed file, a different path or a damaged cache
// file is asked again.
TEST_F(Mp4ProbeTest, AnswersOutliveTheCoreWhileTheFileStaysTheSame) {
  namespace fs = std::filesystem;
  // The cache lies outside the start folders, so it is the one thing that successive cores share.
  const fs::path cache = dir_.path() / "cache";
  const fs::path runs = dir_.path() / "runs";
  const fs::path ffmpeg = dir_.path() / "ffmpeg";
  // Writes a script that adds a line to the runs file each time it is executed and then prints the
  // given answer. Writing to the same path again also serves as replacing the program.
  auto write_stand_in = [&](const fs::path& at, std::string_view answer) {
    std::ofstream(at) << "#!/bin/sh\necho run >> '" << runs.string() << "'\necho '" << answer
                      << "'\n";
    fs::permissions(at, fs::perms::owner_all);
  };
  // Counts line ends, one for each execution of a script; the total covers all scripts and is
  // never reset.
  auto run_count = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
  };
  int starts = 0;
  // Each call makes a new folder, database and core, so nothing remembered in memory can answer
  // and only the cache folder carries over. The check inside is an EXPECT because a fatal ASSERT
  // cannot be used in a function that returns a value.
  auto probe_in_new_core = [&](const fs::path& program) {
    const fs::path folder = dir_.path() / ("start" + std::to_string(starts++));
    fs::create_directories(folder);
    auto opened = store::migrate_database(folder / "plumacast.db", folder.string());
    EXPECT_TRUE(opened);
    auto fresh = core::new_core_state(std::make_shared<test_support::FolderApp>(folder, cache),
                                      std::move(*opened));
    return recorder::mp4_muxer_supports_hybrid_fragmented(*fresh, program);
  };
  write_stand_in(ffmpeg, "  hybrid_fragmented  E..V....... Write a fragmented file");
  struct Step {
    const char* what;
    std::function<void()> before;
    bool answer;
    long runs_after;
  };
  // The steps depend on their order, and runs_after is a running total. The first start runs the
  // script and the second is served from the cache, so the total stays 1. Replacing the file makes
  // it 2 and a cut-off cache file makes it 3; the starts after each add nothing, so the new answer
  // was stored again, even when it is false.
  const std::vector<Step> steps = {
      {"first start", [] {}, true, 1},
      {"second start", [] {}, true, 1},
      {"file replaced", [&] { write_stand_in(ffmpeg, "  frag_keyframe only"); }, false, 2},
      {"third start", [] {}, false, 2},
      {"damaged cache", [&] { std::ofstream(cache / "ffmpeg-mp4-muxer.json") << "[{\"path\":"; },
       false, 3},
      {"fourth start", [] {}, false, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    auto answer = probe_in_new_core(ffmpeg);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, step.answer);
    EXPECT_EQ(run_count(), step.runs_after);
  }
  // A second path is probed on its own and brings the total to 4. Asking for the first path again
  // still gives its false without a run, so a new entry does not push out the other.
  const fs::path other = dir_.path() / "ffmpeg-other";
  write_stand_in(other, "hybrid_fragmented");
  auto answer = probe_in_new_core(other);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_EQ(run_count(), 4);
  EXPECT_EQ(probe_in_new_core(ffmpeg), false);
  EXPECT_EQ(run_count(), 4) << "both answers are kept";
}

}  // namespace
}  // namespace plumacast::recorder
