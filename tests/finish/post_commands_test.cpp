// Names, argument lists, the output summary, the duration test and the
// in-place replacement.

#include "plumacast/finish/post_commands.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>

#include "../support/file_bytes.hpp"
#include "../support/temp_dir.hpp"
#include "media.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/finish/replace_in_place.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using finish::Args;

// Lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. It
// has no anchors, so the tests can splice it into longer patterns.
const std::string kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Truncates a file that is already there. The temporary stream closes at the end of the statement,
// so the content is on disk before the next call reads it. The parent folder must exist.
void touch(const fs::path& p, const std::string& content = "x") {
  std::ofstream(p, std::ios::binary) << content;
}
using test_support::slurp;

TEST(PostNames, TemporaryCopyAndOutputNames) {
  test_support::TempDir dir;
  const fs::path d = dir.path();
  struct Case {
    fs::path got;
    std::string pattern;
  };
  // Just the last dot splits off the extension, so a.b.flv keeps "a.b" as its stem. Without an
  // extension the repair names take .mkv, while the compatibility and H264 names end in .mp4
  // whatever came in. The mode is compared by case: "h264" gives _H264, "H264" falls to _转码. A
  // stem that is not valid UTF-8 gives way to the fixed 录制文件.
  const Case cases[] = {
      {finish::repair_temp_path(d / "a.b.flv"), "\\.a\\.b\\.泰萨录屏修复中-" + kUuid + "\\.flv"},
      {finish::repair_temp_path(d / "noext"), "\\.noext\\.泰萨录屏修复中-" + kUuid + "\\.mkv"},
      {finish::compat_temp_path(d / "x.ts"), "\\.x\\.泰萨录屏兼容处理中-" + kUuid + "\\.mp4"},
      {finish::repaired_copy_path(d / "a.b.flv"), "a\\.b_已修复\\.flv"},
      {finish::repaired_copy_path(d / "noext"), "noext_已修复\\.mkv"},
      {finish::h264_output_path(d / "x.mp4", "remux"), "x_转码\\.mp4"},
      {finish::h264_output_path(d / "x.mp4", "h264"), "x_H264\\.mp4"},
      {finish::h264_output_path(d / "x.mp4", "H264"), "x_转码\\.mp4"},
      {finish::repair_temp_path(d / std::string("bad\xff.ts")),
       "\\.录制文件\\.泰萨录屏修复中-" + kUuid + "\\.ts"},
  };
  for (const auto& c : cases) {
    // The names must stay in the recording's own folder, because replace_in_place refuses a
    // replacement from another one.
    EXPECT_EQ(c.got.parent_path(), d) << c.got;
    EXPECT_TRUE(std::regex_match(c.got.filename().string(), std::regex(c.pattern))) << c.got;
  }
  // Taken names move on: the UUID variant, then _2, _3 (never _1).
  touch(d / "r_已修复.ts");
  EXPECT_TRUE(std::regex_match(finish::repaired_copy_path(d / "r.ts").filename().string(),
                               std::regex("r_已修复_" + kUuid + "\\.ts")));
  // The conversion's name depends on what is on disk, so the order of these steps matters:
  // x_H264.mp4 taken leads to _2, and with _2 taken as well to _3.
  touch(d / "x_H264.mp4");
  EXPECT_EQ(finish::h264_output_path(d / "x.mp4", "h264"), d / "x_H264_2.mp4");
  touch(d / "x_H264_2.mp4");
  EXPECT_EQ(finish::h264_output_path(d / "x.mp4", "h264"), d / "x_H264_3.mp4");

  EXPECT_TRUE(finish::is_mp3("A.MP3"));
  EXPECT_FALSE(finish::is_mp3("a.mp3.part"));
  EXPECT_FALSE(finish::is_mp3("a.mp33"));
}

TEST(PostNames, LongStemsAreCutAtCharactersSoTheFileCanBeCreated) {
  test_support::TempDir dir;
  std::string stem;
  for (int i = 0; i < 40; ++i) stem += "\xF0\x9F\x98\x80";  // a 4-byte character
  // The stem is 40 × 4 + 9 = 169 bytes, and 173 with .flv.
  stem += "_续录01";
  const fs::path rec = dir.path() / (stem + ".flv");
  touch(rec);  // the recording itself fits
  const fs::path names[] = {finish::repair_temp_path(rec), finish::compat_temp_path(rec),
                            finish::repaired_copy_path(rec), finish::h264_output_path(rec, "h264")};
  for (const auto& n : names) {
    std::string name = n.filename().string();
    // The file system's limit of 255 counts bytes, not characters, which is why size() is the
    // right measure here.
    EXPECT_LE(name.size(), 255u) << name;
    // A cut inside one of the 4-byte characters would leave a broken sequence at the end of the
    // stem.
    EXPECT_TRUE(base::text::is_valid_utf8(name)) << name;
    // O_EXCL makes the open fail if the name is taken, so this checks both that the file system
    // accepts the name and that the builder picked a free one.
    int fd = ::open(n.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(std::regex_search(names[1].filename().string(),
                                std::regex("\\.泰萨录屏兼容处理中-" + kUuid + "\\.mp4$")));
  EXPECT_TRUE(names[2].filename().string().ends_with("_已修复.flv"));
}

// The start-up clean-up removes exactly the names these builders make, for
// any recording name, also one cut to fit; no other name of a recording
// folder is taken for one of them.
TEST(PostNames, OnlyTheTemporariesNamesAreTakenForThem) {
  // The folder need not exist: the names are built and compared as text, and nothing is created.
  const fs::path d = "/v";
  std::string long_stem;
  // 70 × 4 = 280 bytes, more than a file name may hold, so the builders have to shorten this stem
  // and the result must still be recognised.
  for (int i = 0; i < 70; ++i) long_stem += "\xF0\x9F\x98\x80";
  for (const std::string& rec :
       std::vector<std::string>{"a.b.flv", "noext", "x.ts", "a.MP4", long_stem + ".flv"}) {
    // The transcode temporary is derived from the conversion's output path, not from the recording
    // itself.
    for (const fs::path& temp :
         {finish::repair_temp_path(d / rec), finish::compat_temp_path(d / rec),
          finish::transcode_temp_path(finish::h264_output_path(d / rec, "remux"))})
      EXPECT_TRUE(finish::is_post_temp_name(temp.filename().string())) << temp;
    // Taking one of these for a temporary would let the clean-up delete a recording or its
    // finished copy.
    for (const fs::path& other :
         {d / rec, finish::repaired_copy_path(d / rec), finish::h264_output_path(d / rec, "h264")})
      EXPECT_FALSE(finish::is_post_temp_name(other.filename().string())) << other;
  }
  // A valid version 4 UUID, so that a name below is refused for the one thing changed in it.
  const std::string uuid = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // In turn: a compatibility or transcode marker with an extension other than .mp4, no extension,
  // a bare dot, no leading dot, hyphens shifted by one, a wrong variant digit (index 19 opens the
  // fourth group), an upper-case digit, extra characters around the UUID, an unknown marker, and
  // an empty name.
  for (const std::string& name : std::vector<std::string>{
           ".a.泰萨录屏兼容处理中-" + uuid + ".ts", ".a.泰萨录屏转码中-" + uuid + ".flv",
           ".a.泰萨录屏修复中-" + uuid, ".a.泰萨录屏修复中-" + uuid + ".",
           "a.泰萨录屏修复中-" + uuid + ".ts", ".a.泰萨录屏修复中-" + uuid.substr(1) + "0.ts",
           ".a.泰萨录屏修复中-" + std::string(uuid).replace(19, 1, "c") + ".ts",
           ".a.泰萨录屏修复中-" + std::string(uuid).replace(0, 1, "F") + ".ts",
           ".a.泰萨录屏修复中-x" + uuid + "/.ts", ".a.泰萨录屏其他-" + uuid + ".ts", std::string()})
    EXPECT_FALSE(finish::is_post_temp_name(name)) << name;
}

TEST(PostArgs, ListsInFull) {
  // ffmpeg applies options to the next file named, so these must stand before -i to restrict the
  // input.
  const Args wl = {"-protocol_whitelist", "file,pipe", "-format_whitelist",
                   "mov,mp4,m4a,3gp,3g2,mj2,mpegts,flv,live_flv,matroska,webm,mp3"};
  auto cat = [](std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // -n makes ffmpeg refuse an existing output instead of overwriting it. The ? in the maps lets a
  // recording without video or without audio pass.
  EXPECT_EQ(finish::repair_args("/r/in.ts", "/r/out.mp4"),
            cat({{"-hide_banner", "-loglevel", "warning", "-n", "-fflags", "+genpts+discardcorrupt",
                  "-err_detect", "ignore_err"},
                 wl,
                 {"-i", "/r/in.ts", "-map", "0:v?", "-map", "0:a?", "-c", "copy",
                  "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "/r/out.mp4"}}));
  // The .mp4 test is by exact case, so .MP4 gets no -movflags.
  auto upper = finish::repair_args("/r/in.ts", "/r/out.MP4");
  EXPECT_EQ(upper.back(), "/r/out.MP4");
  EXPECT_EQ(std::count(upper.begin(), upper.end(), "-movflags"), 0);
  // Copying to the null muxer reads the packets through without decoding them. -xerror turns an
  // error into a failing exit, and empty_output does the same when nothing came out.
  EXPECT_EQ(
      finish::full_check_args("/r/a.mp4"),
      cat({{"-hide_banner", "-v", "error", "-xerror", "-abort_on", "empty_output"},
           wl,
           {"-i", "/r/a.mp4", "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "null", "-"}}));
  // -ss before -i seeks in the input, so a late sample needs no decoding from the start. The
  // position is printed with three decimals, and 8 seconds are decoded from there.
  EXPECT_EQ(finish::sample_decode_args("/r/a.mp4", 1234.5),
            cat({{"-hide_banner", "-v", "error", "-threads", "2", "-ss", "1234.500"},
                 wl,
                 {"-i", "/r/a.mp4", "-map", "0:v?", "-map", "0:a?", "-t", "8", "-threads", "2",
                  "-abort_on", "empty_output", "-f", "null", "-"}}));
  // Index 6 is the value after -ss, behind the six leading arguments.
  EXPECT_EQ(finish::sample_decode_args("/r/a.mp4", 0)[6], "0.000");
  EXPECT_EQ(finish::transcode_args("/r/a.mp4", "/r/b.mp4", "h264"),
            cat({{"-hide_banner", "-n"},
                 wl,
                 {"-i", "/r/a.mp4", "-c:v", "libx264", "-threads", "2", "-preset", "fast", "-crf",
                  "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-movflags",
                  "+faststart", "/r/b.mp4"}}));
  EXPECT_EQ(finish::transcode_args("/r/a.mp4", "/r/b.mp4", "remux"),
            cat({{"-hide_banner", "-n"},
                 wl,
                 {"-i", "/r/a.mp4", "-c", "copy", "-movflags", "+faststart", "/r/b.mp4"}}));
  // Relative paths become absolute.
  EXPECT_EQ(finish::probe_args("rel.mp4").back(), (fs::current_path() / "rel.mp4").string());
}

// ffmpeg run with a list, its exit code and standard error.
std::pair<int, std::string> run_ffmpeg(const Args& args, const fs::path& err) {
  std::string cmd = "ffmpeg -nostdin";
  for (const auto& a : args) cmd += " " + test_media::quoted(a);
  // The command goes through a shell, hence the quoting. The error file is overwritten by each
  // run, so its text belongs to the latest one.
  int rc = std::system((cmd + " 2>" + test_media::quoted(err) + " >/dev/null").c_str());
  return {WEXITSTATUS(rc), test_support::slurp(err)};
}

TEST(PostArgs, WhitelistStopsAPlaylistPosingAsARecording) {
  test_support::TempDir dir;
  // Real, playable media: if ffmpeg followed the playlist it would find good packets, so a failing
  // exit points to the whitelist and not to a bad target.
  touch(dir.path() / "secret.ts", test_support::slurp(test_media::media("av.ts")));
  // A 66-byte HLS playlist under a recording's name, pointing at another file.
  auto fake = dir.path() / "x.ts";
  touch(fake, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nsecret.ts\n#EXT-X-ENDLIST\n");
  auto [rc, err] = run_ffmpeg(finish::full_check_args(fake), dir.path() / "err");
  EXPECT_NE(rc, 0);
  // The exit code alone could come from another error; the text ties the refusal to the format
  // whitelist.
  EXPECT_NE(err.find("Format not on whitelist"), std::string::npos) << err;
  for (const char* real : {"av.ts", "av.flv", "av.mkv", "av.mp4", "z60.mp3"}) {
    auto [ok, out] =
        run_ffmpeg(finish::full_check_args(test_media::media(real)), dir.path() / "err");
    EXPECT_EQ(ok, 0) << real << ": " << out;
  }
}

TEST(OutputSummary, CauseFirstThenTheLastThreeLinesCleaned) {
  // Blank lines do not count towards the three: of l1 to l5 the last three remain, trimmed of
  // spaces and carriage returns.
  EXPECT_EQ(finish::summarize_output_lines("l1\nl2\nl3\r\nl4\n  l5  \n\n \r\n", "fb"),
            "fb（l3 | l4 | l5）");
  EXPECT_EQ(finish::summarize_output_lines("\n  \n\t\n", "FFmpeg 完整性检测失败"),
            "FFmpeg 完整性检测失败");
  EXPECT_EQ(finish::summarize_output_lines("", "fb"), "fb");
  std::string long_line;
  for (int i = 0; i < 700; ++i) long_line += "错";
  // The limit is 600 characters, not bytes: "fb（" takes 3, leaving 597 of the 700, at 3 bytes
  // each. The closing bracket falls to the cut.
  EXPECT_EQ(finish::summarize_output_lines(long_line, "fb"), "fb（" + long_line.substr(0, 597 * 3));
  EXPECT_EQ(finish::summarize_output_lines("bad \xff byte", "fb"), "fb（bad \xEF\xBF\xBD byte）");
  // A cause ffmpeg names comes first in Chinese; its context address and
  // this machine's folders are left out.
  EXPECT_EQ(finish::summarize_output_lines(
                "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x555dd1d748c0] moov atom not found\n"
                "/home/u/视频/主播 甲/a.mp4: Invalid data found when processing input\n",
                "FFmpeg 完整性检测失败"),
            "文件被截断（[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found | a.mp4: Invalid data found "
            "when processing input）");
}

// Real ffmpeg on a file of random bytes under an absolute path: the answer
// of the check says the cause in Chinese, then ffmpeg's line without its
// addresses or the folders of this machine.
TEST(OutputSummary, IntegrityAnswerOfRandomBytesIsChineseFirst) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "主播 甲" / "random.flv";
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    // A fixed seed gives the same bytes in each run, so ffmpeg's verdict does not vary.
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 200'000; ++i) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      out.put(static_cast<char>(x));
    }
  }
  auto r = finish::check_integrity("/usr/bin/ffmpeg", file, {});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  EXPECT_TRUE(m.starts_with("直播源数据无法识别（")) << m;
  EXPECT_NE(m.find("random.flv"), std::string::npos) << m;
  EXPECT_EQ(m.find(dir.path().string()), std::string::npos) << m;
  EXPECT_EQ(m.find("@ 0x"), std::string::npos) << m;
  // An empty entry between separators would mean a blank line was joined into the summary.
  EXPECT_EQ(m.find(" |  | "), std::string::npos) << m;
}

TEST(DurationsMatch, ToleranceAndMessages) {
  // The tolerance grows with the length: 17.5 s off passes for an hour, while at 100 s a gap of
  // 2.0 passes and 2.1 does not.
  EXPECT_TRUE(finish::durations_match(3600, 3582.5));
  EXPECT_TRUE(finish::durations_match(100, 98.0));
  auto far = finish::durations_match(100, 97.9);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "转换前后时长不一致（100.0 / 97.9 秒），原文件保留");
  auto hour = finish::durations_match(3600, 3500.2);
  ASSERT_FALSE(hour);
  EXPECT_EQ(hour.error().message, "转换前后时长不一致（3600.0 / 3500.2 秒），原文件保留");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN needs a check of its own, since it compares false with any number and would slip through a
  // plain "difference too large" test.
  const std::pair<double, double> unusable[] = {
      {0.0, 10.0}, {10.0, -1.0}, {nan, 10.0}, {10.0, inf}};
  for (auto [a, b] : unusable) {
    auto r = finish::durations_match(a, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "无法确认转换前后的有效时长，原文件保留");
  }
}

TEST(ReplaceInPlace, RefusalsTouchNothingAndTheMoveLeavesOneFile) {
  test_support::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "other");
  touch(d / "rec.mp4", "old");
  touch(d / "new.mp4", "new");
  touch(d / "new.MP4", "NEW");
  touch(d / "other" / "new.mp4", "elsewhere");
  fs::create_directory(d / "folder.mp4");
  // Each pair is replacement, then original: the same file, the same file spelled with ".", an
  // extension differing in case, another folder, a missing file and a directory.
  const std::pair<fs::path, fs::path> refused[] = {
      {d / "rec.mp4", d / "rec.mp4"},
      {d / "." / "rec.mp4", d / "rec.mp4"},  // "." is a component of its own
      {d / "new.MP4", d / "rec.mp4"},
      {d / "other" / "new.mp4", d / "rec.mp4"},
      {d / "missing.mp4", d / "rec.mp4"},
      {d / "folder.mp4", d / "rec.mp4"},
  };
  const std::string message = "替换文件必须与原录像位于同一目录且格式一致";
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    auto r = finish::replace_in_place(refused[i].first, refused[i].second);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message, message) << i;
  }
  EXPECT_EQ(slurp(d / "rec.mp4"), "old");
  // Path comparison goes by components and ignores the doubled slash, so this is again the
  // recording itself.
  auto same = finish::replace_in_place(fs::path(d.string() + "//rec.mp4"), d / "rec.mp4");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, message);

  ASSERT_TRUE(finish::replace_in_place(d / "new.mp4", d / "rec.mp4"));
  EXPECT_EQ(slurp(d / "rec.mp4"), "new");
  EXPECT_FALSE(fs::exists(d / "new.mp4"));

  // Keeping both never overwrites.
  touch(d / "keep.ts", "kept");
  touch(d / "tmp.ts", "tmp");
  // The result has two layers: the outer one says whether the call worked, the inner bool whether
  // the file moved. A taken name is a plain false, not an error, and leaves both files as they
  // were.
  auto taken = finish::rename_no_replace(d / "tmp.ts", d / "keep.ts");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_EQ(slurp(d / "keep.ts"), "kept");
  EXPECT_EQ(slurp(d / "tmp.ts"), "tmp");
  auto moved = finish::rename_no_replace(d / "tmp.ts", d / "free.ts");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(slurp(d / "free.ts"), "tmp");
}

}  // namespace
}  // namespace plumacast
