// The export of a recording's product events on a real store: the files
// read back by openpyxl and Python's csv reader, the session row, the names
// that never replace a file, and the failures.

#include "plumacast/product/exports/product_export.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../core/command_fixture.hpp"
#include "plumacast/product/exports/export_commands.hpp"
#include "plumacast/product/exports/export_rows.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recording_parts.hpp"

namespace plumacast::product::exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Returns the raw bytes, so line ends can be checked exactly. A file that cannot be opened gives
// an empty string; callers therefore check that the export succeeded before they compare contents.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file of a folder, by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting lets tests compare whole lists and rely on positions,
  // such as .csv coming before .xlsx.
  std::sort(out.begin(), out.end());
  return out;
}

// Starts each test with room r1, recording rec1, its two parts and the open, healthy session ps1,
// but no events. Tests add the events they need and call end_session when the outcome depends on a
// finished session. Exports are expected in folder_, where the parts' paths point.
class ExportTest : public core_test::CommandTest {
 protected:
  void SetUp() override {
    // Exported times are local, so the zone must be fixed: at UTC+8, 04:00Z prints as 12:00. tzset
    // makes the C library take up the new value.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    core_test::CommandTest::SetUp();
    add_room("r1");
    folder_ = record_dir_ / "主播 r1";
    fs::create_directories(folder_);
    add_recording("rec1", "r1", (folder_ / "a.mp4").string());
    // The blanks, slash and colon in the room name exercise the file name cleaning: base() expects
    // the outer blanks gone and A_B_C for the rest.
    sql("UPDATE recordings SET room_name='  A/B:C  ', started_at='2024-05-01T04:00:00Z', "
        "ended_at='2024-05-01T06:00:00Z' WHERE id='rec1';");
    // Parts are rows in the store with no video file behind them, so names_in(folder_) shows just
    // what an export leaves there.
    add_part("p1", 1, folder_ / "a_001.mp4");
    add_part("p2", 2, folder_ / "a_002.mp4");
    add_session("2024-05-01T04:00:05Z");
  }

  void add_part(const std::string& id, std::uint32_t seq, const fs::path& file) {
    model::RecordingPart p;
    p.id = id;
    p.recording_id = "rec1";
    p.sequence = seq;
    p.file_path = file.string();
    p.started_at = "2024-05-01T04:00:00Z";
    p.created_at = p.started_at;
    // The lock is held until the helper returns. A failed ASSERT here leaves only the helper; the
    // calling test goes on.
    auto store = core_->store.lock();
    ASSERT_TRUE(store::upsert_recording_part(*store, p));
  }

  void add_session(const std::string& started_at) {
    store::ProductSession s;
    s.id = "ps1";
    s.recording_id = "rec1";
    s.room_id = "r1";
    s.platform_room_id = "7300";
    s.started_at = started_at;
    s.observer_version = "v5";
    s.status = "healthy";
    auto store = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*store, s));
  }

  // Ends ps1 with the given status and summary. The export treats an ended session differently
  // from an open one: it may turn healthy into degraded or no_events, while an open session keeps
  // its status after a successful or empty export.
  void end_session(std::string_view status = "healthy", std::string_view summary = "") {
    auto store = core_->store.lock();
    ASSERT_TRUE(store::finish_product_session(*store, "ps1", status, summary, "", ""));
  }

  // Builds a valid event whose ids and title are derived from its id, so a cell can be traced to
  // its event: id a gives promo-a, prod-a and shop-a. It has no part, offset or catalog index,
  // which leaves those export cells empty unless a test fills them.
  model::ProductEvent event(const std::string& id, std::uint64_t ns) {
    model::ProductEvent e;
    e.id = id;
    e.monitor_session_id = "ps1";
    e.recording_id = "rec1";
    e.promotion_id = "promo-" + id;
    e.product_id = "prod-" + id;
    e.shop_id = "shop-" + id;
    e.title = "商品 " + id;
    e.detail_url = "https://haohuo.example.com/item?id=" + id;
    e.occurrence_no = 1;
    e.event_utc = "2024-05-01T04:10:00Z";
    e.event_monotonic_ns = ns;
    e.source_method = "PageCurrentPromotion";
    e.observer_version = "v5";
    e.created_at = e.event_utc;
    return e;
  }

  void add_event(const model::ProductEvent& e) {
    auto store = core_->store.lock();
    auto st = store::insert_product_event(*store, e);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Adds events that between them hit the cell rules: risky first characters, long offsets, a link
  // that is dropped and a time that cannot be parsed. Event b happens a minute before a by
  // event_utc but is still exported second, so rows do not follow that time.
  void add_three_events() {
    auto a = event("a", 100);
    a.recording_part_id = "p1";
    // 3,725 seconds are 1 hour, 2 minutes and 5 seconds, expected as 01:02:05.
    a.offset_ms = 3'725'000;
    a.catalog_index = 3;
    // A title that starts like a formula is expected with an apostrophe in front; the title a=b of
    // event c, with the sign in the middle, stays unchanged.
    a.title = "=SUM(A1)";
    a.event_utc = "2024-05-01T04:10:00Z";
    add_event(a);
    auto b = event("b", 200);
    b.recording_part_id = "p2";
    // 360,000 seconds are exactly 100 hours, expected as 100:00:00: hours neither wrap at 24 nor
    // stop at two digits.
    b.offset_ms = 360'000'000;
    // The minus comes after two blanks and must still bring the apostrophe, with the blanks kept.
    // The quotes, comma and line break test the CSV quoting.
    b.title = "  -5 \"双引号\" 和, 逗号\n换行";
    // This link is expected as an empty cell, unlike the https links of the other two events.
    b.detail_url = "ftp://example.com/x";
    b.source_method = "MessageAndPage";
    b.event_utc = "2024-05-01T04:09:00Z";
    add_event(b);
    auto c = event("c", 300);
    c.occurrence_no = 2;
    c.title = "a=b";
    // Text that is no time is exported as it stands and is passed over when the earliest event
    // time is chosen.
    c.event_utc = "not a time";
    add_event(c);
  }

  // `n` events straight into the database, one per second from 04:10, on
  // no file, e0001 first.
  void add_many_events(int n) {
    // The recursive query counts i from 1 to n and uses it for the id, occurrence number,
    // monotonic time and seconds after 04:10:00, so e0001 falls on 04:10:01. Padding to four
    // digits keeps text order equal to number order up to 9999.
    sql("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" +
        std::to_string(n) +
        ") INSERT INTO product_events(id,monitor_session_id,recording_id,promotion_id,"
        "occurrence_no,event_utc,event_monotonic_ns,observer_version,created_at) "
        "SELECT printf('e%04d',i),'ps1','rec1','promo',i,"
        "strftime('%Y-%m-%dT%H:%M:%SZ','2024-05-01 04:10:00','+'||i||' seconds'),i,'v5','' "
        "FROM k;");
  }

  // Runs the Python script on the files and parses what it prints. A non-zero exit is reported
  // with that output first; json::parse then throws if the output is not JSON.
  json read_back(const fs::path& xlsx, const fs::path& csv = {}) {
    // The Debian interpreter, which has the python3-openpyxl package.
    std::vector<std::string> args = {
        "/usr/bin/python3", (store_test::source_dir() / "tests/product/read_export.py").string(),
        xlsx.string()};
    if (!csv.empty()) args.push_back(csv.string());
    auto r = store_test::run_program(args, "");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return json::parse(r.output);
  }

  std::string session_row() {
    // Joins the columns as status|summary|excel|csv, and the result ends with a line break. In
    // SQLite, || gives NULL when either side is NULL, so this needs non-null columns. There is no
    // WHERE because the tests have a single session.
    return sql(
        "SELECT status || '|' || error_summary || '|' || export_excel_path || '|' || "
        "export_csv_path FROM product_monitor_sessions;");
  }

  // The expected file name without number or extension: the cleaned room name, the recording's
  // start in local time and a fixed ending.
  std::string base() const { return "A_B_C_2024-05-01_12-00-00_商品讲解记录"; }

  fs::path folder_;
};

TEST_F(ExportTest, WorkbookAndCsvHoldEveryCellAndTheSessionEnds) {
  add_three_events();
  {
    // The inner block releases the store's lock before end_session takes it again.
    auto store = core_->store.lock();
    ASSERT_TRUE(store::open_capture_gap(*store, "ps1", "2024-05-01T05:00:00Z", "网络中断"));
  }
  end_session();
  auto r = export_recording(core_->store, "rec1", true, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->recording_id, "rec1");
  EXPECT_EQ(r->event_count, 3u);
  EXPECT_EQ(r->excel_path, (folder_ / (base() + ".xlsx")).string());
  EXPECT_EQ(r->csv_path, (folder_ / (base() + ".csv")).string());
  // The gap makes the healthy session end degraded; the paths are stored.
  const std::string notice(model::kCaptureGapNotice);
  EXPECT_EQ(sql("SELECT status, export_excel_path, export_csv_path FROM "
                "product_monitor_sessions;"),
            "degraded|" + r->excel_path + "|" + r->csv_path + "\n");

  const json got = read_back(r->excel_path, r->csv_path);
  ASSERT_EQ(got["sheets"].size(), 2u);
  const json& events = got["sheets"][0];
  EXPECT_EQ(events["name"], "商品讲解记录");
  EXPECT_EQ(events["freeze"], "A2");
  // Seventeen columns reach from A to Q, and the header plus three events make four rows.
  EXPECT_EQ(events["filter"], "A1:Q4");
  // openpyxl reports s for text cells. With no other type present, numbers are stored as text too,
  // and no title has become a formula.
  EXPECT_EQ(events["types"], json::array({"s"}));
  const double widths[] = {12, 25, 48, 20, 42, 18, 20, 48, 24, 24, 20, 20, 60, 60, 25, 25, 25};
  for (int c = 0; c < 17; ++c) {
    const std::string letter(1, static_cast<char>('A' + c));
    ASSERT_TRUE(events["widths"].contains(letter)) << letter;
    // The writer stores a character width with the cell padding added.
    EXPECT_NEAR(events["widths"][letter].get<double>(), widths[c], 0.72) << letter;
  }
  const json& header = events["styles"][0][0];
  EXPECT_TRUE(header["bold"].get<bool>());
  // Colours come back as ARGB: the leading FF is the alpha part, followed by the RGB value.
  EXPECT_EQ(header["font"], "FFFFFFFF");
  EXPECT_EQ(header["fill"], "FF1565C0");
  EXPECT_EQ(header["pattern"], "solid");
  EXPECT_EQ(header["border"], json::array({"thin", "thin", "thin", "thin"}));
  EXPECT_EQ(header["align"], "center");
  EXPECT_FALSE(events["styles"][1][0]["bold"].get<bool>());
  EXPECT_EQ(events["styles"][1][0]["pattern"], nullptr);

  // The test opens this gap at 05:00Z and does not close it. Its printed end, 14:00, is the
  // recording's ended_at of 06:00Z in local time.
  const std::string gaps = "2024-05-01 13:00:00 ～ 2024-05-01 14:00:00：网络中断";
  const std::string notes = notice + std::string(kPlainNotes);
  // The first column numbers the rows in export order. The last one repeats the earliest readable
  // event time, 12:09:00 from event b, in all three rows, including the one before it.
  const std::vector<std::vector<std::string>> want = {
      {"讲解轮次", "记录时间", "对应视频文件", "录制文件讲解时间", "商品名称", "直播间商品序号",
       "本商品第几次讲解", "商品链接", "商品ID", "推广ID", "店铺ID", "确认方式", "采集提示",
       "采集不确定区间", "录像开始时间", "商品监控启动时间", "首条商品记录时间"},
      {"1", "2024-05-01 12:10:00", "a_001.mp4", "01:02:05", "'=SUM(A1)", "3", "1",
       "https://haohuo.example.com/item?id=a", "prod-a", "promo-a", "shop-a", "页面连续确认", notes,
       gaps, "2024-05-01 12:00:00", "2024-05-01 12:00:05", "2024-05-01 12:09:00"},
      {"2", "2024-05-01 12:09:00", "a_002.mp4", "100:00:00", "'  -5 \"双引号\" 和, 逗号\n换行", "",
       "1", "", "prod-b", "promo-b", "shop-b", "消息与页面确认", notes, gaps, "2024-05-01 12:00:00",
       "2024-05-01 12:00:05", "2024-05-01 12:09:00"},
      {"3", "not a time", "", "", "a=b", "", "2", "https://haohuo.example.com/item?id=c", "prod-c",
       "promo-c", "shop-c", "页面连续确认", notes, gaps, "2024-05-01 12:00:00",
       "2024-05-01 12:00:05", "2024-05-01 12:09:00"},
  };
  EXPECT_EQ(events["rows"].get<std::vector<std::vector<std::string>>>(), want);
  // The CSV file holds the same rows, with its BOM and CR LF line ends.
  EXPECT_TRUE(got["csv_bom"].get<bool>());
  EXPECT_TRUE(got["csv_crlf"].get<bool>());
  EXPECT_EQ(got["csv"].get<std::vector<std::vector<std::string>>>(), want);
  // A second outside reader of the workbook sees the CSV's rows too.
  EXPECT_EQ(got["ssconvert"].get<std::vector<std::vector<std::string>>>(), want);
  // Looks at the raw bytes, since a CSV reader would hide the quoting: the field is quoted, its
  // inner quotes are doubled, and the apostrophe stands inside the quotes.
  EXPECT_NE(file_bytes(r->csv_path).find(R"("'  -5 ""双引号"" 和, 逗号)"), std::string::npos);

  const json& info = got["sheets"][1];
  EXPECT_EQ(info["name"], "采集说明");
  const std::vector<std::vector<std::string>> want_info = {
      {"录像开始时间", "2024-05-01 12:00:00"},
      {"商品监控启动时间", "2024-05-01 12:00:05"},
      {"首条商品记录时间", "2024-05-01 12:09:00"},
      {"采集提示", notes},
      {"采集不确定区间", gaps},
      {"时间说明", std::string(kTimeNote)},
  };
  EXPECT_EQ(info["rows"].get<std::vector<std::vector<std::string>>>(), want_info);
  EXPECT_NEAR(info["widths"]["A"].get<double>(), 24, 0.72);
  EXPECT_NEAR(info["widths"]["B"].get<double>(), 100, 0.72);
  // The three short time rows are 32 high; the three rows with longer, wrapped text get 80.
  EXPECT_EQ(info["heights"],
            json({{"1", 32.0}, {"2", 32.0}, {"3", 32.0}, {"4", 80.0}, {"5", 80.0}, {"6", 80.0}}));
  EXPECT_TRUE(info["styles"][0][0]["bold"].get<bool>());
  EXPECT_EQ(info["styles"][0][0]["fill"], "FF1565C0");
  EXPECT_TRUE(info["styles"][0][1]["wrap"].get<bool>());
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{base() + ".csv", base() + ".xlsx"}));
}

// The rows reach the writers while later events are still being read, yet
// every row, counted in order, carries the earliest time, even when the
// earliest event is read last.
TEST_F(ExportTest, ManyEventsKeepTheirOrderAndTheEarliestTime) {
  add_many_events(1000);
  // Moves the last event, otherwise at 04:26:40Z, ahead of the other 999. A start time taken from
  // the rows read so far would be wrong in the early rows.
  sql("UPDATE product_events SET event_utc='2024-05-01T04:00:30Z' WHERE id='e1000';");
  auto r = export_recording(core_->store, "rec1", true, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->event_count, 1000u);
  const json rows = read_back(r->excel_path)["sheets"][0]["rows"];
  ASSERT_EQ(rows.size(), 1001u);
  // Row 0 is the header, so the row index equals the printed number. Column 16 is the last one,
  // the earliest event time.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0], std::to_string(i));
    ASSERT_EQ(rows[i][16], "2024-05-01 12:00:30") << i;
  }
  // Event 999 lies 999 seconds, or 16 minutes 39 seconds, after 04:10:00Z.
  EXPECT_EQ(rows[999][1], "2024-05-01 12:26:39");
  const std::string csv = file_bytes(r->csv_path);
  // One line break for the header and one for each of 1000 rows; these events have no title that
  // could add more.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1001);
  EXPECT_TRUE(csv.ends_with("\"2024-05-01 12:00:30\"\r\n"));
}

// A row that cannot be read far into the walk, after many rows were
// written, fails the export with the store's error and leaves no file, for
// either format.
TEST_F(ExportTest, AnUnreadableEventLateInTheWalkLeavesNoFile) {
  add_many_events(1000);
  // The cast keeps the two bytes unchanged, and they are not valid UTF-8. At event 900 of 1000,
  // the failure comes long after the first rows were handed over.
  sql("UPDATE product_events SET title=CAST(X'C0FF' AS TEXT) WHERE id='e0900';");
  // Asks for one format at a time, so the workbook and the CSV writer each have to remove their
  // own unfinished file.
  for (const auto& [excel, csv] : {std::pair{true, false}, std::pair{false, true}}) {
    auto r = export_recording(core_->store, "rec1", excel, csv);
    ASSERT_FALSE(r) << excel;
    EXPECT_NE(r.error().message.find("invalid utf-8"), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(names_in(folder_).empty());
  // export_recording returns this error and leaves the session row alone. The export_failed status
  // in the tests below appears when the export runs through reexport_product_events_command.
  EXPECT_EQ(session_row(), "healthy|||\n");
}

TEST_F(ExportTest, LaterExportsTakeTheNextNumbersAndLeaveEarlierFiles) {
  add_three_events();
  auto first = export_recording(core_->store, "rec1", true, true);
  ASSERT_TRUE(first) << first.error().message;
  const std::string xlsx1 = file_bytes(first->excel_path), csv1 = file_bytes(first->csv_path);
  // Both files of one export carry the same number: the second pair ends in _2, and the
  // workbook-only export after it takes _3.
  auto second = export_recording(core_->store, "rec1", true, true);
  ASSERT_TRUE(second) << second.error().message;
  auto third = export_recording(core_->store, "rec1", true, false);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(second->excel_path, (folder_ / (base() + "_2.xlsx")).string());
  EXPECT_EQ(second->csv_path, (folder_ / (base() + "_2.csv")).string());
  EXPECT_EQ(third->excel_path, (folder_ / (base() + "_3.xlsx")).string());
  EXPECT_EQ(third->csv_path, "");
  EXPECT_EQ(file_bytes(first->excel_path), xlsx1);
  EXPECT_EQ(file_bytes(first->csv_path), csv1);
  // The session is still open: its status stays, the newest paths are kept.
  EXPECT_EQ(session_row(), "healthy||" + third->excel_path + "|\n");
}

TEST_F(ExportTest, TwoExportsAtOnceGiveTwoIntactFiles) {
  add_three_events();
  // The results need some value before the threads assign them. Each thread writes its own
  // variable, and both are joined before either is read.
  base::Result<model::ProductExportResult> a = base::fail(""), b = base::fail("");
  std::thread ta([&] { a = export_recording(core_->store, "rec1", true, true); });
  std::thread tb([&] { b = export_recording(core_->store, "rec1", true, true); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(a->excel_path, b->excel_path);
  EXPECT_NE(a->csv_path, b->csv_path);
  // Nothing in the CSV depends on the file's name or number, so two exports of the same events
  // must match byte for byte.
  EXPECT_EQ(file_bytes(a->csv_path), file_bytes(b->csv_path));
  EXPECT_EQ(read_back(a->excel_path)["sheets"][0]["rows"].size(), 4u);
  EXPECT_EQ(read_back(b->excel_path)["sheets"][0]["rows"].size(), 4u);
  for (const auto& n : names_in(folder_)) EXPECT_FALSE(n.ends_with(".writing")) << n;
  // Two complete pairs: neither export replaced a file of the other.
  EXPECT_EQ(names_in(folder_).size(), 4u);
}

TEST_F(ExportTest, LongRoomNamesStillMakeValidFileNames) {
  std::string room;
  // Eighty characters of three bytes and two emoji of four make 248 bytes, which leaves no room
  // for the date and ending within a 255-byte file name.
  for (int i = 0; i < 80; ++i) room += "直";
  room += "😀😀";
  // Sixty nines are no valid time, so the start goes into the name as plain text and has to be
  // shortened as well.
  sql("UPDATE recordings SET room_name='" + room + "', started_at='" + std::string(60, '9') +
      "' WHERE id='rec1';");
  add_three_events();
  for (int i = 0; i < 2; ++i) {
    auto r = export_recording(core_->store, "rec1", true, true);
    ASSERT_TRUE(r) << r.error().message;
    // Keeps the finished name at least 18 bytes below the 255-byte limit. The longest one here,
    // with _2.xlsx, takes 120 + 1 + 40 + 1 + 18 + 7 = 187 bytes.
    EXPECT_LT(fs::path(r->excel_path).filename().string().size(), 255u - 17u);
  }
  const auto names = names_in(folder_);
  ASSERT_EQ(names.size(), 4u);
  // 120 bytes are 40 whole characters of three bytes, so the cut does not split one; the start
  // text is cut to 40 as well.
  const std::string expect_base =
      room.substr(0, 120) + "_" + std::string(40, '9') + "_商品讲解记录";
  // A dot sorts before an underscore, so the unnumbered CSV comes first, ahead of the _2 files.
  EXPECT_EQ(names[0], expect_base + ".csv");
}

TEST_F(ExportTest, WithoutEventsNothingIsWritten) {
  auto open = export_recording(core_->store, "rec1", true, true);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, kNoDataMessage);
  // An open session may still receive events, so an empty export must not mark it.
  EXPECT_EQ(session_row(), "healthy|||\n");
  end_session("healthy", "旧说明");
  auto ended = export_recording(core_->store, "rec1", true, true);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is_no_data_error(ended.error().message));
  // Once the session has ended, the empty export sets no_events and appends its note to the
  // earlier summary, with a full-width semicolon between them.
  EXPECT_EQ(session_row(), "no_events|旧说明；本场未确认到商品讲解数据，未生成空文档||\n");
  EXPECT_TRUE(names_in(folder_).empty());
}

// Checks refusals that come before the events are looked at: rec1 has none here, yet the first
// message is about the missing format. rec2 exists but has no session, since ps1 belongs to rec1.
TEST_F(ExportTest, FailuresBeforeAnyFile) {
  auto none = export_recording(core_->store, "rec1", false, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "请至少选择 Excel 或 CSV 一种导出格式");
  auto missing = export_recording(core_->store, "nope", true, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "找不到对应的录像记录");
  add_recording("rec2", "r1", (folder_ / "b.mp4").string());
  auto no_session = export_recording(core_->store, "rec2", true, false);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().message, "这场录像没有商品讲解记录会话");
  EXPECT_TRUE(names_in(folder_).empty());
}

TEST_F(ExportTest, AFolderThatCannotBeMadeFailsTheReexport) {
  add_three_events();
  // The parts' folder lies below a regular file.
  std::ofstream(record_dir_ / "plain") << "x";
  // SQLite appends the id, giving plain/sub/p1 and plain/sub/p2. The export must create plain/sub,
  // which fails because plain is a file and not a folder.
  sql("UPDATE recording_parts SET file_path='" + (record_dir_ / "plain/sub/").string() +
      "' || id;");
  const std::string want = "无法创建导出目录：" + (record_dir_ / "plain/sub").string();
  auto r = reexport_product_events_command(core(), "rec1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, want);
  // The command stores the same text it returns, behind a prefix saying that the events themselves
  // are kept, and leaves both paths empty.
  EXPECT_EQ(session_row(), "export_failed|商品记录已保存，但导出失败：" + want + "||\n");
}

// Root writes into read-only folders; this thread gives up that override
// (capabilities are per thread, and the export runs on it).
bool drop_file_overrides() {
  // Version 3 spreads the capability bits over two 32-bit blocks, hence the array of two. A pid of
  // 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // cap / 32 picks the block and cap % 32 the bit: CAP_DAC_OVERRIDE is 1, so bit 1 of block 0 is
  // cleared. Only the effective set changes; the permitted set stays as it was.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Tries a real create, which shows whether the folder's mode binds this thread. O_EXCL demands a
// new file, and a probe that was created is removed again.
bool can_create_in(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

TEST_F(ExportTest, AReadOnlyFolderGetsNoPartialFile) {
  add_three_events();
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(drop_file_overrides());
  // Confirms the setup: if the thread could still write here, the export would succeed and the
  // test would prove nothing.
  ASSERT_FALSE(can_create_in(folder_));
  auto r = reexport_product_events_command(core(), "rec1");
  // Write access comes back before the checks, so a failed check cannot leave the folder read-only
  // for the cleanup.
  fs::permissions(folder_, fs::perms::owner_all);
  ASSERT_FALSE(r);
  // The message names the final file, not a temporary one, and ends with the system's text for
  // EACCES. It speaks of Excel because the default settings ask for the workbook alone.
  const std::string want =
      "Excel 写入失败：" + (folder_ / (base() + ".xlsx")).string() + "：" + std::strerror(EACCES);
  EXPECT_EQ(r.error().message, want);
  EXPECT_EQ(session_row(), "export_failed|商品记录已保存，但导出失败：" + want + "||\n");
  EXPECT_TRUE(names_in(folder_).empty());
}

// The recording's folder on a real volume with no room left: the workbook
// writer's own error and the system's reason reach the message and the
// session row, and no partial file stays.
TEST_F(ExportTest, AFullVolumeNamesTheWritersErrorAndTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // Gives the thread its own mount namespace, so the small volume does not show up for the rest of
  // the system.
  if (::unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  // A new namespace can still share mount events with the old one; marking the whole tree private
  // stops the tmpfs from spreading there.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  add_three_events();
  // Mounts over the recording's folder, so the export keeps its usual path but has only 64 KiB to
  // write to.
  ASSERT_EQ(::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
      << std::strerror(errno);
  {
    // Fill the volume; the filler's last write is refused for want of space.
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // The loop ends at the first write that stores nothing. errno is read straight after it,
    // before another call can change it.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  for (bool excel : {true, false}) {
    SCOPED_TRACE(excel ? "xlsx" : "csv");
    {
      // The command takes its formats from the stored settings, so each round saves them with one
      // format on. The block drops the store's lock before the command runs.
      auto lock = core_->store.lock();
      auto settings = store::load_settings(*lock);
      ASSERT_TRUE(settings);
      settings->product_export_excel = excel;
      settings->product_export_csv = !excel;
      ASSERT_TRUE(store::write_settings(*lock, *settings));
    }
    auto r = reexport_product_events_command(core(), "rec1");
    ASSERT_FALSE(r);
    const std::string start = std::string(excel ? "Excel" : "CSV") + " 写入失败：" +
                              (folder_ / (base() + (excel ? ".xlsx" : ".csv"))).string() + "：";
    // Only the start of the message and the system's reason are compared; the text between them
    // comes from the writer and may differ by format.
    EXPECT_TRUE(r.error().message.starts_with(start)) << r.error().message;
    EXPECT_NE(r.error().message.find(std::strerror(ENOSPC)), std::string::npos)
        << r.error().message;
    EXPECT_NE(session_row().find(r.error().message), std::string::npos) << session_row();
    // The filler alone may remain: a partial export would show up here under its final or its
    // temporary name.
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"filler"});
  }
  // MNT_DETACH takes the volume out of the tree at once, even if something still uses it, and
  // uncovers the original folder.
  EXPECT_EQ(::umount2(folder_.c_str(), MNT_DETACH), 0);
}

TEST_F(ExportTest, CommandsAnswerJson) {
  add_three_events();
  auto listed = get_product_events_command(core(), "rec1");
  ASSERT_TRUE(listed) << listed.error().message;
  const json events = json::parse(*listed);
  ASSERT_EQ(events.size(), 3u);
  // The listing returns the title as stored; the apostrophe seen in the workbook and CSV is added
  // on export.
  EXPECT_EQ(events[0]["title"], "=SUM(A1)");
  // An unknown recording gives an empty list here, whereas export_recording fails for one.
  EXPECT_EQ(get_product_events_command(core(), "nope"), base::Result<std::string>("[]"));

  auto r = reexport_product_events_command(core(), "rec1");
  ASSERT_TRUE(r) << r.error().message;
  // Settings default to the workbook only.
  EXPECT_EQ(json::parse(*r), json({{"recording_id", "rec1"},
                                         {"event_count", 3},
                                         {"excel_path", (folder_ / (base() + ".xlsx")).string()},
                                         {"csv_path", ""}}));
  // The no-data answer leaves the session as it is.
  sql("DELETE FROM product_events;");
  auto empty = reexport_product_events_command(core(), "rec1");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kNoDataMessage);
  // Unlike a failed write, the empty export does not set export_failed: the open session keeps its
  // status and the path of the earlier workbook.
  EXPECT_EQ(session_row(), "healthy||" + (folder_ / (base() + ".xlsx")).string() + "|\n");
}

}  // namespace
}  // namespace plumacast::product::exports
