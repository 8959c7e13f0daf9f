/*
 * Judges a media file by running cheap checks before costly ones, and turns ffmpeg's printed
 * description of an input into a duration and codec facts. check_integrity goes from the size on
 * disk to the MP4 box walk, then one full ffmpeg pass, then short decodes, and returns at the
 * first failure. The two probe functions share one command and differ in the parser that reads its
 * stderr. All ffmpeg calls go through run_job, where an error Result and a bad exit status are
 * separate outcomes, so the checks test for both.
 */
#include "plumacast/finish/integrity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/post_commands.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/recorder/media_process.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

bool is_mp4(const fs::path& p) {
  std::string ext = p.extension().string();
  // tolower is undefined for negative values, so each char is widened through unsigned char first.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".mp4";
}

// A job of these checks: no input, no output, below-normal priority.
base::Result<recorder::JobOutput> run_job(const std::string& ffmpeg, const finish::Args& args,
                                          std::chrono::seconds timeout, std::stop_token stop) {
  os::Command command(ffmpeg);
  command.args(args).stdin_mode(os::Stdio::null).below_normal_priority();
  return recorder::run_ffmpeg_job(std::move(command), timeout, std::move(stop));
}

// An error's full text: its sentence, then ": " and the cause's.
std::unexpected<base::Error> fail_with_cause(std::string_view sentence, const base::Error& cause) {
  return base::fail(fmt::format("{}: {}", sentence, cause.message));
}

// Digits, then optionally "." and digits; the number read as a double.
bool read_number(std::string_view s, std::size_t& at, bool fraction, double& out) {
  // On success `at` stands on the first character after the number, where the caller looks for its
  // separator; without a digit it has not moved.
  std::size_t start = at;
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
  if (at == start) return false;
  // The dot is taken only when a digit follows: "07.25" reads as 7.25, while "7." reads as 7 and
  // leaves the dot unread.
  if (fraction && at + 1 < s.size() && s[at] == '.' &&
      std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    ++at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
  }
  // from_chars ignores the locale, so "." stays the decimal point under any system setting.
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + at, out);
  return ec == std::errc() && p == s.data() + at;
}

}  // namespace

// Tries each occurrence of the key until a complete time follows, so "Duration: N/A" is passed
// over instead of ending the search. "Duration: 01:02:03.50" gives 3600 + 120 + 3.5 = 3723.5.
base::Result<double> parse_ffmpeg_duration(std::string_view s) {
  constexpr std::string_view kKey = "Duration: ";
  for (std::size_t pos = s.find(kKey); pos != std::string_view::npos; pos = s.find(kKey, pos + 1)) {
    std::size_t at = pos + kKey.size();
    double h = 0, m = 0, sec = 0;
    // The bounds test must precede s[at++]: text that ends right after the digits is then skipped,
    // not read past its end.
    if (!read_number(s, at, false, h) || at >= s.size() || s[at++] != ':') continue;
    if (!read_number(s, at, false, m) || at >= s.size() || s[at++] != ':') continue;
    if (!read_number(s, at, true, sec)) continue;
    return h * 3600 + m * 60 + sec;
  }
  return base::fail("无法确认源文件时长");
}

base::Result<double> probe_duration(const std::string& ffmpeg, const fs::path& file,
                                    std::chrono::seconds timeout, std::stop_token stop) {
  auto out = run_job(ffmpeg, finish::probe_args(file), timeout, stop);
  if (!out) return fail_with_cause("源文件时长检查失败或超时", out.error());
  // The exit status is not tested here; a run that printed no usable duration fails in the parser
  // instead.
  return parse_ffmpeg_duration(base::text::lossy_utf8(out->stderr_bytes));
}

// Has no failure of its own: what the text does not say keeps its default. The two compatible
// flags start true and are only ever cleared, so one foreign stream settles its kind, and
// has_streams tells a description without streams from a compatible one.
MediaDescription describe_media(std::string_view text) {
  MediaDescription d;
  if (auto duration = parse_ffmpeg_duration(text)) d.duration_secs = *duration;
  // The codec is the first word after the kind; the pixel format the
  // second comma-separated field of a video stream.
  auto codec_of = [](std::string_view rest) {
    return rest.substr(0, std::min(rest.find_first_of(" ,"), rest.size()));
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = base::text::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("Input #0, ")) {
      std::string_view names = line.substr(10);
      // Cutting before ", from " keeps the file name out of the comparison, so a path containing
      // "mp4" cannot set the flag.
      names = names.substr(0, std::min(names.find(", from "), names.size()));
      for (std::string_view rest = names; !rest.empty();) {
        const auto comma = rest.find(',');
        if (rest.substr(0, comma) == "mp4") d.mp4_family = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      continue;
    }
    if (!line.starts_with("Stream #0:")) continue;
    if (auto v = line.find(": Video: "); v != std::string_view::npos) {
      d.has_streams = true;
      const std::string_view rest = line.substr(v + 9);
      const auto comma = rest.find(", ");
      const std::string_view pix =
          comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
      // The character after the seven letters must end the name: "yuv420p(tv, bt709)" passes,
      // while "yuv420p10le", a 10-bit format, does not.
      const bool yuv420p = pix.starts_with("yuv420p") &&
                           (pix.size() == 7 || pix[7] == '(' || pix[7] == ',' || pix[7] == ' ');
      if (codec_of(rest) != "h264" || !yuv420p) d.video_compatible = false;
    } else if (auto a = line.find(": Audio: "); a != std::string_view::npos) {
      d.has_streams = true;
      if (codec_of(line.substr(a + 9)) != "aac") d.audio_compatible = false;
    }
  }
  return d;
}

base::Result<MediaDescription> probe_media(const std::string& ffmpeg, const fs::path& file,
                                           std::chrono::seconds timeout, std::stop_token stop) {
  auto out = run_job(ffmpeg, finish::probe_args(file), timeout, stop);
  if (!out) return fail_with_cause("源文件格式检查失败或超时", out.error());
  return describe_media(base::text::lossy_utf8(out->stderr_bytes));
}

// How far the checks go depends on the extension: MP4 gets all stages, MP3 all but the box walk,
// and anything else only the size floor and the full read.
base::Status check_integrity(const std::string& ffmpeg, const fs::path& file,
                             const IntegrityTimeouts& timeouts, std::stop_token stop) {
  const bool mp3 = finish::is_mp3(file);
  struct stat st {};
  const off_t floor = mp3 ? 128 : 2048;
  if (::stat(file.c_str(), &st) != 0 || st.st_size < floor) return base::fail("文件过小或为空");

  const bool mp4 = is_mp4(file);
  double duration = 0;
  if (mp4) {
    auto boxes = check_mp4_boxes(file);
    if (!boxes) return base::fail(boxes.error());
    // Refused before any ffmpeg run, whether or not the file would play, because a finished MP4
    // must have the ordinary layout.
    if (boxes->fragmented) return base::fail("MP4 尚未整理为普通播放格式，需要完成收尾");
    duration = boxes->duration_secs;
  }

  auto full = run_job(ffmpeg, finish::full_check_args(file), timeouts.full_read, stop);
  if (!full) return fail_with_cause("完整性检测失败或超时", full.error());
  if (!full->status.success())
    return base::fail(summarize_output_lines(full->stderr_bytes, "FFmpeg 完整性检测失败"));

  if (!mp4 && !mp3) return {};
  if (mp3) {
    auto probed = probe_duration(ffmpeg, file, timeouts.probe, stop);
    // An MP3 has no box index to take a length from, so one whose duration ffmpeg cannot tell
    // fails the whole check.
    if (!probed) return base::fail(probed.error());
    duration = *probed;
  }

  // The start is always sampled, the middle above 16 seconds, and the point 8 seconds before the
  // end above 8. A 40 s file is sampled at 0, 20 and 32, a 12 s file at 0 and 4, an 8 s file only
  // at 0.
  std::vector<double> times{0};
  if (duration > 16) times.push_back(duration * 0.5);
  if (duration > 8) times.push_back(std::max(duration - 8, 0.0));
  for (double t : times) {
    auto sample = run_job(ffmpeg, finish::sample_decode_args(file, t), timeouts.sample, stop);
    if (!sample) return fail_with_cause("播放抽检失败或超时，不能确认可播放", sample.error());
    if (!sample->status.success())
      return base::fail(
          fmt::format("播放抽检失败（{:.1f} 秒）：{}", t,
                      summarize_output_lines(sample->stderr_bytes,
                                             mp3 ? "未解码出有效音频" : "未解码出有效画面")));
  }
  return {};
}

}  // namespace plumacast::finish
