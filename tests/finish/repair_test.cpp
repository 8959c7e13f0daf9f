// The repair step with the real ffmpeg on damaged and fragmented media, and
// with a stand-in ffmpeg where only its exit, output or a cancelled run
// matters.

#include "plumacast/finish/repair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "finish_fixture.hpp"
#include "media.hpp"
#include "plumacast/finish/integrity.hpp"
#include "plumacast/finish/mp4_boxes.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_finish::slurp;
using test_media::media;
using test_media::quoted;
using test_media::shell_output;
using ::testing::HasSubstr;

std::string sha256(const fs::path& p) {
  return test_media::shell_output("sha256sum " + test_media::quoted(p) + " | cut -d' ' -f1");
}

class Repair : public test_finish::FinishStep {
 protected:
  fs::path copy_in(const std::string& name) {
    fs::path to = media_.path() / name;
    fs::copy_file(test_media::media(name), to);
    return to;
  }

  // The integrity error that starts the repair, from the real check.
  base::Error integrity_error(const fs::path& f) {
    auto checked = finish::check_integrity("/usr/bin/ffmpeg", f);
    EXPECT_FALSE(checked) << f << " was expected to fail the check";
    return checked ? base::Error{"?"} : checked.error();
  }

  finish::FinishRun run_;
};

TEST_F(Repair, DamagedTransportStreamIsReplacedInPlace) {
  fs::path f = copy_in("damaged.ts");
  const base::Error e = integrity_error(f);
  const std::string before = sha256(f);

  finish::repair_recording_part(context(), run_, f, e);

  EXPECT_EQ(run_.files, std::vector<std::string>{f.string()});
  EXPECT_TRUE(run_.notes.empty()) << run_.notes.front();
  EXPECT_TRUE(run_.repaired);
  EXPECT_NE(sha256(f), before);
  EXPECT_EQ(listing(media_.path()), std::vector<std::string>{"damaged.ts"});
  EXPECT_EQ(shell_output("ffmpeg -v error -xerror -i " + quoted(f) +
                         " -f null - >/dev/null 2>&1; echo rc=$?"),
            "rc=0\n");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "warning repair_start 尝试修复 " + f.string() + " | " + e.message);
  EXPECT_EQ(ev[1], "info repair_complete 已校验修复文件并原位替换，录像只保留一份 | " + f.string());
}

// A stopped fragmented recording is whole: its remux is its planned last
// step, logged as that and never as a repair.
TEST_F(Repair, StoppedFragmentedRecordingIsReplacedByItsFullRemux) {
  fs::path f = copy_in("frag_stopped.mp4");
  finish::repair_recording_part(context(), run_, f, integrity_error(f));

  EXPECT_EQ(run_.files, std::vector<std::string>{f.string()});
  EXPECT_TRUE(run_.notes.empty()) << run_.notes.front();
  EXPECT_FALSE(run_.repaired);
  EXPECT_EQ(events(),
            std::vector<std::string>{"info mp4_finalized 已整理为标准 MP4 | " + f.string()});
  auto boxes = finish::check_mp4_boxes(f);
  ASSERT_TRUE(boxes) << boxes.error().message;
  EXPECT_FALSE(boxes->fragmented);
  EXPECT_NEAR(test_media::duration_of(f), 12.0, 0.2);
  EXPECT_EQ(listing(media_.path()), std::vector<std::string>{"frag_stopped.mp4"});
}

TEST_F(Repair, KilledFragmentedRecordingKeepsBothAndTheRowNamesTheCopy) {
  fs::path f = copy_in("frag_killed.mp4");
  insert_recording(f);
  // A file already at the repaired name is never overwritten.
  fs::path taken = media_.path() / "frag_killed_已修复.mp4";
  std::ofstream(taken) << "someone else's file";
  const std::string before = sha256(f);

  finish::repair_recording_part(context(), run_, f, integrity_error(f));

  ASSERT_EQ(run_.files.size(), 1u);
  fs::path copy = run_.files[0];
  EXPECT_THAT(copy.filename().string(), ::testing::StartsWith("frag_killed_已修复_"));
  EXPECT_EQ(copy.extension(), ".mp4");
  EXPECT_TRUE(run_.repaired);
  EXPECT_TRUE(run_.notes.empty()) << run_.notes.front();
  // Its index declares no length of its fragments, so none is said lost.
  EXPECT_TRUE(run_.kept_notes.empty()) << run_.kept_notes.front();
  EXPECT_EQ(sha256(f), before);
  EXPECT_EQ(slurp(taken), "someone else's file");
  auto boxes = finish::check_mp4_boxes(copy);
  ASSERT_TRUE(boxes) << boxes.error().message;
  EXPECT_FALSE(boxes->fragmented);
  EXPECT_EQ(shell_output("grep -c moof " + quoted(copy)), "0\n");
  EXPECT_EQ(recording_column("file_path"), copy.string());
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1],
            "warning repair_original_retained 原文件无法确认可安全替换，已保留原片与修复片 | "
            "原 MP4 未正常收尾，仍可能包含可恢复片段，不能自动覆盖");
  EXPECT_EQ(listing(media_.path()).size(), 3u);
}

TEST_F(Repair, KilledFragmentedRecordingGetsTheRepairedName) {
  fs::path f = copy_in("frag_killed.mp4");
  const std::string before = sha256(f);
  finish::repair_recording_part(context(), run_, f, integrity_error(f));
  const fs::path copy = media_.path() / "frag_killed_已修复.mp4";
  EXPECT_EQ(run_.files, std::vector<std::string>{copy.string()});
  EXPECT_EQ(sha256(f), before);
  EXPECT_EQ(listing(media_.path()),
            (std::vector<std::string>{"frag_killed.mp4", "frag_killed_已修复.mp4"}));
}

// A normal MP4 cut inside its media data still claims its whole length in
// its index; the remux of what can be read is shorter than that, and is kept
// beside the source, which the row stops naming.
TEST_F(Repair, CutNormalRecordingKeepsItsReadableRemuxBeside) {
  fs::path f = copy_in("faststart_cut.mp4");
  insert_recording(f);
  const std::string before = sha256(f);
  const base::Error e = integrity_error(f);
  EXPECT_EQ(e.message, "MP4 数据块被截断或长度错误");

  finish::repair_recording_part(context(), run_, f, e);

  const fs::path copy = media_.path() / "faststart_cut_已修复.mp4";
  EXPECT_EQ(run_.files, std::vector<std::string>{copy.string()});
  EXPECT_TRUE(run_.notes.empty()) << run_.notes.front();
  EXPECT_TRUE(run_.repaired);
  EXPECT_EQ(sha256(f), before);
  EXPECT_EQ(recording_column("file_path"), copy.string());
  EXPECT_EQ(listing(media_.path()),
            (std::vector<std::string>{"faststart_cut.mp4", "faststart_cut_已修复.mp4"}));
  // The index said 10 s; about six of them were written.
  EXPECT_GT(test_media::duration_of(copy), 4.0);
  EXPECT_LT(test_media::duration_of(copy), 9.0);
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_THAT(ev[1],
              ::testing::StartsWith(
                  "warning repair_original_retained "
                  "原文件无法确认可安全替换，已保留原片与修复片 | "
                  "原 MP4 结构不完整：MP4 数据块被截断或长度错误；修复片保留了可读出的全部内容（"));
  EXPECT_THAT(ev[1], HasSubstr("原片与修复片均已保留"));
  // What the copy misses of the length the source's index declares is told
  // beside the files, without making them damaged.
  const double lost = test_media::duration_of(f) - test_media::duration_of(copy);
  ASSERT_GE(lost, 2.0) << "the cut fixture is expected to lose seconds";
  ASSERT_EQ(run_.kept_notes.size(), 1u);
  const int told = test_finish::told_lost_seconds(run_.kept_notes[0], f);
  EXPECT_GE(told, 0) << run_.kept_notes[0];
  EXPECT_NEAR(told, lost, 2.0) << run_.kept_notes[0];
}

TEST_F(Repair, WithoutUsableOutputTheRecordingStaysAloneWithANote) {
  fs::path f = copy_in("damaged.ts");
  const base::Error e{"完整性检测失败"};
  struct Case {
    const char* what;
    std::string script;
    std::string reason;
  };
  // The output is the script's last argument.
  const std::string last = "for a; do out=$a; done\n";
  const std::vector<Case> cases = {
      {"exit 1, silent", last + "printf x > \"$out\"\nexit 1\n", "FFmpeg 无法修复该文件"},
      {"exit 1, lines", last + "echo one >&2; echo >&2; echo 'two  ' >&2\nexit 1\n",
       "FFmpeg 无法修复该文件（one | two）"},
      {"exit 0, no file", "exit 0\n", "修复后未生成文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path program = test_finish::write_script(dir_.path() / "ffmpeg", c.script);
    finish::FinishRun run;
    finish::repair_recording_part(context(program.string()), run, f, e);
    EXPECT_EQ(run.files, std::vector<std::string>{f.string()});
    ASSERT_EQ(run.notes.size(), 1u);
    EXPECT_EQ(run.notes[0], f.string() + "：完整性检测失败；" + c.reason);
    EXPECT_FALSE(run.repaired);
    EXPECT_EQ(listing(media_.path()), std::vector<std::string>{"damaged.ts"});
  }
}

TEST_F(Repair, RemuxThatFailsTheCheckIsDeleted) {
  fs::path f = copy_in("damaged.ts");
  // A "remux" that is the damaged file again: it fails the check of its own.
  fs::path program = test_finish::write_script(
      dir_.path() / "ffmpeg", "for a; do out=$a; done\ncase \"$out\" in *泰萨录屏修复中*) cp '" +
                                  f.string() +
                                  "' \"$out\"; exit 0;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  finish::repair_recording_part(context(program.string()), run_, f, base::Error{"E"});
  EXPECT_EQ(run_.files, std::vector<std::string>{f.string()});
  ASSERT_EQ(run_.notes.size(), 1u);
  EXPECT_THAT(run_.notes[0], ::testing::StartsWith(f.string() + "："));
  EXPECT_THAT(run_.notes[0], HasSubstr("corrupt"));
  EXPECT_EQ(listing(media_.path()), std::vector<std::string>{"damaged.ts"});
}

TEST_F(Repair, AStopKillsAndReapsTheRunningJob) {
  fs::path f = copy_in("damaged.ts");
  fs::path pid_file = dir_.path() / "pid";
  fs::path program = test_finish::write_script(
      dir_.path() / "ffmpeg", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  std::stop_source stop;
  auto ctx = context(program.string());
  ctx.stop = stop.get_token();
  std::jthread stopper([&] {
    for (int i = 0; i < 200 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  finish::repair_recording_part(ctx, run_, f, base::Error{"E"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_EQ(run_.notes.size(), 1u);
  EXPECT_THAT(run_.notes[0], HasSubstr("文件修复失败或超时"));
  const pid_t pid = std::stoi(test_support::slurp(pid_file));
  // Reaped, not only killed: no zombie is left under that id.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(listing(media_.path()), std::vector<std::string>{"damaged.ts"});
}

}  // namespace
}  // namespace plumacast
