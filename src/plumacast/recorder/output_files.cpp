/*
 * Builds recording paths, looks up what exists under them and moves finished files. A path is
 * either one plain file or a segment pattern with "%03d" or "%04d" in its file name;
 * numbering_pattern decides which, and expansion, existence, listing and sizing branch on its
 * answer. unique_output_path asks output_exists about each numbered candidate, and recording_size
 * adds up what list_recording_files finds for a pattern. No state is kept between calls, and the
 * file system is changed only by the rename and the move at the end.
 */
#include "plumacast/recorder/output_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/platform.hpp"

namespace plumacast::recorder {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (valid input).
std::size_t sequence_length(unsigned char lead) {
  // A continuation byte (0x80 to 0xBF) would be counted as a lead of 2, so callers must stand on
  // the start of a character. 0xE7 lies between 0xE0 and 0xF0 and gives 3.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Joins the payload bits of the `len` bytes at `i`, which must lie within `s`. The bytes EF BC 85
// give 0xF000 | 0xF00 | 0x05, which is U+FF05, the full-width percent sign.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
  }
}

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    i += std::min(sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::string sanitize_file_name(std::string_view input) {
  // Nothing is trimmed or cut: the whole text, character by character.
  std::string out;
  // Repaired before the loop because the length and decoding helpers rely on valid UTF-8.
  const std::string s = base::text::lossy_utf8(input);
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len =
        std::min(sequence_length(static_cast<unsigned char>(s[i])), s.size() - i);
    const char32_t c = decode_at(s, i, len);
    // Tested on the decoded character, not on bytes: 0x80 to 0x9F also occur as continuation bytes
    // inside ordinary characters.
    const bool control = c <= 31 || (c >= 127 && c <= 159);
    const bool forbidden = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
                           c == '|' || c == '?' || c == '*';
    if (control || forbidden) {
      out.push_back('_');
    } else if (!base::text::is_bidi_control(c)) {
      out.append(s, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace plumacast::recorder

namespace plumacast::recorder {

namespace {

constexpr std::string_view kPattern3 = "%03d";
constexpr std::string_view kPattern4 = "%04d";

// The search resumes after the inserted text, so turning "%" into "%%" ends instead of matching
// its own output. `from` must not be empty, since that matches at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The whole name has to match, in any letter case: "con" is reserved, "COM10" and "console" are
// not.
bool is_reserved_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kNames = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return std::any_of(kNames.begin(), kNames.end(),
                     [&](std::string_view r) { return ascii_iequals(name, r); });
}

bool all_ascii_digits(std::string_view s) {
  // An empty text passes; list_recording_files rules that out with its length test.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string file_name_text(const fs::path& path) {
  return path.filename().string();
}

std::string stem_or(const fs::path& path, std::string_view fallback) {
  std::string stem = path.stem().string();
  return stem.empty() ? std::string(fallback) : stem;
}

std::string extension_or(const fs::path& path, std::string_view fallback) {
  // ".mp4" has no extension by the rules of std::filesystem, and "a." has just the dot; both end
  // in the fallback.
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return ext.empty() ? std::string(fallback) : ext;
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string two_digits(std::uint64_t n) {
  return fmt::format("{:02}", n);
}

}  // namespace

std::string sanitize_name_part(std::string_view input, std::string_view fallback) {
  std::string out = base::text::file_name_part(input, 80, fallback);
  // This also keeps a streamer's name that contains "%03d" from being taken for a placeholder by
  // numbering_pattern. One character replaces one, so the limit of 80 still holds.
  replace_all(out, "%", "％");
  if (is_reserved_device_name(out)) out = "_" + out;
  return out;
}

std::tm local_time(std::time_t at) {
  std::tm out{};
  localtime_r(&at, &out);
  return out;
}

fs::path output_path(const model::Settings& settings, const model::Room& room,
                     const std::tm& local) {
  std::string platform(resolve::display_name(room.platform));
  // When only the generic label is known, the room's own platform text is used, unless it is
  // blank, so that such platforms do not share one folder.
  if (platform == "直播平台" && !base::text::trim(room.platform).empty()) platform = room.platform;
  platform = sanitize_name_part(platform, "直播平台");
  // Cut after the cleaning, and not trimmed again.
  const std::string anchor = recorder::first_chars(sanitize_name_part(room.name, "主播"), 40);
  char date[32];
  char time[48];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(time, sizeof time, "%Y-%m-%d_%H-%M-%S", &local);
  // Segmented output keeps the placeholder for ffmpeg to fill. A single file gets a fixed 001,
  // which next_part_path recognises and turns into 002 for n = 1.
  const std::string label = settings.segment_enabled ? "第%03d段" : "第001段";
  const std::string file =
      platform + "_" + anchor + "_" + time + "_" + label + "." + settings.record_format;
  return fs::path(settings.record_dir) / platform / anchor / date / file;
}

std::optional<std::string_view> numbering_pattern(const fs::path& path) {
  // Folders are not searched, so a folder named "%03d" does not make the path a pattern.
  const std::string name = file_name_text(path);
  if (name.find(kPattern3) != std::string::npos) return kPattern3;
  if (name.find(kPattern4) != std::string::npos) return kPattern4;
  return std::nullopt;
}

fs::path segment_file_path(const fs::path& path, std::uint64_t index) {
  const auto pattern = numbering_pattern(path);
  if (!pattern) return path;
  std::string number;
  if (*pattern == kPattern3) {
    // "%03d" numbers start at 1 and "%04d" numbers at 0: index 0 gives "001" or "0000". The width
    // is a minimum, so index 999 gives "1000" in the first form, and the value stops at the 32-bit
    // maximum.
    const std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    number = fmt::format("{:03}", index >= max ? max : index + 1);
  } else {
    number = fmt::format("{:04}", index);
  }
  std::string name = file_name_text(path);
  replace_all(name, *pattern, number);
  return path.parent_path() / name;
}

std::optional<fs::path> segment_list_path(const fs::path& pattern) {
  if (!pattern.has_parent_path() || !pattern.has_filename()) return std::nullopt;
  std::string stem = pattern.stem().string();
  const auto p = numbering_pattern(pattern);
  // "a_第%03d段.ts" gets the list "a_分段清单.csv", and "a_%04d.ts" gets "a_segments.csv".
  if (p == kPattern3) replace_all(stem, "第%03d段", "分段清单");
  if (p == kPattern4) replace_all(stem, "%04d", "segments");
  if (stem.empty() || !base::text::is_valid_utf8(stem)) stem = "recording_segments";
  return pattern.parent_path() / (stem + ".csv");
}

// The name takes one of three forms. With n = 1, the pattern "a_第%03d段.ts" becomes
// "a_续录01_第%03d段.ts", the single file "a_第001段.ts" becomes "a_第002段.ts", and "a.ts" becomes
// "a_续录01.ts". The number comes from n, not from the current name.
fs::path next_part_path(const fs::path& current, std::uint32_t n) {
  const std::string stem = stem_or(current, "录制文件");
  const std::string ext = extension_or(current, "mkv");
  const fs::path folder = current.parent_path();
  if (const auto p = numbering_pattern(current)) {
    const std::string q = *p == kPattern3 ? "_第%03d段" : "_%04d";
    if (const auto at = stem.find(q); at != std::string::npos) {
      std::string prefix = stem.substr(0, at);
      // Takes off the mark of the previous part, so n = 2 turns "a_续录01" into "a_续录02" and marks
      // do not pile up. If something other than digits follows, the text belongs to the name and
      // stays.
      if (const auto cont = prefix.find("_续录");
          cont != std::string::npos && all_ascii_digits(std::string_view(prefix).substr(
                                           cont + std::string_view("_续录").size()))) {
        prefix.resize(cont);
      }
      return folder / (prefix + "_续录" + two_digits(n) + q + "." + ext);
    }
  }
  if (const auto at = stem.find("_第"); at != std::string::npos) {
    const std::string_view rest =
        std::string_view(stem).substr(at + std::string_view("_第").size());
    // The label must be exactly three digits and 段, and must end the stem; sizes are in bytes
    // here.
    if (rest.size() == 3 + std::string_view("段").size() && all_ascii_digits(rest.substr(0, 3)) &&
        rest.substr(3) == "段") {
      // Widened to 64 bits before adding, and the largest n is kept as it is, so the number cannot
      // wrap to 0.
      const std::uint64_t next =
          n == std::numeric_limits<std::uint32_t>::max() ? n : std::uint64_t{n} + 1;
      return folder / (stem.substr(0, at) + "_第" + fmt::format("{:03}", next) + "段." + ext);
    }
  }
  return folder / (stem + "_续录" + two_digits(n) + "." + ext);
}

std::string segment_template_argument(const fs::path& pattern) {
  const auto double_percent = [](std::string s) {
    replace_all(s, "%", "%%");
    return s;
  };
  const std::string text = pattern.string();
  const auto p = numbering_pattern(pattern);
  // The file name is the tail of the path text, so the difference in length is where it begins.
  const std::size_t name_at = text.size() - file_name_text(pattern).size();
  std::string out = double_percent(text.substr(0, name_at));
  std::string_view name = std::string_view(text).substr(name_at);
  if (!p) return out + double_percent(std::string(name));
  // Only the pieces between placeholders are doubled; doubling the whole name would spoil the
  // placeholder too. "/rec/100%/a%_%04d.ts" becomes "/rec/100%%/a%%_%04d.ts".
  for (std::size_t at = name.find(*p); at != std::string_view::npos; at = name.find(*p)) {
    out += double_percent(std::string(name.substr(0, at)));
    out += *p;
    name.remove_prefix(at + p->size());
  }
  return out + double_percent(std::string(name));
}

bool output_exists(const fs::path& path) {
  if (numbering_pattern(path)) {
    // A pattern counts as taken when its first segment or its CSV list exists; later segments
    // alone are not looked for.
    if (exists_quietly(segment_file_path(path, 0))) return true;
    const auto list = segment_list_path(path);
    return list && exists_quietly(*list);
  }
  return exists_quietly(path);
}

fs::path unique_output_path(const fs::path& path) {
  if (!output_exists(path)) return path;
  const std::string stem = stem_or(path, "recording");
  const std::string ext = extension_or(path, "mp4");
  const fs::path folder = path.parent_path();
  const auto label = stem.find("_第");
  // The number goes before the label, so "a_第001段" becomes "a_02_第001段" and the label still ends
  // the stem, as next_part_path needs. After 9999 a UUID is used without another lookup. The name
  // is only looked up, not reserved.
  for (std::uint32_t i = 2; i <= 9999; ++i) {
    const std::string candidate_stem =
        label == std::string::npos
            ? stem + "_" + two_digits(i)
            : stem.substr(0, label) + "_" + two_digits(i) + stem.substr(label);
    fs::path candidate = folder / (candidate_stem + "." + ext);
    if (!output_exists(candidate)) return candidate;
  }
  return folder / (stem + "_" + base::ids::new_uuid_v4() + "." + ext);
}

std::vector<fs::path> list_recording_files(const fs::path& path) {
  std::error_code ec;
  const auto p = numbering_pattern(path);
  if (!p) {
    if (fs::is_regular_file(path, ec)) return {path};
    return {};
  }
  const std::string name = file_name_text(path);
  if (!base::text::is_valid_utf8(name)) return {};
  const std::size_t at = name.find(*p);
  const std::string prefix = name.substr(0, at);
  const std::string suffix = name.substr(at + p->size());
  const std::size_t min_digits = *p == kPattern3 ? 3 : 4;
  const fs::path folder = path.parent_path();
  std::vector<std::pair<std::string, fs::path>> found;  // (digits, path)
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    // Leaves room for prefix, suffix and the least number of digits, so the two cannot overlap in
    // a short name and the length taken for the digits cannot underflow.
    if (entry.size() < prefix.size() + suffix.size() + min_digits) continue;
    if (!entry.starts_with(prefix) || !entry.ends_with(suffix)) continue;
    std::string digits = entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
    if (!all_ascii_digits(digits)) continue;
    // An error code of its own, so that one entry whose type cannot be read is skipped without
    // ending the listing.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    // Built from `folder` rather than the iterator's path, so a pattern without a folder gives
    // names without a leading "./".
    found.emplace_back(std::move(digits), folder / entry);
  }
  // By number, so segment 1000 follows 999; equal numbers by name.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // With leading zeros gone, the shorter number is the smaller one and equal lengths compare as
    // text. Nothing is converted, so no run of digits can overflow.
    const auto strip = [](std::string_view d) {
      const auto nz = d.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view() : d.substr(nz);
    };
    const std::string_view x = strip(a.first), y = strip(b.first);
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
    return a.second < b.second;
  });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [digits, file] : found) out.push_back(std::move(file));
  return out;
}

std::uint64_t recording_size(const fs::path& path) {
  std::uint64_t total = 0;
  const auto add = [&](const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A file that cannot be sized adds nothing, and the total stops at the largest value instead
    // of wrapping.
    if (!ec)
      total = size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + size;
  };
  if (numbering_pattern(path)) {
    for (const auto& file : list_recording_files(path)) add(file);
  } else {
    add(path);
  }
  return total;
}

std::uint64_t recordings_size(const std::vector<std::string>& entries) {
  std::uint64_t sum = 0;
  for (const auto& p : entries) sum += recording_size(p);
  return sum;
}

std::optional<std::uint64_t> free_space(const fs::path& folder) {
  auto bytes = os::disk_free_bytes(folder);
  if (!bytes) return std::nullopt;
  return *bytes;
}

}  // namespace plumacast::recorder

namespace plumacast::recorder {

// File systems without RENAME_NOREPLACE get a hard link and an unlink,
// which refuse an existing name just the same.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step; a separate existence test would leave a gap in
  // which the name could be taken.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These two mean that the flag or the call is not supported. Other errors, EEXIST among them,
  // are the real answer and go to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    // Saved first because the unlink that takes back the new name may overwrite errno.
    const int error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

base::Result<std::filesystem::path> move_to_auto_transfer_folder(
    const std::filesystem::path& file, const std::filesystem::path& record_dir) {
  namespace fs = std::filesystem;
  const fs::path folder = record_dir / recorder::kAutoTransferFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail("无法创建自动转存目录：" + base::text::lossy_utf8(ec.message()));
  if (!file.has_filename() || file.filename() == "." || file.filename() == "..") {
    return base::fail("源文件名无效");
  }
  const std::string stem = file.stem().empty() ? std::string("录制") : file.stem().string();
  const std::string ext = file.extension().string();  // with its dot, or empty
  fs::path candidate = folder / file.filename();
  // The rename itself tests each name: first the plain one, then "_1", "_2" and so on. Only EEXIST
  // leads to another try, and "_100000" is the last name attempted.
  for (std::uint64_t n = 1;; ++n) {
    const int error = rename_no_replace(file, candidate);
    if (error == 0) return candidate;
    if (error != EEXIST || n > 100000) {
      return base::fail(std::string("无法移动录像到自动转存目录：") + std::strerror(error));
    }
    candidate = folder / (stem + "_" + std::to_string(n) + ext);
  }
}

}  // namespace plumacast::recorder
