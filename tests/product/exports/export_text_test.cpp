// The text rules of the product-event export and the end status of a
// session, as tables.

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "plumacast/base/text.hpp"
#include "plumacast/product/exports/export_rows.hpp"
#include "plumacast/product/exports/export_text.hpp"
#include "plumacast/product/exports/product_export.hpp"

namespace plumacast::product::exports {
namespace {

// Pins the process time zone to UTC+8, which has no daylight saving, so the expected local times
// below hold on a machine in any zone.
class ShanghaiTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    // The C library may keep its earlier zone until tzset makes it read TZ again.
    tzset();
  }
};

TEST_F(ShanghaiTime, EventTimes) {
  // A time with an offset is converted: 23:30 at -01:00 is 00:30 UTC the next day, so 08:30 in
  // Shanghai. A time without one counts as local already and only has its separators made uniform.
  // In the fallback the text is trimmed, the T becomes a space and trailing Zs go, but slashes
  // stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-05-01T04:00:00Z", "2024-05-01 12:00:00"},
      {"2024-05-01T04:00:00.250+00:00", "2024-05-01 12:00:00"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01 08:30:00"},
      {"2024-05-01 12:00:00", "2024-05-01 12:00:00"},
      {"2024/05/01 12:00:00", "2024-05-01 12:00:00"},
      // Not a real date: the fallback rule, nothing converted.
      {"2024-02-30 12:00:00", "2024-02-30 12:00:00"},
      {"2024/02/30 12:00:00", "2024/02/30 12:00:00"},
      {"  2024-05-01T12:00ZZ ", "2024-05-01 12:00"},
      {"not a time", "not a time"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(format_event_time(in), want) << in;
}

// Offsets are milliseconds cut down to whole seconds: 3,725,999 ms is 3,725 s, or 1 h 2 min 5 s.
// Hours run on past two digits instead of wrapping into days.
TEST(ExportText, Offsets) {
  EXPECT_EQ(format_offset(0), "00:00:00");
  EXPECT_EQ(format_offset(3'725'000), "01:02:05");
  EXPECT_EQ(format_offset(3'725'999), "01:02:05");
  EXPECT_EQ(format_offset(360'000'000), "100:00:00");
}

// The first character after leading blanks, tabs and line breaks decides, while the apostrophe
// goes before those blanks, which are kept. An equals sign further in, as in a=b, changes nothing.
TEST(ExportText, CellsThatStartFormulasGetAnApostrophe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"=SUM(A1)", "'=SUM(A1)"}, {"  -5", "'  -5"}, {"+1", "'+1"}, {"@x", "'@x"},
      {"\t\r\n=x", "'\t\r\n=x"}, {"a=b", "a=b"},    {"", ""},      {"   ", "   "},
      {"普通商品", "普通商品"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cell_text(in), want) << in;
  // The cut counts characters, not bytes.
  std::string long_text;
  // Each of these characters takes three bytes, so a cut by bytes would leave about a third of
  // kCellChars.
  for (int i = 0; i < 32'005; ++i) long_text += "商";
  EXPECT_EQ(base::text::char_count(cell_text(long_text)), kCellChars);
}

// Quotes surround even an empty field, so the writer needs no case for it.
TEST(ExportText, CsvFieldsDoubleInnerQuotes) {
  EXPECT_EQ(csv_field(R"(a "b" c)"), R"("a ""b"" c")");
  EXPECT_EQ(csv_field(""), R"("")");
}

// A kept link comes back normalised: lower-case host, default port dropped, dot segments resolved,
// and a slash for an empty path. Any other scheme, or text that does not parse, gives an empty
// cell.
TEST(ExportText, OnlyWebLinksAreKept) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://Haohuo.Example.COM:443/a/../b?id=1", "https://haohuo.example.com/b?id=1"},
      {"http://example.com", "http://example.com/"},
      {"ftp://example.com/x", ""},
      {"javascript:alert(1)", ""},
      {"not a link", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safe_link(in), want) << in;
}

// Trimming comes before the fallback name, so a name of blanks alone is treated like an empty one.
TEST(ExportText, RoomNamesForFileNames) {
  EXPECT_EQ(room_file_name("  A/B:C  "), "A_B_C");
  EXPECT_EQ(room_file_name(""), "未命名主播");
  EXPECT_EQ(room_file_name(" \t "), "未命名主播");
  // Ten forbidden characters give ten underscores; the two bytes c2 85 are one control character,
  // so they count once.
  EXPECT_EQ(room_file_name("a\"*<>?\\|\x01\x7f\xc2\x85z"), "a__________z");
  // A byte that is not valid UTF-8 becomes the three-byte replacement character U+FFFD.
  EXPECT_EQ(room_file_name("a\xff"), "a\xef\xbf\xbd");
  // Never a hidden file, never a name turned around by a bidi control.
  EXPECT_EQ(room_file_name("../../x"), "_.._x");
  // Dots and blanks are stripped from the ends together, which leaves nothing here.
  EXPECT_EQ(room_file_name(". . ."), "未命名主播");
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \xae escape. Both bidi controls are removed, not replaced by underscores.
  EXPECT_EQ(room_file_name("\xe2\x80\xae"
                           "abc\xe2\x81\xa6"),
            "abc");
  // 80 CJK characters (240 bytes) are cut to 40 whole characters.
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "直";
  const std::string cut = room_file_name(cjk + "😀");
  // Two limits apply, 80 characters and 120 bytes. Here the byte limit decides: 40 characters of 3
  // bytes.
  EXPECT_EQ(cut.size(), 120u);
  EXPECT_TRUE(base::text::is_valid_utf8(cut));
  // Emoji (4 bytes) are never split.
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "😀";
  const std::string e = room_file_name(emoji);
  // 30 emoji of 4 bytes fill the 120 bytes exactly.
  EXPECT_EQ(e.size(), 120u);
  EXPECT_TRUE(base::text::is_valid_utf8(e));
  // Short names keep 80 characters.
  std::string ascii(100, 'x');
  // At one byte each, 80 characters stay under 120 bytes, so the character limit decides.
  EXPECT_EQ(room_file_name(ascii), std::string(80, 'x'));
}

// The whole message must stand at the start: text after it is accepted, but its first 130 of 131
// bytes are not enough. The size check keeps that 130 one byte short if the wording changes.
TEST(ExportText, NoDataErrorIsRecognisedByItsStart) {
  EXPECT_TRUE(is_no_data_error(kNoDataMessage));
  EXPECT_TRUE(is_no_data_error(std::string(kNoDataMessage) + "（更多）"));
  EXPECT_FALSE(is_no_data_error(kNoDataMessage.substr(0, 130)));
  EXPECT_FALSE(is_no_data_error(""));
  EXPECT_EQ(kNoDataMessage.size(), 131u);
}

// No events gives no_events, with the notice appended to an older summary unless it is there
// already. With events, paused, login_expired and delivery_retry pass through, the connection
// states become degraded, and the remaining rows become completed with the summary dropped, unless
// it holds the gap notice.
TEST(SessionEnd, ByStatusSummaryAndEventCount) {
  // Text before the notice shows that it is looked for anywhere in the summary, not just at its
  // start.
  const std::string gap_summary = "早些时候：" + std::string(model::kCaptureGapNotice);
  struct Case {
    std::string status, summary;
    std::uint64_t events;
    std::string want_status, want_summary;
  };
  const Case cases[] = {
      {"healthy", "", 0, "no_events", std::string(kNoDataMessage)},
      {"healthy", "旧说明", 0, "no_events", "旧说明；本场未确认到商品讲解数据，未生成空文档"},
      // Applied twice (end of recording, then the export) it stays the same.
      {"no_events", std::string(kNoDataMessage), 0, "no_events", std::string(kNoDataMessage)},
      {"no_events", "旧说明；本场未确认到商品讲解数据，未生成空文档", 0, "no_events",
       "旧说明；本场未确认到商品讲解数据，未生成空文档"},
      {"paused", "x", 3, "paused", "x"},
      {"login_expired", "", 3, "login_expired", ""},
      {"delivery_retry", "y", 1, "delivery_retry", "y"},
      {"reconnecting", "", 2, "degraded", "结束时商品监听尚未恢复，已保存记录可能不完整"},
      {"network_fluctuation", "z", 2, "degraded", "z"},
      {"connecting", "", 2, "degraded", "结束时商品监听尚未恢复，已保存记录可能不完整"},
      {"healthy", "", 2, "completed", ""},
      {"healthy", "杂项", 2, "completed", ""},
      {"healthy", gap_summary, 2, "degraded", gap_summary},
      {"export_failed", std::string(model::kCaptureGapNotice), 2, "degraded",
       std::string(model::kCaptureGapNotice)},
      {"whatever", "", 1, "completed", ""},
  };
  for (const auto& c : cases) {
    store::ProductSession s;
    s.status = c.status;
    s.error_summary = c.summary;
    const auto end = session_end_status(s, c.events);
    EXPECT_EQ(end.status, c.want_status) << c.status << " " << c.summary;
    EXPECT_EQ(end.summary, c.want_summary) << c.status << " " << c.summary;
  }
}

// A gap without an end of its own is closed at the session end when one is given: 06:00 UTC shows
// as 14:00. Without a session end it is listed as not yet recovered.
TEST_F(ShanghaiTime, GapListAndNotes) {
  EXPECT_EQ(capture_notes({}, std::nullopt).notes, kPlainNotes);
  EXPECT_EQ(capture_notes({}, std::nullopt).gap_list, "");
  const std::vector<store::ProductCaptureGap> gaps = {
      {"2024-05-01T04:00:00Z", "2024-05-01T04:01:00Z", "网络中断"},
      {"2024-05-01T05:00:00Z", std::nullopt, "页面异常"},
  };
  auto ended = capture_notes(gaps, "2024-05-01T06:00:00Z");
  EXPECT_EQ(ended.notes, std::string(model::kCaptureGapNotice) + std::string(kPlainNotes));
  EXPECT_EQ(ended.gap_list,
            "2024-05-01 12:00:00 ～ 2024-05-01 12:01:00：网络中断；"
            "2024-05-01 13:00:00 ～ 2024-05-01 14:00:00：页面异常");
  EXPECT_EQ(capture_notes(gaps, std::nullopt).gap_list,
            "2024-05-01 12:00:00 ～ 2024-05-01 12:01:00：网络中断；"
            "2024-05-01 13:00:00 ～ 尚未恢复（截至本次导出）：页面异常");
  // A long list is cut at 12,000 characters with the notice appended.
  std::vector<store::ProductCaptureGap> many(1000, gaps.front());
  // One entry with its separator is 47 characters, so 1,000 of them come to about 47,000, well
  // over the limit.
  const auto cut = capture_notes(many, std::nullopt).gap_list;
  const std::string_view tail = "……区间较多，仅展示部分；本场记录可能不完整";
  ASSERT_TRUE(std::string_view(cut).ends_with(tail));
  // The notice is added after the cut and does not count towards the 12,000.
  EXPECT_EQ(base::text::char_count(cut), 12'000 + base::text::char_count(tail));
}

// Each event's cells as the writers get them: the stored texts through the
// cell rule, the part's file name, the number counted from 1.
TEST_F(ShanghaiTime, RowCellsOfStoredEvents) {
  // Maps part ids to file paths; a row shows only the last path component, and that too goes
  // through the cell rule, as =b.mp4 does below.
  RowBuilder builder({{"p0", "/录像/主播/a_000.mp4"}, {"p1", "/录像/主播/=b.mp4"}});
  const std::string long_title(40'000, 'x');
  struct Case {
    store::ProductEventFields event;
    // These views own nothing: the cut title below points into long_title, which therefore has to
    // outlive the table.
    std::array<std::string_view, kEventColumns> cells;
  };
  // Part, promotion, product, shop, title, link, catalog index, occurrence,
  // time, offset, method.
  const Case cases[] = {
      {{"p0", "pr1", "=1+1", "s", "保温杯", "https://haohuo.example.com/a?id=1", 3, 2,
        "2024-05-01T04:00:00Z", 3'723'000, "PageCurrentPromotion"},
       {"1", "2024-05-01 12:00:00", "a_000.mp4", "01:02:03", "保温杯", "3", "2",
        "https://haohuo.example.com/a?id=1", "'=1+1", "pr1", "s", "页面连续确认"}},
      // Not a time: shown trimmed, so "  -5" starts a formula.
      {{"p1", "@x", "", "", "  +t", "javascript:alert(1)", std::nullopt, 1, "  -5", std::nullopt,
        "WebSocket"},
       {"2", "'-5", "'=b.mp4", "", "'  +t", "", "1", "", "", "'@x", "", "消息与页面确认"}},
      // A part of no file of this recording, and a title cut to the cell limit.
      {{"gone", "", "", "", long_title, "", std::nullopt, 0, "2024-01-01T00:00:00Z", std::nullopt,
        ""},
       {"3", "2024-01-01 08:00:00", "", "", std::string_view(long_title).substr(0, kCellChars), "",
        "0", "", "", "", "", "消息与页面确认"}},
  };
  for (const auto& c : cases) builder.add(c.event);
  // Stops the test on a wrong count, since the loop below uses the row number as an index into
  // cases.
  ASSERT_EQ(builder.size(), std::size(cases));
  // The stored text comes back untrimmed. It is neither the event added first nor a real time, but
  // it sorts lowest as text, because a blank comes before the digit 2.
  EXPECT_EQ(builder.first_event_utc(), std::optional<std::string_view>("  -5"));
  const auto rows = builder.take_rows();
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t i = 0; i < kEventColumns; ++i) {
      EXPECT_EQ(rows[r][i], cases[r].cells[i]) << r << "," << i;
      // Each cell is also a C string for the workbook writer.
      EXPECT_EQ(rows[r][i].data()[rows[r][i].size()], '\0');
    }
}

}  // namespace
}  // namespace plumacast::product::exports
