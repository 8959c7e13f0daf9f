// The MP3 tail merge inside the finishing pipeline, on segments written the
// way the recorder writes them and rows of a real database.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "../support/folder_app.hpp"
#include "media.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/finalize.hpp"
#include "plumacast/finish/mp3_segments.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recording_parts.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using test_media::quoted;
using test_media::shell_output;

using HeadlessApp = test_support::NoFolderApp;

// A test first makes the segment files, then adds the rows that name them, and then runs the
// pipeline on both. The files and the rows must agree: add_rows takes its paths from pattern_ and
// seg(), so make_segments has to come first.
class Mp3TailTest : public ::testing::Test {
 protected:
  // Also called by hand in a test that needs a new database per case. The reserve of free space is
  // set to 0 so that the result does not depend on how full the disk of the machine is.
  void SetUp() override {
    db_ = dir_.path() / "plumacast.db";
    auto opened = store::migrate_database(db_, dir_.path().string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<HeadlessApp>(), std::move(*opened));
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    settings->min_free_space_gb = 0;
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }

  // Three 10 s segments and a natural tail of a few hundred bytes.
  void make_segments(bool xing = false) {
    // The %03d stays in the string as it is: ffmpeg numbers the files by it, and the recording row
    // and run() use the same pattern in place of single file names.
    pattern_ = (folder_ / "x_第%03d段.mp3").string();
    // 30 s of sound cut every 10 s leaves a few frames of the encoder's overhang for a fourth
    // file. Without the bit reservoir no frame borrows data from the one before it, so the files
    // can be joined at frame borders. write_xing chooses whether a segment gets a duration header
    // of its own, which forbids the merge.
    test_media::shell_output(fmt::format(
        "cd {} && ffmpeg -nostdin -v error -f lavfi -i sine=d=30 -c:a libmp3lame -b:a 128k "
        "-reservoir 0 -f segment -segment_time 10 -segment_start_number 1 -segment_format mp3 "
        "-segment_format_options write_xing={}:id3v2_version=0 'x_第%03d段.mp3'",
        test_media::quoted(folder_), xing ? 1 : 0));
    // The shell command drops ffmpeg's errors, so a failed run would show only here.
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(fs::exists(seg(i))) << seg(i);
    // The merge is tried only for a tail below 4096 bytes.
    ASSERT_LT(fs::file_size(seg(4)), 4096u);
  }
  // Counts from 1, like the file names; the sequence in the rows counts from 0.
  std::string seg(int i) const { return (folder_ / fmt::format("x_第{:03d}段.mp3", i)).string(); }

  // A tail_process other than 0 makes the fourth segment look like the work of another recorder
  // process, since the first three have 0.
  void add_rows(std::uint32_t tail_process = 0) {
    auto lock = core_->store.lock();
    model::Recording r;
    r.id = "rec-1";
    r.room_id = "room";
    r.room_name = "主播";
    r.platform = "douyin";
    r.file_path = pattern_;
    r.started_at = "t";
    r.status = "校验中";
    r.parts = {pattern_};
    ASSERT_TRUE(store::insert_recording(*lock, r));
    for (int i = 1; i <= 4; ++i) {
      model::RecordingPart p;
      p.id = "p" + std::to_string(i);
      p.recording_id = "rec-1";
      p.sequence = static_cast<std::uint32_t>(i - 1);
      p.process_sequence = i == 4 ? tail_process : 0;
      p.file_path = seg(i);
      p.process_spawned_at = "t0";
      p.started_at = "s";
      // Part i runs from 1000 × i to 1000 × i + 999, so the parts follow one another without
      // overlapping.
      p.started_monotonic_ns = 1000u * static_cast<std::uint64_t>(i);
      p.media_origin_monotonic_ns = p.started_monotonic_ns;
      p.ended_at = "e";
      p.ended_monotonic_ns = p.started_monotonic_ns + 999;
      // The merge adds the two durations: 10000 + 26 gives the 10026 expected in the merged row.
      p.media_duration_ms = i == 4 ? 26 : 10'000;
      p.created_at = "c";
      ASSERT_TRUE(store::upsert_recording_part(*lock, p));
    }
  }

  core::FinalizeOutcome run() {
    return finish::finalize_recording(core_, "ffmpeg", {pattern_}, "rec-1", false, false, false,
                                      false);
  }
  // Reads the database file from outside the core state, so it sees what was really stored.
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }
  // Finds merged files by the mark in their names, whatever their random part is.
  std::vector<fs::path> merged_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder_))
      if (e.path().filename().string().find("含尾段") != std::string::npos) out.push_back(e.path());
    return out;
  }

  // Declared first because folder_ is initialised from it. It is also destroyed last, after core_,
  // whose database lies in this directory.
  store_test::TempDir dir_;
  fs::path folder_ = dir_.path();  // where the segments are written
  fs::path db_;
  std::string pattern_;
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(Mp3TailTest, ATailOfTheSameProcessJoinsItsPreviousSegment) {
  make_segments();
  add_rows();
  auto out = run();
  EXPECT_TRUE(out.ok) << out.message;
  // Segments 1 and 2 stay as they were, and the merged file takes the place of 3 and 4.
  ASSERT_EQ(out.files.size(), 3u);
  EXPECT_EQ(out.files[0], seg(1));
  const fs::path merged = out.files[2];
  EXPECT_TRUE(std::regex_match(merged.filename().string(),
                               std::regex("x_第003段_含尾段_[0-9a-f]{8}\\.mp3")))
      << merged;
  EXPECT_FALSE(fs::exists(seg(3)));
  EXPECT_FALSE(fs::exists(seg(4)));
  EXPECT_EQ(shell_output("ffmpeg -nostdin -v error -i " + quoted(merged) + " -f null - 2>&1"), "");
  // Checked only where mp3val is installed; "command -v" prints nothing otherwise. 384 frames of
  // 1152 samples at 44.1 kHz last about 10.03 s, which agrees with the 10026 ms of the row.
  if (!test_media::shell_output("command -v mp3val").empty()) {
    const std::string report = test_media::shell_output("mp3val " + test_media::quoted(merged));
    EXPECT_NE(report.find("384 MPEG frames"), std::string::npos) << report;
    EXPECT_NE(report.find("CBR"), std::string::npos) << report;
  }
  // The third row now names the merged file and the fourth row is gone.
  EXPECT_EQ(sql("SELECT file_path, media_duration_ms FROM recording_parts ORDER BY sequence"),
            fmt::format("{}|10000\n{}|10000\n{}|10026\n", seg(1), seg(2), merged.string()));
  EXPECT_NE(sql("SELECT event FROM event_logs").find("mp3_tail_merged"), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='mp3_tail_cleanup'"), "0\n");
}

// For each reason to refuse, the four files, their rows and the returned list must stay as they
// were, while the outcome reports the failure.
TEST_F(Mp3TailTest, RefusedMergesChangeNothing) {
  struct Case {
    bool xing;
    std::uint32_t tail_process;
    double reserve_gb;
    std::string quote;
  };
  // In turn: a tail from another process, segments with a duration header of their own, and a
  // reserve of a billion GB that no disk can meet.
  const std::vector<Case> cases = {
      {false, 1, 0, "音频片段尚未收尾或不是同一进程的连续尾段"},
      {true, 0, 0, "片段含有独立时长索引，不能按连续帧合并"},
      {false, 0, 1e9, "空间不足以安全收尾音频尾段，原始片段已保留"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote);
    // Starts each case with an empty folder and a new database, because make_segments and add_rows
    // use the same names and ids every time.
    TearDown();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    SetUp();
    {
      auto lock = core_->store.lock();
      auto settings = store::load_settings(*lock);
      // Overrides the 0 that SetUp has just stored. The braces around this block release the store
      // before add_rows locks it again.
      settings->min_free_space_gb = c.reserve_gb;
      ASSERT_TRUE(store::write_settings(*lock, *settings));
    }
    make_segments(c.xing);
    add_rows(c.tail_process);
    // Taken after the rows are added and before the run, in a fixed order, so that the later
    // comparison shows any change to any column.
    const std::string before = sql("SELECT * FROM recording_parts ORDER BY id");
    auto out = run();
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.message.find("音频尾段未能安全收尾，原片保留：" + c.quote), std::string::npos)
        << out.message;
    EXPECT_EQ(out.files.size(), 4u);
    EXPECT_TRUE(merged_files().empty());
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(fs::exists(seg(i)));
    EXPECT_EQ(sql("SELECT * FROM recording_parts ORDER BY id"), before);
  }
}

TEST_F(Mp3TailTest, ATailOf4096BytesIsNotTried) {
  make_segments();
  add_rows();
  // Grows the tail with zero bytes to exactly the limit, which no longer counts as a short tail.
  // The segment is then left alone without any message about it.
  fs::resize_file(seg(4), 4096);
  auto out = run();
  EXPECT_EQ(out.message.find("音频尾段"), std::string::npos) << out.message;
  EXPECT_TRUE(merged_files().empty());
  EXPECT_TRUE(fs::exists(seg(4)));
}

// Calls merge_tail directly, with no rows, so only its own rules on the files are at work.
TEST_F(Mp3TailTest, MergeRulesAndACancelledCopy) {
  make_segments();
  EXPECT_EQ(finish::merge_tail("ffmpeg", seg(3), seg(3)).error().message,
            "只允许收尾同目录下的 MP3 分段");
  // The arguments are swapped: a full 10 s segment is too long to be a tail.
  EXPECT_EQ(finish::merge_tail("ffmpeg", seg(4), seg(3)).error().message,
            "不是可合并的极短音频尾段");
  // The link points to a good tail, so it is refused for being a link and not for what it leads
  // to.
  const fs::path link = dir_.path() / "link.mp3";
  fs::create_symlink(seg(4), link);
  EXPECT_EQ(finish::merge_tail("ffmpeg", seg(3), link).error().message,
            "音频片段不是普通文件，保留原文件");
  // The stop is requested before the call, and the copy must leave no partly written file in the
  // folder.
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = finish::merge_tail("ffmpeg", seg(3), seg(4), stop.get_token());
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(merged_files().empty());
  // A tail at another bitrate.
  const fs::path other = dir_.path() / "other.mp3";
  // Made in the same folder and short enough to count as a tail, so the 64k bitrate against the
  // segments' 128k is what remains to be refused.
  test_media::shell_output(
      "ffmpeg -nostdin -v error -f lavfi -i sine=d=0.05 -c:a libmp3lame -b:a 64k "
      "-write_xing 0 -id3v2_version 0 " +
      test_media::quoted(other));
  auto differ = finish::merge_tail("ffmpeg", seg(3), other);
  ASSERT_FALSE(differ);
  EXPECT_EQ(differ.error().message, "音频分段编码参数不一致，保留原文件");
  EXPECT_TRUE(merged_files().empty());
}

// A real volume with less room than the previous segment: the merge is not
// tried and no file is made, with no reserve set.
TEST_F(Mp3TailTest, ANearlyFullVolumeRefusesTheMergeAndMakesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // Gives the test its own view of the mounts. Some containers do not permit this even to root,
  // hence a skip and not a failure.
  if (::unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  // A new namespace may still share its mounts with the old one; making them private keeps the
  // tmpfs below from appearing outside the test.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  const fs::path small = dir_.path() / "small";
  fs::create_directories(small);
  // 150 pages: the three 160 KB segments and the tail leave about 110 KB.
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=600k,mode=0700"), 0)
      << std::strerror(errno);
  // Set before make_segments, which writes to folder_. The database stays in dir_, so its own
  // writes take no room on the small volume.
  folder_ = small;
  make_segments();
  add_rows();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
  // Makes sure the volume really is too small before the run: the blocks free to ordinary users,
  // in bytes, are fewer than the previous segment needs for a copy.
  ASSERT_LT(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize, fs::file_size(seg(3)));
  const std::string before = sql("SELECT * FROM recording_parts ORDER BY id");

  auto out = run();
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.message.find(
                "音频尾段未能安全收尾，原片保留：空间不足以安全收尾音频尾段，原始片段已保留"),
            std::string::npos)
      << out.message;
  EXPECT_TRUE(merged_files().empty());
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(fs::exists(seg(i)));
  EXPECT_EQ(sql("SELECT * FROM recording_parts ORDER BY id"), before);
  folder_ = dir_.path();
  // The mount point lies inside dir_, so it is detached before that directory goes. MNT_DETACH
  // works even if a file on the volume is still open.
  EXPECT_EQ(::umount2(small.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace plumacast
