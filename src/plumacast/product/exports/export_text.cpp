/*
 * Turns raw event values into the text of cells and file names. The append functions add to a
 * buffer that may already hold other cells, so nothing before its old end is changed;
 * format_event_time and cell_text wrap them for a fresh string. A time is tried as RFC 3339, then
 * as plain local text, and is otherwise only tidied, so an odd time is still shown rather than
 * dropped.
 */
#include "plumacast/product/exports/export_text.hpp"

#include <time.h>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::product::exports {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Does no checking of its own: is_plain_time runs is_digits first and passes at most four digits,
// so the int cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool is_leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD HH:MM:SS" with `sep` between the date fields, a real date and
// time of day.
bool is_plain_time(std::string_view t, char sep) {
  if (t.size() != 19 || t[4] != sep || t[7] != sep || t[10] != ' ' || t[13] != ':' || t[16] != ':')
    return false;
  const std::string_view y = t.substr(0, 4), mo = t.substr(5, 2), d = t.substr(8, 2),
                         h = t.substr(11, 2), mi = t.substr(14, 2), s = t.substr(17, 2);
  if (!is_digits(y) || !is_digits(mo) || !is_digits(d) || !is_digits(h) || !is_digits(mi) ||
      !is_digits(s))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int month = number(mo), day = number(d);
  if (month < 1 || month > 12 || day < 1) return false;
  // 2024-02-29 passes because 2024 divides by 4 and not by 100; 2023-02-29 fails against a last
  // day of 28. The month was checked above, so the index stays within 0 to 11.
  const int last = month == 2 && is_leap(number(y)) ? 29 : kDays[month - 1];
  return day <= last && number(h) < 24 && number(mi) < 60 && number(s) < 60;
}

// Adds the local time to `out`; false (and nothing added) when there is
// none.
bool append_local_time(std::string& out, std::int64_t seconds, const char* pattern) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return false;
  char buf[64];
  // strftime returns 0 when the result does not fit; append then adds nothing and the caller sees
  // false.
  const std::size_t n = strftime(buf, sizeof buf, pattern, &local);
  out.append(buf, n);
  return n > 0;
}

}  // namespace

std::string format_event_time(std::string_view text) {
  std::string out;
  append_event_time(out, text);
  return out;
}

void append_event_time(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // A parsed time without a local form falls through to the text rules below.
  if (auto at = base::timefmt::parse_rfc3339(text)) {
    if (append_local_time(out, at->seconds, "%Y-%m-%d %H:%M:%S")) return;
  }
  if (is_plain_time(text, '-')) {
    out.append(text);
    return;
  }
  if (is_plain_time(text, '/')) {
    out.append(text);
    out[start + 4] = out[start + 7] = '-';
    return;
  }
  out.append(base::text::trim(text));
  for (std::size_t i = start; i < out.size(); ++i)
    if (out[i] == 'T') out[i] = ' ';
  while (out.size() > start && out.back() == 'Z') out.pop_back();
}

std::string format_offset(std::uint64_t ms) {
  // 3,723,999 ms gives 01:02:03, the rest of the second dropped; 360,000,000 ms gives 100:00:00.
  return fmt::format("{:02}:{:02}:{:02}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60);
}

std::string clean_file_part(std::string_view raw, std::size_t max_bytes) {
  std::string out = base::text::file_name_part(raw, 80, "未命名主播");
  // Eighty characters of three bytes make 240 bytes, so the byte limit can still apply: at 120 the
  // first 40 remain.
  if (out.size() <= max_bytes) return out;
  // Cut on a character boundary, then cleaned again so the cut leaves no
  // dot or space at the end.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  return base::text::file_name_part(std::string_view(out).substr(0, end), 80, "未命名主播");
}

std::string room_file_name(std::string_view room_name) {
  return clean_file_part(room_name, 120);
}

std::string cell_text(std::string_view raw) {
  std::string out;
  append_cell_text(out, raw);
  return out;
}

void append_cell_text(std::string& out, std::string_view raw) {
  const std::size_t start = out.size();
  // A character takes at least one byte, so a short text needs no count.
  out.append(raw.size() <= kCellChars ? raw : base::text::take_chars(raw, kCellChars));
  make_cell_text(out, start);
}

void make_cell_text(std::string& out, std::size_t start) {
  const std::string_view t = std::string_view(out).substr(start);
  if (t.size() > kCellChars) out.resize(start + base::text::take_chars(t, kCellChars).size());
  // The sign is looked for past the blanks, but the apostrophe goes in front of them: "  =A1"
  // becomes "'  =A1", and a plain "-5" gets one too. It is added after the cut, so a cell can
  // reach 32,001 characters, still under the workbook's 32,767.
  const std::size_t first = out.find_first_not_of("\t\r\n ", start);
  if (first != std::string::npos &&
      (out[first] == '=' || out[first] == '+' || out[first] == '-' || out[first] == '@'))
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), '\'');
}

std::string csv_field(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string safe_link(std::string_view detail_url) {
  auto parsed = resolve::url::Url::parse(detail_url);
  // A text that does not parse and a link such as mailto: both end as an empty string.
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return {};
  return parsed->serialize();
}

}  // namespace plumacast::product::exports
