// The finishing pipeline over a real database and real ffmpeg on the media
// made by make_media.sh.

#include "plumacast/finish/finalize.hpp"
#include "../support/folder_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "media.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/finish/mp4_boxes.hpp"
#include "plumacast/finish/tiktok_media.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using test_media::media;
using test_media::quoted;
using test_media::shell_output;

using HeadlessApp = test_support::NoFolderApp;

// The core owns the opened database, while the tests read its tables from outside through
// sqlite3_output and so see what was really written. No recording row is inserted: these tests
// judge the returned outcome, the files and the event log.
class FinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() / "plumacast.db";
    auto opened = store::migrate_database(db_, (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<HeadlessApp>(), std::move(*opened));
  }

  // Every flag starts off, so a test turns on just the step it is about.
  core::FinalizeOutcome run(const std::vector<std::string>& entries, bool auto_repair = false,
                            bool compat = false, bool tiktok = false, bool douyin = false) {
    return finish::finalize_recording(core_, "ffmpeg", entries, "rec-1", auto_repair, compat,
                                      tiktok, douyin);
  }
  // One event name per line, oldest first. The newline that ends each name lets a search tell
  // "mp4_compatibility" from "mp4_compatibility_complete".
  std::string events() {
    return store_test::sqlite3_output(db_, "SELECT event FROM event_logs ORDER BY id");
  }
  std::string copy(const std::string& name) {
    fs::path to = dir_.path() / name;
    fs::copy_file(test_media::media(name), to);
    return to.string();
  }

  store_test::TempDir dir_;
  fs::path db_;
  // Declared after dir_, so it is released first, before the folder holding its database goes.
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(FinalizeTest, PassingFilesKeepTheirPlaceAndEachMp4GetsATimelineEvent) {
  const std::string mp4 = copy("av_noaudio.mp4"), ts = copy("av.ts");
  auto out = run({mp4, ts});
  EXPECT_EQ(out.integrity_status, "结构及播放抽检通过");
  EXPECT_EQ(out.files, (std::vector<std::string>{mp4, ts}));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.message, "");
  EXPECT_EQ(events(), "av_timeline_checked\n");
  EXPECT_NE(store_test::sqlite3_output(db_, "SELECT details FROM event_logs").find("单"),
            std::string::npos);
}

TEST_F(FinalizeTest, AudioLongerThanVideoPutsTheTimelineInDoubt) {
  auto out = run({copy("av.mp4")});
  // The doubt is only a suffix on the status and an event of its own; the file still passes, so
  // `ok` stays true.
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.integrity_status, "结构及播放抽检通过 · 时间轴待确认");
  EXPECT_EQ(events(), "av_timeline_warning\n");
}

TEST_F(FinalizeTest, MissingAndDamagedFilesAreNotedNeverPassed) {
  const std::string missing = (dir_.path() / "gone.flv").string();
  const std::string ts = copy("av.ts"), damaged = copy("damaged.ts");
  struct Case {
    bool auto_repair, douyin;
    std::vector<std::string> entries;
    std::string status;
    bool ok;
    std::string message_start;
  };
  // For a missing file, auto_repair decides between "修复失败" and "异常". With douyin set, entries
  // without a file are counted instead: {missing, ts} keeps 1 piece, reports 1 connection and
  // stays ok, while {missing} alone has nothing to keep and fails. For the damaged file just the
  // path and the colon are compared, leaving the reason open.
  const std::vector<Case> cases = {
      {true, false, {missing}, "修复失败", false, "未找到录制文件：" + missing},
      {false, false, {missing}, "异常", false, "未找到录制文件：" + missing},
      {false,
       true,
       {missing, ts},
       "结构及播放抽检通过 · 部分连接缺少文件",
       true,
       "已保留1个现有录像片段；1次录制连接未找到对应文件"},
      {false,
       true,
       {missing},
       "异常 · 部分连接缺少文件",
       false,
       "1次录制连接未找到对应文件，未找到可保留的录像片段"},
      {false, false, {damaged}, "异常", false, damaged + "："},
  };
  for (const auto& c : cases) {
    auto out = run(c.entries, c.auto_repair, false, false, c.douyin);
    EXPECT_EQ(out.integrity_status, c.status) << c.message_start;
    EXPECT_EQ(out.ok, c.ok) << c.message_start;
    EXPECT_TRUE(out.message.starts_with(c.message_start)) << out.message;
  }
}

// A file written in fragments is always remuxed, even with repair off; a
// copy that is not plain H.264/AAC gets its converted copy.
TEST_F(FinalizeTest, FragmentsAreRemuxedAndOddCodecsConverted) {
  const std::string frag = copy("frag_killed.mp4");
  auto repaired = run({frag});
  EXPECT_TRUE(repaired.ok) << repaired.message;
  EXPECT_TRUE(repaired.integrity_status.starts_with("修复成功")) << repaired.integrity_status;
  ASSERT_EQ(repaired.files.size(), 1u);
  // -xerror stops at the first error and -v error limits the output to errors, so empty output
  // means that the file decoded to its end without one.
  EXPECT_EQ(shell_output("ffmpeg -nostdin -v error -xerror -i " +
                         quoted(fs::path(repaired.files[0])) + " -f null - 2>&1"),
            "");

  auto converted = run({copy("hevc.mp4")}, false, true);
  EXPECT_TRUE(converted.ok) << converted.message;
  EXPECT_EQ(converted.message, "");
  ASSERT_EQ(converted.files.size(), 1u);
  EXPECT_EQ(shell_output("ffprobe -v error -select_streams v -show_entries stream=codec_name "
                         "-of csv=p=0 " +
                         quoted(fs::path(converted.files[0]))),
            "h264\n");
  EXPECT_NE(events().find("mp4_compatibility\n"), std::string::npos);
}

// A recording stopped normally in fragments is whole: its remux into a
// normal MP4 is the planned finish and reads as a pass. "修复" is kept for a
// file a check found damaged, such as one killed before its fragment index.
TEST_F(FinalizeTest, OnlyDamagedFragmentedFilesReadAsRepaired) {
  struct Case {
    const char* fixture;
    const char* status;
    const char* event;
  } cases[] = {
      {"frag_stopped.mp4", "结构及播放抽检通过", "mp4_finalized"},
      {"frag_killed.mp4", "修复成功", "repair_start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The log is emptied for each row, so events of the row before can neither satisfy nor upset
    // the checks.
    store_test::sqlite3_output(db_, "DELETE FROM event_logs");
    const std::string f = copy(c.fixture);
    auto out = run({f});
    EXPECT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.message, "");
    // Only the start is compared, because a note such as " · 时间轴待确认" may follow.
    EXPECT_EQ(out.integrity_status.substr(0, std::string(c.status).size()), c.status)
        << out.integrity_status;
    ASSERT_EQ(out.files.size(), 1u);
    auto boxes = finish::check_mp4_boxes(out.files[0]);
    EXPECT_TRUE(boxes && !boxes->fragmented);
    const std::string ev = events();
    EXPECT_NE(ev.find(c.event), std::string::npos) << ev;
    const std::string messages =
        store_test::sqlite3_output(db_, "SELECT group_concat(message, '|') FROM event_logs");
    // Both sides are booleans: the text about trying a repair must be missing exactly when the
    // expected event is not repair_start. The std::string makes this compare characters, since two
    // char pointers would compare addresses.
    EXPECT_EQ(messages.find("尝试修复") == std::string::npos,
              c.event != std::string("repair_start"))
        << messages;
  }
}

// A kill or a power loss during a write leaves the last media box cut. A
// fragmented recording is remuxed whatever auto_repair says; a normal one
// only with it. The remux that holds every readable sample is kept beside
// the untouched source, which the open command would refuse.
TEST_F(FinalizeTest, FilesCutInsideTheirLastMediaBoxKeepEveryReadableSecond) {
  struct Case {
    const char* fixture;
    bool auto_repair;
    bool remuxed;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"frag_cut.mp4", false, true, "修复成功"},
      {"frag_cut.mp4", true, true, "修复成功"},
      {"faststart_cut.mp4", false, false, "异常"},
      {"faststart_cut.mp4", true, true, "修复成功"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.auto_repair ? " repair on" : " repair off"));
    // The same fixture comes up twice and copy_file refuses an existing target, so each row gets a
    // folder of its own. That also makes the file count below exact.
    const fs::path folder = dir_.path() / ("case-" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path f = folder / c.fixture;
    fs::copy_file(test_media::media(c.fixture), f);
    const std::string sum = test_media::shell_output("sha256sum " + test_media::quoted(f));
    // Precondition: the box check refuses the source as it stands, so a pass below can only come
    // from the new copy.
    ASSERT_FALSE(finish::check_mp4_boxes(f));

    auto out = run({f.string()}, c.auto_repair);
    EXPECT_EQ(shell_output("sha256sum " + quoted(f)), sum);
    // No hidden temporary is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              c.remuxed ? 2 : 1);
    ASSERT_EQ(out.files.size(), 1u);
    if (!c.remuxed) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.integrity_status, c.status);
      EXPECT_EQ(out.files[0], f.string());
      EXPECT_EQ(out.message, f.string() + "：MP4 数据块被截断或长度错误");
      continue;
    }
    EXPECT_TRUE(out.ok) << out.message;
    EXPECT_TRUE(out.integrity_status.starts_with(c.status)) << out.integrity_status;
    const fs::path copy = out.files[0];
    EXPECT_EQ(copy, folder / (f.stem().string() + "_已修复.mp4"));
    auto boxes = finish::check_mp4_boxes(copy);
    // `boxes` is tested first because a failed check has no value to read. More than 4.0 seconds
    // shows that the remux kept footage and not just a valid header.
    EXPECT_TRUE(boxes && !boxes->fragmented && boxes->duration_secs > 4.0)
        << (boxes ? std::to_string(boxes->duration_secs) : boxes.error().message);
    EXPECT_EQ(
        shell_output("ffmpeg -nostdin -v error -xerror -i " + quoted(copy) + " -f null - 2>&1"),
        "");
    EXPECT_NE(store_test::sqlite3_output(
                  db_, "SELECT details FROM event_logs WHERE event='repair_original_retained'")
                  .find("MP4 数据块被截断或长度错误"),
              std::string::npos);
    // Emptied after a remuxed row so that the next row's query for repair_original_retained cannot
    // match this one's event.
    store_test::sqlite3_output(db_, "DELETE FROM event_logs");
  }
}

TEST_F(FinalizeTest, TikTokFilesNeedARealVideoPacket) {
  const std::string av = copy("av_noaudio.mp4");
  const fs::path audio_only = dir_.path() / "audio_only.mp4";
  // -vn drops the video and -c copy keeps the audio packets as they are, giving an MP4 with sound
  // only.
  test_media::shell_output("ffmpeg -nostdin -v error -i " +
                           test_media::quoted(test_media::media("av.mp4")) + " -vn -c copy " +
                           test_media::quoted(audio_only));
  ASSERT_TRUE(fs::exists(audio_only));

  auto good = run({av}, false, false, true);
  EXPECT_TRUE(good.ok) << good.message;
  EXPECT_EQ(good.integrity_status, "结构及播放抽检通过");

  auto bad = run({audio_only.string()}, false, true, true);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.message,
            audio_only.string() + "：TK 此分段未核验到有效视频包，原文件保留，不能认定为正常视频");
  // The note stops the conversion step.
  EXPECT_EQ(bad.integrity_status, "异常");
  // Without a newline the search catches the start and the completion event alike.
  EXPECT_EQ(events().find("mp4_compatibility"), std::string::npos);
}

TEST_F(FinalizeTest, AThirdRunWaitsForOneOfTwo) {
  // Holding both permits fills the limit of two. A default stop_token never asks to stop, so these
  // calls cannot be cancelled.
  auto a = core_->finish_permits.acquire(std::stop_token{});
  auto b = core_->finish_permits.acquire(std::stop_token{});
  ASSERT_TRUE(a && b);
  const std::string ts = copy("av.ts");
  // std::launch::async forces a thread of its own; a deferred task would make wait_for answer
  // `deferred` instead of `timeout`.
  auto third = std::async(std::launch::async, [&] { return run({ts}); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Only `a` is given back: one free place is enough while `b` stays held.
  a->release();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(third.get().ok);
}

// A recording without any file has nothing to check: it does not wait for
// the two runs under way, and answers as it always did.
TEST_F(FinalizeTest, NoFileAtAllWaitsForNoRun) {
  auto a = core_->finish_permits.acquire(std::stop_token{});
  auto b = core_->finish_permits.acquire(std::stop_token{});
  ASSERT_TRUE(a && b);
  // A numbered-segment pattern that matches no file; the message repeats the pattern as given.
  const std::string missing = (dir_.path() / "gone_%03d.ts").string();
  auto answer = std::async(std::launch::async, [&] { return run({missing}); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  const auto out = answer.get();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.integrity_status, "异常");
  EXPECT_EQ(out.message, "未找到录制文件：" + missing);
}

TEST(TikTokMedia, FileCheckArguments) {
  auto args = finish::check_file_video("/v/a.mp4");
  // The count is checked first, and with ASSERT, because the indexes below would read past the end
  // of a shorter list.
  ASSERT_EQ(args.size(), 27u);
  EXPECT_EQ(args[12], "/v/a.mp4");
  EXPECT_EQ(args[6], "file,pipe,crypto");
  // Capital V selects video streams but leaves out attached pictures and cover art, so a thumbnail
  // does not count as video.
  EXPECT_EQ(args[14], "0:V:0");
}

TEST(TikTokMedia, ProgressFrameCount) {
  struct Case {
    bool exit_ok;
    std::string err;
    bool want;
  };
  // One line with a count above zero is enough, as in 0 then 1, but only if the process exited
  // well. Spaces, a plus sign and \r\n are tolerated. A minus sign, trailing letters, a number too
  // large for an integer and a key that merely ends in "frame" count for nothing.
  const std::vector<Case> cases = {
      {true, "frame=0\nframe=1\n", true},    {true, "frame=0\r\nprogress=end\n", false},
      {false, "frame=5\n", false},           {true, "  frame= +3 \r\n", true},
      {true, "frame=-1\nframe=1x\n", false}, {true, "frame=99999999999999999999999\n", false},
      {true, "xframe=4\n", false},           {true, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(finish::progress_has_video_frame(c.exit_ok, c.err), c.want) << c.err;
}

}  // namespace
}  // namespace plumacast
