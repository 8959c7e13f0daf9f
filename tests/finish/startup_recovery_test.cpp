// The start-up recovery over a real database whose rows a crash left in
// every active status, with real ffmpeg on fixture files.

#include "plumacast/finish/startup_recovery.hpp"
#include "../support/folder_app.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "finish_fixture.hpp"
#include "media.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/product_delivery.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using test_media::media;

using HeadlessApp = test_support::NoFolderApp;

// A name with one of the finishing's temporary markers.
bool recorder_temp(const std::string& name) {
  return name.find("泰萨录屏") != std::string::npos;
}

// One line of the sqlite3 tool's output, without its line end.
std::string line(std::string out) {
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const std::vector<std::string> kActive = {"录制中", "续录中", "自动恢复中", "收尾中",
                                          "校验中", "修复中", "兼容处理中"};

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { open("/usr/bin/ffmpeg"); }

  void open(const std::string& ffmpeg) {
    core_.reset();
    db_ = dir_.path() / "plumacast.db";
    auto opened = store::migrate_database(db_, dir_.path().string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<HeadlessApp>(), std::move(*opened));
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    settings->ffmpeg_path = ffmpeg;
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }

  std::string copy(const std::string& name) {
    fs::path to = dir_.path() / name;
    if (!fs::exists(to)) fs::copy_file(test_media::media(name), to);
    return to.string();
  }

  void add(const std::string& id, const std::string& status, const std::string& file,
           std::vector<std::string> parts = {}) {
    model::Recording r;
    r.id = id;
    r.room_id = "room-" + id;
    r.room_name = "主播";
    r.platform = "bilibili";
    r.file_path = file;
    r.started_at = "2026-01-01 00:00:00";
    r.status = status;
    r.parts = std::move(parts);
    auto lock = core_->store.lock();
    ASSERT_TRUE(store::insert_recording(*lock, r));
  }

  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }

  // A Douyin recording left open with its product session, and `events`
  // products presented before the crash.
  void add_tracked(const std::string& id, int events) {
    add(id, "录制中", copy("av.ts"));
    sql("UPDATE recordings SET platform='douyin' WHERE id='" + id + "';");
    store::ProductSession session;
    session.id = "ps-" + id;
    session.recording_id = id;
    session.room_id = "room-" + id;
    session.platform_room_id = "7300";
    session.started_at = "2026-01-01T00:00:05Z";
    session.observer_version = "v5";
    session.status = "healthy";
    auto lock = core_->store.lock();
    ASSERT_TRUE(store::insert_product_session(*lock, session));
    for (int i = 0; i < events; ++i) {
      const std::string n = std::to_string(i);
      model::ProductEvent e;
      e.id = id + "-e" + n;
      e.monitor_session_id = session.id;
      e.recording_id = id;
      e.promotion_id = "promo-" + n;
      e.product_id = "prod-" + n;
      e.shop_id = "shop-" + n;
      e.title = "商品 " + n;
      e.occurrence_no = 1;
      e.event_utc = "2026-01-01T00:00:1" + n + "Z";
      e.event_monotonic_ns = 100 + i;
      e.source_method = "PageCurrentPromotion";
      e.observer_version = "v5";
      e.created_at = e.event_utc;
      auto st = store::insert_product_event(*lock, e);
      ASSERT_TRUE(st) << st.error().message;
    }
  }

  void export_formats(bool excel, bool csv) {
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    settings->product_export_excel = excel;
    settings->product_export_csv = csv;
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }

  // The export files in the test's folder, the video's folder.
  std::vector<std::string> export_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().extension() == ".xlsx" || e.path().extension() == ".csv")
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  store_test::TempDir dir_;
  fs::path db_;
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(RecoveryTest, EveryActiveRowIsClosedOnceWithItsEvents) {
  const std::vector<std::string> files = {copy("av.ts"),
                                          copy("frag_killed.mp4"),
                                          copy("damaged.ts"),
                                          copy("av.flv"),
                                          (dir_.path() / "gone.ts").string(),
                                          copy("av.mkv"),
                                          copy("av_noaudio.mp4")};
  for (std::size_t i = 0; i < kActive.size(); ++i)
    add("r" + std::to_string(i), kActive[i], files[i],
        i % 2 ? std::vector{files[i]} : std::vector<std::string>{});
  // r4's file was there and is gone: its row knows it held media.
  sql("UPDATE recordings SET size_bytes=4096 WHERE id='r4';");
  finish::startup_recovery(core_);
  EXPECT_FALSE(core_->startup_recovery_running.load());
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE status IN ('异常恢复','恢复失败') "
                "AND ended_at IS NOT NULL AND ended_at<>''"),
            "7\n");
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='r0'"), "异常恢复\n");
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='r4'"), "恢复失败\n");
  // The killed fragmented MP4 is remuxed into a normal one that decodes.
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='r1'"), "异常恢复\n");
  const std::string repaired = (dir_.path() / "frag_killed_已修复.mp4").string();
  EXPECT_NE(sql("SELECT parts FROM recordings WHERE id='r1'").find(repaired), std::string::npos)
      << sql("SELECT parts FROM recordings WHERE id='r1'");
  EXPECT_EQ(test_media::shell_output("ffmpeg -nostdin -v error -xerror -i " +
                                     test_media::quoted(repaired) + " -f null - 2>&1"),
            "");
  // A row without parts lists its own file afterwards.
  EXPECT_NE(sql("SELECT parts FROM recordings WHERE id='r0'").find("av.ts"), std::string::npos);
  EXPECT_EQ(sql("SELECT size_bytes FROM recordings WHERE id='r0'"),
            std::to_string(fs::file_size(files[0])) + "\n");
  EXPECT_EQ(sql("SELECT room_id, count(*) FROM event_logs WHERE event='crash_recovery' "
                "GROUP BY room_id HAVING count(*)=1"),
            "room-r0|1\nroom-r1|1\nroom-r2|1\nroom-r3|1\nroom-r4|1\nroom-r5|1\nroom-r6|1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event IN "
                "('recovery_complete','recovery_fail')"),
            "7\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='startup'"), "0\n");

  // A second run in the same process changes nothing.
  const std::string before = sql(".dump");
  finish::startup_recovery(core_);
  EXPECT_EQ(sql(".dump"), before);
}

// A recording cut by the crash is recovered to what its data still holds;
// when that is clearly shorter than its own index declared, the row says
// about how much is missing. A copy that loses a fraction of a second, or a
// fragmented recording whose index declares no length, says nothing more.
TEST_F(RecoveryTest, ARepairedRowSaysTheSecondsItsIndexPromisedMore) {
  const fs::path nearly_whole = dir_.path() / "nearly_whole.mp4";
  fs::copy_file(media("av_faststart.mp4"), nearly_whole);
  fs::resize_file(nearly_whole, fs::file_size(nearly_whole) * 99 / 100);
  const fs::path cut = copy("faststart_cut.mp4");
  const fs::path killed = copy("frag_killed.mp4");
  add("r0", "录制中", cut.string());
  add("r1", "录制中", nearly_whole.string());
  add("r2", "录制中", killed.string());
  // The declared lengths, read before the recovery, as ffprobe gives them.
  const double cut_declared = test_media::duration_of(cut);
  const double whole_declared = test_media::duration_of(nearly_whole);

  finish::startup_recovery(core_);

  const auto row = [&](const char* id) {
    return line(sql(std::string("SELECT status || ' · ' || integrity_status FROM recordings "
                                "WHERE id='") +
                    id + "'"));
  };
  const auto error = [&](const char* id) {
    return line(sql(std::string("SELECT error FROM recordings WHERE id='") + id + "'"));
  };
  // The file the row names now: a copy kept beside, or the recording replaced.
  const auto repaired = [&](const char* id) {
    return fs::path(
        line(sql(std::string("SELECT file_path FROM recordings WHERE id='") + id + "'")));
  };
  for (const char* id : {"r0", "r1", "r2"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(row(id).starts_with("异常恢复 · 修复成功")) << row(id);
  }

  EXPECT_EQ(repaired("r0"), dir_.path() / "faststart_cut_已修复.mp4");
  const double cut_lost = cut_declared - test_media::duration_of(repaired("r0"));
  ASSERT_GE(cut_lost, 2.0) << "the cut fixture is expected to lose seconds";
  const int told = test_finish::told_lost_seconds(error("r0"), cut);
  EXPECT_GE(told, 0) << error("r0");
  EXPECT_NEAR(told, cut_lost, 2.0) << error("r0");

  EXPECT_LT(whole_declared - test_media::duration_of(repaired("r1")), 2.0);
  EXPECT_EQ(error("r1"), "");
  EXPECT_EQ(error("r2"), "");
}

TEST_F(RecoveryTest, NothingToRecoverGivesOneStartupEvent) {
  finish::startup_recovery(core_);
  EXPECT_EQ(sql("SELECT level, event, message FROM event_logs"),
            "info|startup|录制守护已启动，没有未完成任务\n");
  EXPECT_FALSE(core_->startup_recovery_running.load());
}

TEST_F(RecoveryTest, NoUsableFfmpegLeavesTheRowsAndSaysSo) {
  open((dir_.path() / "no-ffmpeg").string());
  add("r0", "录制中", copy("av.ts"));
  const std::string rows = sql("SELECT * FROM recordings");
  finish::startup_recovery(core_);
  EXPECT_EQ(sql("SELECT * FROM recordings"), rows);
  EXPECT_EQ(sql("SELECT event FROM event_logs"), "recovery_unavailable\n");
  EXPECT_NE(sql("SELECT message FROM event_logs").find("启动时未能检测或修复异常退出前的录制："),
            std::string::npos);
  EXPECT_FALSE(core_->startup_recovery_running.load());
}

TEST_F(RecoveryTest, ThisProcesssOwnRecordingsAreLeftAlone) {
  add("mine", "录制中", copy("av.ts"));
  add("finishing", "校验中", copy("av.flv"));
  add("old", "录制中", copy("av.mkv"));
  // The running map is keyed by room, not by recording.
  auto task = std::make_shared<core::ActiveTask>();
  task->recording.recording_id = "mine";
  task->recording.room_id = "room-mine";
  core_->active_recordings.value.emplace("room-mine", task);
  core_->finishing_recordings.value.insert("finishing");
  finish::startup_recovery(core_);
  EXPECT_EQ(sql("SELECT id, status FROM recordings ORDER BY id"),
            "finishing|校验中\nmine|录制中\nold|异常恢复\n");
}

// The first `n` bytes of a fixture, under a name of its own.
std::string head_of(const fs::path& from, std::uint64_t n, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  std::ofstream(to, std::ios::binary).write(bytes.data(), in.gcount());
  return to.string();
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<unsigned char>(b[at + 3]);
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Where the first top-level box of `type` starts.
std::uint64_t box_offset(const fs::path& file, std::string_view type) {
  const std::string b = bytes_of(file);
  for (std::size_t pos = 0; pos + 8 <= b.size(); pos += be32(b, pos))
    if (b.compare(pos + 4, 4, type) == 0 || be32(b, pos) < 8) return pos;
  return b.size();
}

// An FLV's header, its metadata tag, and `extra` bytes of the tag after it.
std::uint64_t flv_after_metadata(const fs::path& file, std::uint64_t extra) {
  const std::string b = bytes_of(file);
  const std::uint32_t first_tag = be32(b, 5) + 4;
  return first_tag + 11 + (be32(b, first_tag) & 0xffffff) + 4 + extra;
}

// A kill before ffmpeg's first packet leaves a row of a recording that never
// was: no file, an empty one, or only a container's header. Recovery removes
// such a row (and the header) with one event, where nothing else of the
// recording says it wrote; a file with a media packet, a part the recorder
// saw written, a known size or tracked products keep the row.
TEST_F(RecoveryTest, ARecordingThatNeverHeldMediaLeavesNoRow) {
  const fs::path d = dir_.path();
  const fs::path frag = media("frag_stopped.mp4");
  const fs::path faststart = media("av_faststart.mp4");
  const fs::path flv = media("av.flv");
  std::ofstream(d / "empty.flv").flush();
  struct Case {
    std::string id;
    std::string file;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"none", (d / "never.mp4").string(), true},
      {"empty", (d / "empty.flv").string(), true},
      {"ftyp", head_of(frag, box_offset(frag, "moov"), d / "ftyp.mp4"), true},
      {"moov", head_of(faststart, box_offset(faststart, "mdat"), d / "moov.mp4"), true},
      {"flvhead", head_of(flv, flv_after_metadata(flv, 0), d / "head.flv"), true},
      {"segments", (d / "seg_%03d.ts").string(), true},
      // The first video tag's header and a few of its bytes: media began.
      {"flvtag", head_of(flv, flv_after_metadata(flv, 40), d / "tag.flv"), false},
      {"mdat", head_of(faststart, box_offset(faststart, "mdat") + 4096, d / "mdat.mp4"), false},
      {"seen", head_of(flv, flv_after_metadata(flv, 0), d / "seen.flv"), false},
      {"sized", (d / "sized.ts").string(), false},
  };
  for (const auto& c : cases) add(c.id, "录制中", c.file, {c.file});
  model::RecordingPart seen;
  seen.id = "part-seen";
  seen.recording_id = "seen";
  seen.sequence = 1;
  seen.file_path = (d / "seen.flv").string();
  seen.process_spawned_at = seen.started_at = seen.created_at = "2026-01-01T00:00:00Z";
  seen.first_write_at = "2026-01-01T00:00:02Z";
  {
    auto lock = core_->store.lock();
    ASSERT_TRUE(store::upsert_recording_part(*lock, seen));
  }
  sql("UPDATE recordings SET size_bytes=4096 WHERE id='sized';");
  add_tracked("tracked", 0);
  const std::string tracked_file = line(sql("SELECT file_path FROM recordings WHERE id='tracked'"));
  fs::resize_file(tracked_file, 0);

  finish::startup_recovery(core_);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE id='" + c.id + "'"),
              c.removed ? "0\n" : "1\n");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE details='" + c.id +
                  "' AND "
                  "event='recovery_empty'"),
              c.removed ? "1\n" : "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE room_id='room-" + c.id +
                  "' AND event='crash_recovery'"),
              c.removed ? "0\n" : "1\n");
    if (c.removed && c.id != "segments") {
      EXPECT_FALSE(fs::exists(c.file));
    }
  }
  // The files with media are kept, whatever their repair made of them.
  EXPECT_TRUE(fs::exists(d / "tag.flv"));
  EXPECT_TRUE(fs::exists(d / "seen.flv"));
  EXPECT_EQ(sql("SELECT count(*) FROM recordings WHERE id='tracked'"), "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM recording_parts WHERE recording_id='seen'"), "1\n");
  EXPECT_EQ(sql("SELECT message FROM event_logs WHERE event='recovery_empty' LIMIT 1"),
            "异常退出前的录制尚未写入录像数据，已移除这条空记录\n");
}

// A recording on a drive that is not mounted yet: its folder is absent, so
// the row waits for a later start, which finishes it once the folder is
// back. A file missing from a folder that is there closes its row.
TEST_F(RecoveryTest, ARecordingWhoseFolderIsAbsentWaitsForTheNextStart) {
  const fs::path unmounted = dir_.path() / "usb" / "泰萨直播录屏";
  add("later", "续录中", (unmounted / "a.ts").string(), {(unmounted / "a.ts").string()});
  add("gone", "录制中", (dir_.path() / "gone.ts").string());
  sql("UPDATE recordings SET size_bytes=4096 WHERE id='gone';");
  const std::string later_row = sql("SELECT * FROM recordings WHERE id='later'");

  finish::startup_recovery(core_);
  EXPECT_EQ(sql("SELECT * FROM recordings WHERE id='later'"), later_row);
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='gone'"), "恢复失败\n");
  EXPECT_EQ(sql("SELECT level, event, room_id FROM event_logs WHERE event LIKE 'recovery_%' "
                "ORDER BY id"),
            "warning|recovery_deferred|room-later\nerror|recovery_fail|room-gone\n");
  EXPECT_EQ(sql("SELECT message FROM event_logs WHERE event='recovery_deferred'"),
            "录像所在文件夹当前不存在（磁盘可能尚未连接），该录制保留到下次启动再检测与修复\n");
  EXPECT_EQ(sql("SELECT details FROM event_logs WHERE event='recovery_deferred'"),
            "later；[本机路径已隐藏]\n");

  // The drive is back at the next start.
  fs::create_directories(unmounted);
  fs::copy_file(test_media::media("av.ts"), unmounted / "a.ts");
  open("/usr/bin/ffmpeg");
  finish::startup_recovery(core_);
  EXPECT_EQ(sql("SELECT status, integrity_status FROM recordings WHERE id='later'"),
            "异常恢复|结构及播放抽检通过\n");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='recovery_deferred'"), "1\n");
}

// A kill during a repair, a compatibility copy or a queued conversion leaves
// its hidden file, as large as the recording. The next start removes this
// program's own such files from the folders it knows and says how much it
// freed; the recording is converted again meanwhile.
TEST_F(RecoveryTest, CrashTemporariesInKnownFoldersAreRemovedAndTheirBytesLogged) {
  {
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    settings->mp4_compatibility = true;
    settings->record_dir = (dir_.path() / "records").string();
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }
  const fs::path records = dir_.path() / "records";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(records);
  fs::create_directories(elsewhere);
  const std::string hevc = copy("hevc.mp4");
  add("c1", "兼容处理中", hevc, {hevc});
  const std::string uuid = "0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // The conversion that a kill -9 cut short: what ffmpeg had written of it.
  const fs::path killed = dir_.path() / (".hevc.泰萨录屏兼容处理中-" + uuid + ".mp4");
  test_media::shell_output("ffmpeg -nostdin -v error -i " + test_media::quoted(hevc) +
                           " -c:v libx264 -c:a aac -f mp4 " + test_media::quoted(killed));
  ASSERT_GT(fs::file_size(killed), 4096u);
  fs::resize_file(killed, fs::file_size(killed) / 2);

  std::uint64_t freed = fs::file_size(killed);
  auto make = [&](const fs::path& p, std::size_t size) {
    std::ofstream(p) << std::string(size, 'x');
    return p;
  };
  auto age = [](const fs::path& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
  };
  age(killed, std::chrono::hours(1));
  struct Name {
    fs::path path;
    bool removed;
  };
  const std::vector<Name> names = {
      {records / (".a.b.泰萨录屏修复中-" + uuid + ".flv"), true},
      {records / (".a_转码.泰萨录屏转码中-" + uuid + ".mp4"), true},
      {records / (".泰萨录屏修复中-" + uuid + ".ts"), false},  // no stem dot
      {records / ("a.泰萨录屏修复中-" + uuid + ".flv"), false},
      {records / (".a.泰萨录屏修复中-" + uuid.substr(0, 35) + "x.flv"), false},
      {records / (".a.泰萨录屏修复中-" + std::string(uuid).replace(14, 1, "1") + ".flv"), false},
      {records / (".a.泰萨录屏兼容处理中-" + uuid + ".ts"), false},
      {records / (".a.泰萨录屏转码中-" + uuid + ".mkv"), false},
      {records / (".a.泰萨录屏修复中-" + uuid), false},
      {records / (".a.mp4"), false},
      {elsewhere / (".a.泰萨录屏修复中-" + uuid + ".flv"), false},  // no folder of ours
  };
  for (const auto& n : names) {
    make(n.path, 1000);
    age(n.path, std::chrono::hours(1));
    if (n.removed) freed += 1000;
  }
  // One being written by a job of this process, a folder and a link that
  // carry such names, and a file in a folder below ours.
  const fs::path writing = make(records / (".c.泰萨录屏修复中-" + uuid + ".ts"), 10);
  age(writing, -std::chrono::seconds(60));
  fs::create_directories(records / (".d.泰萨录屏修复中-" + uuid + ".ts"));
  const fs::path target = make(elsewhere / "target.mp4", 10);
  fs::create_symlink(target, records / (".e.泰萨录屏修复中-" + uuid + ".mp4"));
  fs::create_directories(records / "sub");
  const fs::path below = make(records / "sub" / (".f.泰萨录屏修复中-" + uuid + ".ts"), 10);

  finish::startup_recovery(core_);

  EXPECT_FALSE(fs::exists(killed));
  for (const auto& n : names) EXPECT_EQ(fs::exists(n.path), !n.removed) << n.path;
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(fs::is_directory(records / (".d.泰萨录屏修复中-" + uuid + ".ts")));
  EXPECT_TRUE(fs::is_symlink(records / (".e.泰萨录屏修复中-" + uuid + ".mp4")));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(below));
  EXPECT_EQ(
      sql("SELECT level, message, details FROM event_logs WHERE event='temp_cleanup'"),
      fmt::format("info|已清理异常退出时留下的修复、兼容转换或转码临时文件|删除 3 个，释放 {} "
                  "字节（{:.1f} MiB）\n",
                  freed, static_cast<double>(freed) / (1 << 20)));
  // The recording was converted again, and its own temporary is gone too.
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='c1'"), "异常恢复\n");
  EXPECT_EQ(test_media::shell_output(
                "ffprobe -v error -select_streams v -show_entries stream=codec_name -of csv=p=0 " +
                test_media::quoted(hevc)),
            "h264\n");
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(recorder_temp(e.path().filename().string())) << e.path();
}

// The monitor waits for this call: it comes once the rows are read and
// before any of them is touched, and once on every other road too.
TEST_F(RecoveryTest, TheListingIsSignalledOnceBeforeAnyRowIsTouched) {
  add("r1", "录制中", copy("av.ts"));
  int calls = 0;
  std::string status_at_signal;
  finish::startup_recovery(core_, [&] {
    ++calls;
    status_at_signal = sql("SELECT status FROM recordings");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status_at_signal, "录制中\n");
  EXPECT_EQ(sql("SELECT status FROM recordings"), "异常恢复\n");

  finish::startup_recovery(core_, [&] { ++calls; });  // already claimed
  EXPECT_EQ(calls, 2);

  open((dir_.path() / "no-ffmpeg").string());
  finish::startup_recovery(core_, [&] { ++calls; });
  EXPECT_EQ(calls, 3);
}

// The recovery closes the crashed recording's product session and exports
// what was captured before the crash beside the video, as the end of a
// recording would have.
TEST_F(RecoveryTest, AClosedProductSessionIsExportedBesideTheVideo) {
  export_formats(true, true);
  add_tracked("rd", 2);
  finish::startup_recovery(core_);
  EXPECT_EQ(sql("SELECT status FROM recordings WHERE id='rd'"), "异常恢复\n");
  EXPECT_EQ(sql("SELECT status, error_summary, ended_at IS NOT NULL FROM "
                "product_monitor_sessions"),
            "degraded|软件异常退出后恢复；中断期间可能缺少商品记录|1\n");
  const fs::path xlsx = line(sql("SELECT export_excel_path FROM product_monitor_sessions"));
  const fs::path csv = line(sql("SELECT export_csv_path FROM product_monitor_sessions"));
  EXPECT_EQ(xlsx.parent_path(), dir_.path());
  EXPECT_EQ(csv.parent_path(), dir_.path());
  EXPECT_EQ(export_files(),
            (std::vector<std::string>{csv.filename().string(), xlsx.filename().string()}));

  // Read back by outside readers: openpyxl, ssconvert and Python's csv.
  auto read = store_test::run_program(
      {"/usr/bin/python3", (store_test::source_dir() / "tests/product/read_export.py").string(),
       xlsx.string(), csv.string()},
      "");
  ASSERT_EQ(read.exit_status, 0) << read.output;
  const auto got = nlohmann::json::parse(read.output);
  const auto rows = got["sheets"][0]["rows"].get<std::vector<std::vector<std::string>>>();
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& row = rows[i + 1];
    ASSERT_EQ(row.size(), 17u);
    EXPECT_EQ(row[0], std::to_string(i + 1));
    EXPECT_EQ(row[4], "商品 " + std::to_string(i));
    EXPECT_EQ(row[8], "prod-" + std::to_string(i));
  }
  EXPECT_EQ(got["csv"].get<std::vector<std::vector<std::string>>>(), rows);
  EXPECT_EQ(got["ssconvert"].get<std::vector<std::vector<std::string>>>(), rows);
}

// The two other ends of the recovery's export: nothing captured makes no
// empty file, and an export that cannot write is written to the session.
struct ExportEnd {
  const char* name;
  int events;
  // The recording's part lies under a regular file, where no export
  // folder can be made.
  bool folder_blocked;
  std::string session;  // the folder of the export in place of {}
};

class RecoveryExportEnd : public RecoveryTest, public ::testing::WithParamInterface<ExportEnd> {};

TEST_P(RecoveryExportEnd, LeavesNoFileAndSaysSoInTheSession) {
  add_tracked("rd", GetParam().events);
  const fs::path blocker = dir_.path() / "blocker";
  if (GetParam().folder_blocked) {
    std::ofstream(blocker).put('x');
    model::RecordingPart part;
    part.id = "rd-p1";
    part.recording_id = "rd";
    part.sequence = 1;
    part.file_path = (blocker / "av_001.ts").string();
    part.started_at = "2026-01-01T00:00:00Z";
    part.created_at = part.started_at;
    auto lock = core_->store.lock();
    ASSERT_TRUE(store::upsert_recording_part(*lock, part));
  }
  finish::startup_recovery(core_);
  std::string want = GetParam().session;
  if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, blocker.string());
  EXPECT_EQ(sql("SELECT status, error_summary, export_excel_path, export_csv_path FROM "
                "product_monitor_sessions"),
            want);
  EXPECT_TRUE(export_files().empty());
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='recovery_complete'"), "1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RecoveryExportEnd,
    ::testing::Values(
        ExportEnd{"NoEvents", 0, false,
                  "no_events|软件异常退出后恢复；中断期间可能缺少商品记录；本场未确认到商品讲解"
                  "数据，未生成空文档||\n"},
        ExportEnd{"FolderBlocked", 2, true,
                  "export_failed|异常恢复后商品记录导出失败：无法创建导出目录：{}||\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plumacast
