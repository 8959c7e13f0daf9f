/*
 * Writes the same stream of rows either as CSV text or as a workbook, inside a callback given to
 * place_file. The CSV goes through the file descriptor in pieces, while the workbook is built by
 * libxlsxwriter, which opens its file by name and so needs the temporary path. Both walk the rows
 * with for_each, which may wait for the reader, and pass on a failure of that walk unchanged. The
 * system's reason for a failed write is taken from errno, so it has to be read before another call
 * can change it.
 */
#include "plumacast/product/exports/export_writers.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "plumacast/product/exports/export_files.hpp"
#include "plumacast/product/exports/export_text.hpp"

namespace plumacast::product::exports {

namespace fs = std::filesystem;

namespace {

// A piece is written once it reaches 65,536 bytes, which saves a system call per row.
constexpr std::size_t kCsvPiece = 1 << 16;

// On failure errno tells why.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept only part of the bytes, so the loop goes on with the remainder; an
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, and the caller builds its message from errno, so a reason is
    // put there.
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Quotes the cells by the same rule as csv_field, but straight into the shared buffer, without a
// temporary string per cell. Quoting them all means commas and line breaks inside a cell need no
// special case.
void append_line(std::string& out, const std::array<std::string_view, kColumns>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : cells[i]) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
}

base::Status csv_body(int fd, const RowStream& rows, const ExportTexts& texts,
                      const WriteFailure& failed) {
  // The UTF-8 byte order mark, by which Excel recognises the encoding; without it the Chinese text
  // may be read in a local code page.
  std::string piece = "\xEF\xBB\xBF";
  std::array<std::string_view, kColumns> headers;
  for (std::size_t i = 0; i < kColumns; ++i) headers[i] = kEventTable[i].header;
  append_line(piece, headers);
  if (auto st = rows.for_each([&](const EventCells& row) -> base::Status {
        append_line(piece, row_cells(row, texts));
        // Tested after the row is added, so a piece can exceed the limit by part of a row but
        // never splits one.
        if (piece.size() >= kCsvPiece) {
          if (!write_all(fd, piece)) return base::fail(failed(system_text(errno)));
          piece.clear();
        }
        return {};
      });
      !st)
    return st;
  // Writes what stayed below the limit; for a short export this is the only write, header
  // included.
  if (!write_all(fd, piece)) return base::fail(failed(system_text(errno)));
  return {};
}

// Closes the workbook on every road; `close()` saves it.
class Workbook {
 public:
  explicit Workbook(const fs::path& path) {
    // Zeroed options leave constant_memory off, so libxlsxwriter keeps the cells in memory and
    // produces the file at the close.
    lxw_workbook_options options{};
    book_ = workbook_new_opt(path.c_str(), &options);
  }
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;
  // Reached with an open book when a sheet failed or something threw. The close is still needed to
  // free the book; its result is dropped because another failure is already on its way out.
  ~Workbook() {
    if (book_) (void)workbook_close(book_);
  }
  lxw_workbook* get() const { return book_; }
  lxw_error close() {
    lxw_workbook* b = book_;
    // workbook_close frees the book even when saving fails, so the pointer is cleared first and
    // the destructor cannot close it a second time.
    book_ = nullptr;
    return workbook_close(b);
  }

 private:
  lxw_workbook* book_ = nullptr;
};

// The format belongs to the workbook and is freed with it, so it must not be used after the close.
lxw_format* header_format(lxw_workbook* book) {
  lxw_format* f = workbook_add_format(book);
  format_set_bold(f);
  format_set_font_color(f, 0xFFFFFF);
  format_set_pattern(f, LXW_PATTERN_SOLID);
  format_set_bg_color(f, 0x1565C0);
  format_set_border(f, LXW_BORDER_THIN);
  format_set_align(f, LXW_ALIGN_CENTER);
  return f;
}

// The writer's own text for a failed save, with the system's reason when
// the failed call left one (a full volume says only "No space left on
// device" through errno).
std::string save_cause(lxw_error err, int error) {
  std::string cause = lxw_strerror(err);
  if (error != 0) cause += fmt::format("（{}）", system_text(error));
  return cause;
}

base::Status writer_error(lxw_error err) {
  return base::fail(std::string(lxw_strerror(err)));
}

// Strings reach the writer as C strings; a NUL inside a cell would cut it,
// so such a cell is written from a copy without NULs. Every view given here
// ends where its string or literal does, so the byte after it is a NUL.
lxw_error put(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, std::string_view text,
              lxw_format* format) {
  if (text.find('\0') == std::string_view::npos && text.data()[text.size()] == '\0')
    return worksheet_write_string(sheet, row, col, text.data(), format);
  std::string copy;
  copy.reserve(text.size());
  for (char c : text)
    if (c != '\0') copy += c;
  // The writer keeps its own copy of the string, so this one may go at the return. An empty text
  // without a format creates no cell and is no error.
  return worksheet_write_string(sheet, row, col, copy.c_str(), format);
}

base::Status event_sheet(lxw_workbook* book, lxw_format* header, const RowStream& rows,
                         const ExportTexts& texts) {
  lxw_worksheet* sheet = workbook_add_worksheet(book, "商品讲解记录");
  if (!sheet) return writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED);
  for (lxw_col_t c = 0; c < kColumns; ++c) {
    if (auto e = worksheet_set_column(sheet, c, c, kEventTable[c].width, nullptr))
      return writer_error(e);
    if (auto e = put(sheet, 0, c, kEventTable[c].header, header)) return writer_error(e);
  }
  // Row 0 is the header, so r is raised before each event is written and ends as the last used
  // row. Three events leave r at 3, and the filter below covers rows 0 to 3 and columns 0 to 16.
  lxw_row_t r = 0;
  if (auto st = rows.for_each([&](const EventCells& row) -> base::Status {
        ++r;
        const auto cells = row_cells(row, texts);
        for (lxw_col_t c = 0; c < kColumns; ++c)
          if (auto e = put(sheet, r, c, cells[c], nullptr)) return writer_error(e);
        return {};
      });
      !st)
    return st;
  worksheet_freeze_panes(sheet, 1, 0);
  if (auto e = worksheet_autofilter(sheet, 0, 0, r, kColumns - 1)) return writer_error(e);
  return {};
}

base::Status notes_sheet(lxw_workbook* book, lxw_format* header, const ExportTexts& texts) {
  lxw_worksheet* sheet = workbook_add_worksheet(book, "采集说明");
  if (!sheet) return writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED);
  lxw_format* wrap = workbook_add_format(book);
  format_set_text_wrap(wrap);
  if (auto e = worksheet_set_column(sheet, 0, 0, 24, nullptr)) return writer_error(e);
  if (auto e = worksheet_set_column(sheet, 1, 1, 100, nullptr)) return writer_error(e);
  // The table below holds only views, so this string needs a name to live until the loop is done.
  const std::string time_note = cell_text(kTimeNote);
  const std::array<std::pair<std::string_view, std::string_view>, 6> lines = {{
      {"录像开始时间", texts.recording_start},
      {"商品监控启动时间", texts.monitor_start},
      {"首条商品记录时间", texts.first_event},
      {"采集提示", texts.notes},
      {"采集不确定区间", texts.gap_list},
      {"时间说明", time_note},
  }};
  for (lxw_row_t r = 0; r < lines.size(); ++r) {
    // The first three lines are short times and get a height of 32; the other three are wrapped
    // paragraphs and get 80.
    if (auto e = worksheet_set_row(sheet, r, r < 3 ? 32 : 80, nullptr)) return writer_error(e);
    if (auto e = put(sheet, r, 0, lines[r].first, header)) return writer_error(e);
    if (auto e = put(sheet, r, 1, lines[r].second, wrap)) return writer_error(e);
  }
  return {};
}

}  // namespace

base::Result<fs::path> write_csv(const fs::path& folder, std::string_view base,
                                 const RowStream& rows, const ExportTexts& texts) {
  return place_file(folder, base, "csv", "CSV 写入失败：{}",
                    [&](int fd, const fs::path&, const WriteFailure& failed) {
                      return csv_body(fd, rows, texts, failed);
                    });
}

base::Result<fs::path> write_xlsx(const fs::path& folder, std::string_view base,
                                  const RowStream& rows, const ExportTexts& texts) {
  return place_file(folder, base, "xlsx", "Excel 写入失败：{}",
                    [&](int, const fs::path& temp, const WriteFailure& failed) -> base::Status {
                      errno = 0;
                      // Declared inside the callback so that the workbook is closed on each
                      // return, before place_file carries on with the temporary file.
                      Workbook book(temp);
                      if (!book.get()) return base::fail(failed(system_text(errno)));
                      lxw_format* header = header_format(book.get());
                      if (auto st = event_sheet(book.get(), header, rows, texts); !st) return st;
                      if (auto st = notes_sheet(book.get(), header, texts); !st) return st;
                      // Cleared again because filling the sheets may have left an old errno, which
                      // save_cause would otherwise show as the reason for this save.
                      errno = 0;
                      if (const lxw_error e = book.close(); e != LXW_NO_ERROR)
                        return base::fail(failed(save_cause(e, errno)));
                      return {};
                    });
}

}  // namespace plumacast::product::exports
