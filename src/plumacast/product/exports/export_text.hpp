#pragma once
// The text rules of a product-event export: how times, positions, links and
// names are written into the cells and the file names, and how a cell is
// kept from being read as a formula.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plumacast::product::exports {

// Cells stay below the workbook format's limit of 32,767 characters.
inline constexpr std::size_t kCellChars = 32'000;

// An RFC 3339 time in the local time zone as "%Y-%m-%d %H:%M:%S"; a zoneless
// "%Y-%m-%d %H:%M:%S" or "%Y/%m/%d %H:%M:%S" rewritten with hyphens and no
// conversion; anything else trimmed, each "T" a blank, trailing "Z"s gone.
std::string format_event_time(std::string_view text);
// The same, added to the end of `out`.
void append_event_time(std::string& out, std::string_view text);

// A position inside a file: hours (not wrapped), minutes and seconds, each
// at least two digits.
std::string format_offset(std::uint64_t offset_ms);

// A file-name part: base::text::file_name_part (no leading dot, no bidi
// control) with at most 80 characters and `max_bytes` bytes (cut on a
// character boundary), "未命名主播" when nothing is left.
std::string clean_file_part(std::string_view text, std::size_t max_bytes);

// The room's part of an export's file name (at most 120 bytes).
std::string room_file_name(std::string_view room_name);

// At most 32,000 characters; a text whose first character past leading
// blanks, tabs and line ends starts a formula gets an apostrophe in front.
std::string cell_text(std::string_view text);
// The same, added to the end of `out`.
void append_cell_text(std::string& out, std::string_view text);
// The cell-text rule applied to what `out` holds from `start` on.
void make_cell_text(std::string& out, std::size_t start);

// One CSV field: in double quotes, inner quotes doubled.
std::string csv_field(std::string_view text);

// The normalised form of an http(s) link; "" for anything else.
std::string safe_link(std::string_view detail_url);

}  // namespace plumacast::product::exports
