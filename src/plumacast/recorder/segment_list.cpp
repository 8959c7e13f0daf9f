/*
 * Reads an ffmpeg segment list while it grows and turns its finished lines into entries with
 * microsecond times. read_segment_list moves the cursor over the new bytes, cuts the text after
 * its last line feed and hands the whole lines to segment_entries, which splits and parses them
 * one by one; a line that does not parse is skipped. The cursor is the only state kept between
 * calls.
 */
#include "plumacast/recorder/segment_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "plumacast/base/text.hpp"

namespace plumacast::recorder {

namespace {

// The error number is passed in because a later call may change errno; only ENOENT sets not_found.
std::unexpected<SegmentListError> io_error(const char* what, int error) {
  return std::unexpected(SegmentListError{
      std::string("读取分段清单失败（") + what + "）：" + std::strerror(error), error == ENOENT});
}

// Closes on every path out.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// [+-] digits [. digits] or . digits, then an optional exponent: nothing
// else (no "inf", no "nan", no hexadecimal).
bool is_plain_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_seconds(std::string_view field) {
  std::string_view s = base::text::trim(field);
  if (!is_plain_decimal(s)) return std::nullopt;
  // std::from_chars takes a minus sign but no plus, so the plus is removed first.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range counts as unreadable: such a time is not finite anyway.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint64_t to_micros(double seconds) {
  const double us = std::round(seconds * 1e6);  // halves away from zero
  // This is 2^64. Converting a value that large to 64 bits is undefined, so it saturates; an
  // ordinary 1.2345678 s rounds to 1234568 µs.
  if (us >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(us);
}

}  // namespace

std::expected<std::vector<SegmentListEntry>, SegmentListError> read_segment_list(
    SegmentListCursor& cursor, const std::filesystem::path& list) {
  const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error("打开", errno);
  const FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error("读取属性", errno);
  if (static_cast<std::uint64_t>(st.st_size) < cursor.bytes_read) {
    // Rewritten or cut short: read again from the start.
    cursor.pending.clear();
    cursor.bytes_read = 0;
  }
  if (::lseek(fd, static_cast<off_t>(cursor.bytes_read), SEEK_SET) < 0) {
    return io_error("定位", errno);
  }
  // A list that grew by 100000 bytes is taken as 65536 now and 34464 on the next call.
  std::string chunk(kSegmentListChunk, '\0');
  std::size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t n = ::read(fd, chunk.data() + got, chunk.size() - got);
    // An interrupted read is repeated and zero means the end of the file; short reads go on until
    // the chunk is full.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("读取", errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  chunk.resize(got);
  cursor.bytes_read += got;
  cursor.pending += chunk;
  const auto nl = cursor.pending.rfind('\n');
  if (nl == std::string::npos) {
    // Having no whole line yet is an empty result, and becomes an error only when the unfinished
    // line outgrows 65536 bytes.
    if (cursor.pending.size() <= kSegmentListChunk) return std::vector<SegmentListEntry>();
    return std::unexpected(SegmentListError{std::string(kSegmentLineTooLong), false});
  }
  // Only whole lines are converted: a character split between two chunks would otherwise be
  // replaced on both sides of the cut.
  const std::string head =
      base::text::lossy_utf8(std::string_view(cursor.pending).substr(0, nl + 1));
  cursor.pending.erase(0, nl + 1);
  return segment_entries(head, list.parent_path());
}

std::vector<SegmentListEntry> segment_entries(std::string_view text,
                                              const std::filesystem::path& folder) {
  std::vector<SegmentListEntry> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = split_csv_line(line);
    if (!fields) continue;
    if (auto entry = parse_segment_entry(*fields, folder)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<std::vector<std::string>> split_csv_line(std::string_view raw) {
  const std::string_view line = base::text::trim(raw);
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // The line "a,""b"".mp4",0,60.5 gives the fields a,"b".mp4 and 0 and 60.5: a comma inside
    // quotes stays in the field, and a doubled quote there becomes one.
    if (c == '"') {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',' && !quoted) {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (quoted) return std::nullopt;
  fields.push_back(std::move(field));
  return fields;
}

std::optional<SegmentListEntry> parse_segment_entry(const std::vector<std::string>& fields,
                                                    const std::filesystem::path& folder) {
  if (fields.size() < 3) return std::nullopt;
  const auto start = parse_seconds(fields[1]);
  const auto end = parse_seconds(fields[2]);
  if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end)) return std::nullopt;
  // Equal times pass as an empty segment; fields after the third are ignored.
  if (*start < 0 || *start > *end) return std::nullopt;
  const std::filesystem::path name(fields[0]);
  // A relative name belongs to the folder of the list, which read_segment_list passes in.
  return SegmentListEntry{.path = name.is_absolute() ? name : folder / name,
                          .start_us = to_micros(*start),
                          .end_us = to_micros(*end)};
}

}  // namespace plumacast::recorder
