/*
 * Turns a recording's path into the names of its temporary and finished siblings and into the
 * ffmpeg arguments that read it, then judges what such a job printed and how long its result is.
 * Names go through fitted, which shortens the stem alone; inputs go through add_input, which puts
 * the whitelist ahead of the path. is_post_temp_name takes apart what the three temp-name
 * functions put together, so a change to marker, UUID or extension has to be made on both sides.
 * No state is kept between calls and a returned name is not reserved, so the caller's final move
 * must itself refuse to overwrite.
 */
#include "plumacast/finish/post_commands.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/recorder/exit_reason.hpp"

namespace plumacast::finish {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 255;

// An empty or non-UTF-8 stem is replaced by a fixed one, so fitted can rely on UTF-8 when it looks
// for a character boundary.
std::string stem_of(const fs::path& p) {
  std::string stem = p.filename().has_extension() ? p.stem().string() : p.filename().string();
  if (stem.empty() || !base::text::is_valid_utf8(stem)) return "录制文件";
  return stem;
}

// Without the dot and in its original case; a name with no extension, or one ending in a bare dot,
// gives nothing.
std::optional<std::string> extension_of(const fs::path& p) {
  std::string ext = p.extension().string();
  if (ext.size() <= 1) return std::nullopt;
  ext.erase(0, 1);
  if (!base::text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string extension_or_mkv(const fs::path& p) {
  return extension_of(p).value_or("mkv");
}

// before + stem + after, with the stem cut at a character boundary so the
// whole name fits.
fs::path fitted(const fs::path& beside, std::string_view before, std::string stem,
                std::string_view after) {
  // For a .mkv repair temp the fixed part is 1 + 23 (marker) + 36 (UUID) + 4 = 64 bytes, leaving
  // 191. A stem of 100 three-byte characters is then cut back from 191 to 189 bytes, which is 63
  // whole characters.
  std::size_t fixed = before.size() + after.size();
  std::size_t room = fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0;
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return beside.parent_path() / (std::string(before) + stem + std::string(after));
}

// A metadata query that succeeds; any failure counts as free.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// An absolute path begins with a slash, so ffmpeg cannot take a file name that starts with a
// hyphen for an option, nor one with a colon for a protocol.
std::string absolute_path_text(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return base::text::lossy_utf8((ec ? p : abs).string());
}

std::string ascii_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// These markers are also how leftovers are recognised: after a change here, temp files already on
// disk under the old marker no longer match is_post_temp_name.
constexpr std::string_view kRepairMarker = ".泰萨录屏修复中-";
constexpr std::string_view kCompatMarker = ".泰萨录屏兼容处理中-";
constexpr std::string_view kTranscodeMarker = ".泰萨录屏转码中-";

fs::path repair_temp_path(const fs::path& recording) {
  return fitted(
      recording, ".", stem_of(recording),
      fmt::format("{}{}.{}", kRepairMarker, base::ids::new_uuid_v4(), extension_or_mkv(recording)));
}

fs::path compat_temp_path(const fs::path& recording) {
  return fitted(recording, ".", stem_of(recording),
                fmt::format("{}{}.mp4", kCompatMarker, base::ids::new_uuid_v4()));
}

fs::path repaired_copy_path(const fs::path& recording) {
  std::string stem = stem_of(recording);
  std::string ext = extension_or_mkv(recording);
  fs::path first = fitted(recording, "", stem, "_已修复." + ext);
  // The name can be taken between this test and the move; keep_repaired_copy therefore renames
  // without replacing and asks again, which then yields a UUID name.
  if (!path_exists(first)) return first;
  return fitted(recording, "", stem, fmt::format("_已修复_{}.{}", base::ids::new_uuid_v4(), ext));
}

fs::path numbered_output_path(const fs::path& source, std::string_view mode, unsigned n) {
  // Any mode other than "h264" counts as a stream copy, the same split transcode_args makes.
  std::string suffix = mode == "h264" ? "_H264" : "_转码";
  if (n < 2) return fitted(source, "", stem_of(source), suffix + ".mp4");
  return fitted(source, "", stem_of(source), fmt::format("{}_{}.mp4", suffix, n));
}

fs::path h264_output_path(const fs::path& source, std::string_view mode) {
  for (unsigned n = 1; n <= 9999; ++n) {
    fs::path candidate = numbered_output_path(source, mode, n);
    if (!path_exists(candidate)) return candidate;
  }
  // With all 9999 numbers taken, the Unix time in seconds stands in for the number.
  std::string suffix = mode == "h264" ? "_H264" : "_转码";
  return fitted(source, "", stem_of(source),
                fmt::format("{}_{}.mp4", suffix, static_cast<long long>(std::time(nullptr))));
}

fs::path transcode_temp_path(const fs::path& output) {
  return fitted(output, ".", stem_of(output),
                fmt::format("{}{}.mp4", kTranscodeMarker, base::ids::new_uuid_v4()));
}

namespace {

// 36 characters as base::ids::new_uuid_v4 writes them: lower-case hex, hyphens
// at 8, 13, 18 and 23, version 4 and the RFC 4122 variant.
bool is_uuid_v4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

}  // namespace

bool is_post_temp_name(std::string_view name) {
  if (name.size() < 2 || name[0] != '.' || name.find('/') != std::string_view::npos) return false;
  const std::size_t dot = name.rfind('.');
  // Rejects a name whose only dot is the leading one, and one that ends in a dot.
  if (dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view ext = name.substr(dot + 1);
  const std::string_view before = name.substr(0, dot);
  // Keeps the subtraction below from wrapping around on short names.
  if (before.size() < 36) return false;
  if (!is_uuid_v4(before.substr(before.size() - 36))) return false;
  const std::string_view head = before.substr(0, before.size() - 36);
  // "." + stem + marker: the stem may be empty (cut away to fit), the dot
  // never.
  auto marked = [&](std::string_view marker) {
    return head.size() > marker.size() && head.ends_with(marker);
  };
  // A repair temp carries the recording's own extension, so any extension is accepted here, while
  // the other two are written as mp4 only.
  if (marked(kRepairMarker)) return true;
  return (marked(kCompatMarker) || marked(kTranscodeMarker)) && ext == "mp4";
}

bool is_mp3(const fs::path& path) {
  auto ext = extension_of(path);
  return ext && ext->size() == 3 && ascii_lower(*ext) == "mp3";
}

Args input_whitelist() {
  return {"-protocol_whitelist", "file,pipe", "-format_whitelist",
          "mov,mp4,m4a,3gp,3g2,mj2,mpegts,flv,live_flv,matroska,webm,mp3"};
}

namespace {

// ffmpeg applies options to the next file named, so input options such as -ss must be in args
// before this call and output options must follow it.
void add_input(Args& args, const fs::path& input) {
  for (auto& item : input_whitelist()) args.push_back(std::move(item));
  args.push_back("-i");
  args.push_back(absolute_path_text(input));
}

}  // namespace

// Copies the streams without re-encoding, filling in missing timestamps and dropping corrupt
// packets. The "?" in each map lets a recording without video or without audio through, and -n
// makes ffmpeg refuse an existing output.
Args repair_args(const fs::path& input, const fs::path& output) {
  Args a{"-hide_banner",           "-loglevel",   "warning",   "-n", "-fflags",
         "+genpts+discardcorrupt", "-err_detect", "ignore_err"};
  add_input(a, input);
  for (const char* s :
       {"-map", "0:v?", "-map", "0:a?", "-c", "copy", "-avoid_negative_ts", "make_zero"})
    a.push_back(s);
  if (output.extension() == ".mp4") {
    a.push_back("-movflags");
    a.push_back("+faststart");
  }
  a.push_back(absolute_path_text(output));
  return a;
}

// Reads every packet of the mapped streams but decodes none, since they are copied to the null
// muxer. -xerror and empty_output turn a read error or an empty result into a failing exit status,
// which is what callers test.
Args full_check_args(const fs::path& input) {
  Args a{"-hide_banner", "-v", "error", "-xerror", "-abort_on", "empty_output"};
  add_input(a, input);
  for (const char* s : {"-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "null", "-"})
    a.push_back(s);
  return a;
}

// Decodes at most 8 seconds from start_secs. -ss stands before the input so ffmpeg seeks there
// instead of decoding everything ahead of it; the first -threads limits the decoders, the second
// the output side.
Args sample_decode_args(const fs::path& input, double start_secs) {
  Args a{"-hide_banner", "-v", "error", "-threads", "2", "-ss", fmt::format("{:.3f}", start_secs)};
  add_input(a, input);
  for (const char* s : {"-map", "0:v?", "-map", "0:a?", "-t", "8", "-threads", "2", "-abort_on",
                        "empty_output", "-f", "null", "-"})
    a.push_back(s);
  return a;
}

Args transcode_args(const fs::path& input, const fs::path& output, std::string_view mode) {
  Args a{"-hide_banner", "-n"};
  add_input(a, input);
  if (mode == "h264") {
    for (const char* s : {"-c:v", "libx264", "-threads", "2", "-preset", "fast", "-crf", "23",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"})
      a.push_back(s);
  } else {
    a.push_back("-c");
    a.push_back("copy");
  }
  a.push_back("-movflags");
  a.push_back("+faststart");
  a.push_back(absolute_path_text(output));
  return a;
}

// With no output named, ffmpeg prints the input's details to stderr and exits with an error, so
// the exit status says nothing about the file.
Args probe_args(const fs::path& input) {
  Args a{"-hide_banner"};
  add_input(a, input);
  return a;
}

}  // namespace plumacast::finish

namespace plumacast::finish {

std::string summarize_output_lines(std::string_view stderr_bytes, std::string_view fallback) {
  std::string text = base::text::lossy_utf8(stderr_bytes);
  // The lines are views into text, which must stay alive and unchanged until the kept ones are
  // copied.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  std::vector<std::string> kept;
  // Walks from the end to collect the last three non-blank lines, so the order has to be turned
  // back afterwards.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 3; ++it)
    if (!base::text::trim(*it).empty()) kept.emplace_back(*it);
  std::reverse(kept.begin(), kept.end());
  // The cause in Chinese first, then ffmpeg's lines without its addresses
  // and this machine's folders.
  std::string out = recorder::ffmpeg_exit_reason(kept, fallback);
  if (out.empty()) return std::string(fallback);
  // First 600 characters: the text is valid UTF-8 here.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Continuation bytes are not counted, so the cut lands on the first byte of the 601st
    // character and never splits one.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars++ == 600) {
      out.resize(i);
      break;
    }
  }
  return out;
}

base::Status durations_match(double before, double after) {
  auto usable = [](double d) { return std::isfinite(d) && d > 0; };
  if (!usable(before) || !usable(after))
    return base::fail("无法确认转换前后的有效时长，原文件保留");
  // The 2-second floor governs up to 400 seconds: a 100-second recording may differ by 2 seconds,
  // a 3600-second one by 18.
  double tolerance = std::max(0.005 * before, 2.0);
  if (std::abs(before - after) <= tolerance) return {};
  return base::fail(
      fmt::format("转换前后时长不一致（{:.1f} / {:.1f} 秒），原文件保留", before, after));
}

}  // namespace plumacast::finish
