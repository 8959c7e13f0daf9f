// The transcode queue and its worker against a real database and Debian's
// ffmpeg. Stand-in ffmpeg scripts wrap the real one only to hold a job at a
// known point, to record the folder while ffmpeg runs, or to misbehave.

#include "plumacast/app/transcode.hpp"
#include "../support/folder_app.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <algorithm>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "media.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/finish/transcode_worker.hpp"
#include "plumacast/recorder/media_process.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/recordings.hpp"

namespace plumacast::test_transcode {
namespace {

namespace fs = std::filesystem;
using test_media::media;
using test_media::quoted;
using test_media::shell_output;

// Opens the error text of a job that finished but kept its source; the reason follows it. Such a
// job still ends as 完成, so the text is the only sign that the deletion was refused.
constexpr std::string_view kKept = "兼容文件已生成，但不满足安全删除条件，源文件已保留：";
// Part of the name of the temp file next to the source. Tests look for it to see whether a
// conversion has begun or left something behind.
constexpr std::string_view kTempMarker = ".泰萨录屏转码中-";

// Plays the desktop side of the application. Dialogs answer at once from the fields below, and
// each call is recorded so that a test can check what the user would have been asked.
struct DialogApp : core::AppHandle, app::TranscodeDialogs {
  void exit(int) override {}
  fs::path app_data_dir() const override { return "/nonexistent"; }
  base::Status open_with_default_handler(const fs::path& path) override {
    // Recorded before the outcome is chosen, so a failed attempt to open counts as an attempt too.
    opened.push_back(path);
    if (!open_works) return base::fail("系统没有可以打开此类文件的程序");
    return {};
  }
  base::Result<std::vector<std::string>> open_files_dialog(
      const std::string& title, const std::string& filter_name,
      const std::vector<std::string>& extensions) override {
    // Title, filter name and extensions are joined with "|", so one string comparison covers the
    // whole request and its order.
    titles.push_back(title + "|" + filter_name);
    for (const auto& e : extensions) titles.back() += "|" + e;
    return files_answer;
  }
  base::Result<std::optional<std::string>> pick_folder_dialog(const std::string& title) override {
    titles.push_back(title);
    return folder_answer;
  }
  std::vector<fs::path> opened;
  bool open_works = true;
  std::vector<std::string> titles;
  std::vector<std::string> files_answer;
  // No value stands for a dialog the user cancelled.
  std::optional<std::string> folder_answer;
};

using NoDialogs = test_support::NoFolderApp;

// Returns the path so that the call can sit inside use_ffmpeg(). The stream is a temporary that
// closes at the end of its statement, so the body is written out before the file is made
// executable and run.
fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The whole sha256sum line, which includes the path. Compare it only with another result for the
// same path: equal contents under two names give different strings.
std::string sha(const fs::path& p) {
  return test_media::shell_output("sha256sum " + test_media::quoted(p));
}

// "codec,profile,pix_fmt" of each stream, one line each.
std::string streams(const fs::path& p) {
  return test_media::shell_output(
      "ffprobe -v error -show_entries stream=codec_name,profile,pix_fmt -of "
      "csv=p=0 " +
      test_media::quoted(p));
}

// Sorted, because a directory iterator promises no order. Dot files are included, so an exact
// comparison with the expected names also catches a temp file left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Polls `done` until it holds or two minutes pass (a loaded machine is slow,
// a lost job must still end the test).
bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the limit at two minutes even if the system time is changed meanwhile.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Every test gets its own folder, database and core state. Jobs are driven in two ways: admit()
// only collects the work items and the test runs transcode_worker() itself, on its own thread or
// in a jthread, while enqueue_transcodes() without a starter hands the jobs to background workers.
// Either way the results are read from the shared job list through job() and jobs().
class Transcode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<DialogApp>();
    core_ = core::new_core_state(app_, std::move(*opened));
    // SetUp starts no recovery, so the flag is put into its finished state by hand.
    core_->startup_recovery_running = false;
    fs::create_directories(work_);
    use_ffmpeg("/usr/bin/ffmpeg");
  }

  void TearDown() override {
    // Lets held stand-ins go, so no worker outlives the test's folders.
    std::error_code ec;
    // The error code overload is used because most tests never create these files. Held scripts
    // poll for them, so removing them ends the wait within about 0.05 s, and only then can the
    // idle wait below succeed.
    fs::remove(dir_.path() / "hold_convert", ec);
    fs::remove(dir_.path() / "hold_check", ec);
    EXPECT_TRUE(core::background_tasks().wait_idle_for(std::chrono::minutes(2)));
  }

  // Changes the path in the stored settings, not in a job. It takes effect for work that is
  // already admitted, as the failure cases depend on: they swap the program between admission and
  // the worker's run. One lock spans the load and the write, so no other change to the settings
  // can fall between them. A failed assertion here leaves only this helper; the test itself goes
  // on.
  void use_ffmpeg(const fs::path& program) {
    auto lock = core_->store.lock();
    auto settings = store::load_settings(*lock);
    ASSERT_TRUE(settings);
    settings->ffmpeg_path = program.string();
    ASSERT_TRUE(store::write_settings(*lock, *settings));
  }

  // `as` may carry another extension than the media has, which lets a test present a Matroska file
  // under an .mp4 name.
  fs::path copy_media(const std::string& name, const std::string& as) {
    fs::path to = work_ / as;
    fs::copy_file(test_media::media(name), to, fs::copy_options::overwrite_existing);
    return to;
  }

  // Admits the paths without starting workers; the work items in order.
  base::Result<std::vector<std::string>> admit(const std::vector<std::string>& paths,
                                               const std::string& mode = "remux",
                                               bool del = false) {
    // The starter only appends to started_, which keeps growing over all calls of a test. Nothing
    // is converted until the test passes an item to the worker, so it can arrange files or
    // settings in between.
    return app::enqueue_transcodes(core_, paths, mode, del,
                                   [&](finish::TranscodeWork w) { started_.push_back(w); });
  }

  finish::TranscodeWork admit_one(const fs::path& source, const std::string& mode = "remux",
                                  bool del = false) {
    // For a source that admission accepts: the result is the newest entry of started_. The check
    // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    auto ids = admit({source.string()}, mode, del);
    EXPECT_TRUE(ids) << (ids ? "" : ids.error().message);
    return started_.back();
  }

  // Returns a copy taken under the mutex, so it can be polled while a worker updates the job. An
  // unknown id gives a default job, whose fields then fail the comparisons of the caller.
  model::TranscodeJob job(const std::string& id) {
    std::lock_guard lock(core_->transcode_jobs.mutex);
    for (const auto& j : core_->transcode_jobs.value)
      if (j.id == id) return j;
    return {};
  }

  // A snapshot of the whole list from one moment, in the order of admission. Comparing two of them
  // shows that a refused request changed nothing.
  std::vector<model::TranscodeJob> jobs() {
    std::lock_guard lock(core_->transcode_jobs.mutex);
    return core_->transcode_jobs.value;
  }

  // The statement is declared after the lock, so it is destroyed first, while the store is still
  // held. Values are spliced into the text, so a path with a single quote would break it.
  void sql(const std::string& statement) {
    auto lock = core_->store.lock();
    auto st = lock->db.prepare(statement);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(st->run());
  }

  // Declared first: work_ is built from it, and as the last member to be destroyed it outlives the
  // core state, whose database lies in this folder.
  test_support::TempDir dir_{"plumacast-transcode"};
  fs::path work_ = dir_.path() / "media";
  std::shared_ptr<DialogApp> app_;
  std::shared_ptr<core::CoreState> core_;
  std::vector<finish::TranscodeWork> started_;
};

// ---- the worker ---------------------------------------------------------------

TEST_F(Transcode, RemuxWritesOnlyItsDotTempUntilTheVerifiedFileTakesTheOutputName) {
  const fs::path source = copy_media("av.flv", "节目.flv");
  // Kept outside the media folder, so that it shows up neither in its own listing nor in the exact
  // check of names below.
  const fs::path log = dir_.path() / "listing.log";
  // Lists the folder after the conversion (the call with progress lines).
  use_ffmpeg(write_script(dir_.path() / "ff.sh",
                          "/usr/bin/ffmpeg \"$@\"; rc=$?\n"
                          "case \"$*\" in *-progress*)\nls -A " +
                              test_media::quoted(work_) + " >>" + test_media::quoted(log) +
                              "\necho -- >>" + test_media::quoted(log) + "\nesac\nexit $rc\n"));
  auto work = admit_one(source);
  // A remux is named after the source with _转码 added and lies in the same folder.
  EXPECT_EQ(work.output, work_ / "节目_转码.mp4");
  finish::transcode_worker(core_, work);

  auto done = job(work.job_id);
  EXPECT_EQ(done.status, "完成");
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.output_size_bytes, fs::file_size(work.output));
  // Equal codec, profile and pixel format: the streams went into the new container unchanged.
  EXPECT_EQ(streams(work.output), streams(source));
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"节目.flv", "节目_转码.mp4"}));

  // The first listing is taken right after the conversion, before the check.
  std::string first =
      "\n" + test_media::shell_output("sed -n '1,/^--$/p' " + test_media::quoted(log));
  // The listing has one name a line, and the added leading newline lets the first one match as
  // well. The leading dot belongs to the pattern, so the temp must be a hidden file.
  EXPECT_NE(first.find(std::string("\n.节目_转码") + std::string(kTempMarker)), std::string::npos)
      << first;
  // Both newlines matter: they make this a search for the whole name, which the temp's longer name
  // cannot satisfy.
  EXPECT_EQ(first.find("\n节目_转码.mp4\n"), std::string::npos) << first;
}

TEST_F(Transcode, HevcMatroskaInH264ModeBecomesH264HighWithAac) {
  const fs::path source = copy_media("hevc.mkv", "h.mkv");
  auto work = admit_one(source, "h264");
  // In h264 mode the suffix is _H264 instead of _转码.
  EXPECT_EQ(work.output, work_ / "h_H264.mp4");
  finish::transcode_worker(core_, work);
  EXPECT_EQ(job(work.job_id).status, "完成") << job(work.job_id).error;
  // The second line has two fields because an audio stream has no pixel format.
  EXPECT_EQ(streams(work.output), "h264,High,yuv420p\naac,LC\n");
}

// A source that already is what was asked for gets no copy; H.264 and AAC
// in another container are copied into the MP4, not encoded again.
TEST_F(Transcode, WhatIsAlreadyAskedForMakesNoCopy) {
  const struct {
    const char* media;
    const char* as;
    const char* mode;
    const char* status;
    const char* error;
  } cases[] = {
      {"av.mp4", "a.mp4", "remux", "已是 MP4", "源文件已是 MP4，未生成副本"},
      {"av.mp4", "a.mp4", "h264", "已是兼容格式", "源文件已是 H.264/AAC 的 MP4，未生成副本"},
      {"av_noaudio.mp4", "v.mp4", "h264", "已是兼容格式",
       "源文件已是 H.264/AAC 的 MP4，未生成副本"},
      {"hevc.mkv", "h.mp4", "remux", "已是 MP4", "源文件已是 MP4，未生成副本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.as) + " " + c.mode);
    // A fresh folder for each case, so that the list of names afterwards holds nothing from the
    // one before.
    fs::remove_all(work_);
    fs::create_directories(work_);
    const fs::path source = copy_media(c.media, c.as);
    const std::string before = sha(source);
    auto work = admit_one(source, c.mode);
    finish::transcode_worker(core_, work);
    auto done = job(work.job_id);
    // A Matroska file named .mp4 is no MP4: it is converted.
    if (std::string(c.media) == "hevc.mkv") {
      EXPECT_EQ(done.status, "完成") << done.error;
      continue;
    }
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.error, c.error);
    // The source is alone in its folder: no output and no temp, even for a moment that left a
    // trace.
    EXPECT_EQ(names_in(work_), std::vector<std::string>{c.as});
    EXPECT_EQ(sha(source), before);
  }
  // FLV with H.264 and AAC: the streams are copied, byte for byte the same
  // pictures, and the copy is no bigger than the source.
  const fs::path flv = copy_media("av.flv", "f.flv");
  auto work = admit_one(flv, "h264");
  finish::transcode_worker(core_, work);
  EXPECT_EQ(job(work.job_id).status, "完成") << job(work.job_id).error;
  EXPECT_EQ(streams(work.output), streams(flv));
  // The 4096 bytes allow for the container's own overhead. A real second encoding could pass the
  // codec comparison above, so size and checksum are checked too.
  EXPECT_LE(fs::file_size(work.output), fs::file_size(flv) + 4096);
  // With -c copy the checksum covers the compressed video packets, not decoded pictures, so even
  // an encoding that looks the same would differ.
  EXPECT_EQ(test_media::shell_output("ffmpeg -v error -i " + test_media::quoted(work.output) +
                                     " -map 0:v -c copy -f md5 -"),
            test_media::shell_output("ffmpeg -v error -i " + test_media::quoted(flv) +
                                     " -map 0:v -c copy -f md5 -"));
}

// Progress comes from ffmpeg's -progress lines while it converts; 取消 ends
// a converting job and a queued one, removes the temp and keeps the source.
TEST_F(Transcode, ProgressIsReadWhileConvertingAndCancelEndsTheJob) {
  // The script below writes 4096 bytes to its last argument, the output, so there is a temp for
  // the cancellation to remove. It then waits for up to 2400 rounds of 0.05 s, 120 s in all, so it
  // ends by itself if nobody stops it. Calls without -progress go to the real program.
  const fs::path hold = dir_.path() / "hold";
  std::ofstream(hold) << "";
  // The conversion reports 2 s done, then waits for as long as `hold` is there.
  use_ffmpeg(write_script(dir_.path() / "progress.sh",
                          "case \"$*\" in *-progress*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                          "for a; do last=$a; done\nhead -c 4096 /dev/zero >\"$last\"\n"
                          "printf 'frame=10\\nout_time_us=2000000\\nprogress=continue\\n'\n"
                          "i=0; while [ -e " +
                              test_media::quoted(hold) +
                              " ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\nexit 1\n"));
  const fs::path source = copy_media("av.ts", "a.ts");
  const std::string before = sha(source);
  auto work = admit_one(source);
  // On its own thread, because the worker blocks until the job is cancelled. Should an assertion
  // end the test early, the jthread's destructor requests a stop and joins.
  std::jthread worker([&](std::stop_token stop) { finish::transcode_worker(core_, work, stop); });
  // The script's out_time_us=2000000 is in microseconds and must arrive as 2000 ms while the
  // process is still running.
  ASSERT_TRUE(eventually([&] { return job(work.job_id).processed_ms == 2000; }));
  auto running = job(work.job_id);
  EXPECT_EQ(running.status, "转码中");
  // The total comes from the source's duration; 100 ms are allowed for the difference between the
  // two ways of measuring it.
  EXPECT_NEAR(static_cast<double>(running.total_ms), test_media::duration_of(source) * 1000, 100);
  EXPECT_FALSE(running.started_at.empty());

  ASSERT_TRUE(finish::cancel_transcode(*core_, work.job_id));
  // Joined before looking again, so the status, the folder and the source are in their final
  // state.
  worker.join();
  auto cancelled = job(work.job_id);
  EXPECT_EQ(cancelled.status, "已取消");
  // A cancellation by the user is no failure and carries no text, unlike a stop of the worker,
  // which ends as 失败.
  EXPECT_EQ(cancelled.error, "");
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"a.ts"});
  EXPECT_EQ(sha(source), before);
  // A job that has ended and an id that never existed are told apart.
  EXPECT_EQ(finish::cancel_transcode(*core_, work.job_id).error().message, "转码任务已结束");
  EXPECT_EQ(finish::cancel_transcode(*core_, "none").error().message, "转码任务不存在");

  // Two hold the slots; the third, queued, is cancelled before it starts.
  auto ids = app::enqueue_transcodes(
      core_,
      {copy_media("av.ts", "1.ts").string(), copy_media("av.ts", "2.ts").string(),
       copy_media("av.ts", "3.ts").string()},
      "remux", false);
  // No starter was passed, so these three run on background workers, and TearDown waits for them.
  // The hold file is still there, so the ones that start cannot finish.
  ASSERT_TRUE(ids) << ids.error().message;
  auto status_of = [&](const std::string& id) { return job(id).status; };
  // Which two take the slots is the permits' choice, not the queue's order.
  std::string queued;
  ASSERT_TRUE(eventually([&] {
    int converting = 0;
    // Cleared in each round: otherwise an id seen as queued earlier could survive after that job
    // has started.
    queued.clear();
    for (const auto& id : *ids) {
      const std::string status = status_of(id);
      if (status == "转码中") ++converting;
      if (status == "排队中") queued = id;
    }
    return converting == 2 && !queued.empty();
  }));
  // Cancelled while both slots are still taken, so the job cannot have started in the meantime.
  // The other two follow only after it has ended.
  ASSERT_TRUE(finish::cancel_transcode(*core_, queued));
  ASSERT_TRUE(eventually([&] { return status_of(queued) == "已取消"; }));
  for (const auto& id : *ids) {
    if (id != queued) {
      ASSERT_TRUE(finish::cancel_transcode(*core_, id));
    }
  }
  ASSERT_TRUE(eventually([&] {
    return std::all_of(ids->begin(), ids->end(),
                       [&](const std::string& id) { return status_of(id) == "已取消"; });
  }));
}

TEST_F(Transcode, AFailedJobLeavesNeitherTempNorOutputAndKeepsTheSource) {
  // Followed by the output path in the expected text.
  const std::string kOccupied = "转码输出位置已有文件，未覆盖：";
  struct Case {
    std::string name;
    // Runs after admission, because most cases need the output path or must change something that
    // admission has already looked at.
    std::function<void(const fs::path& source, const fs::path& output)> arrange;
    std::string error;  // exact, or a prefix when it ends with "…"
    // Zero means that the reported size is not checked.
    std::uint64_t size = 0;
  };
  // "<occupied>" is replaced by kOccupied and the output path when the result is compared, since
  // the path is not known while the table is built.
  std::vector<Case> cases{
      {"missing ffmpeg", [&](auto&, auto&) { use_ffmpeg(dir_.path() / "no-ffmpeg"); },
       "设置的 FFmpeg 路径不存在"},
      {"output already there",
       [&](auto&, const fs::path& out) { std::ofstream(out) << "someone else's file"; },
       "<occupied>"},
      {"output appears while ffmpeg runs",
       [&](auto&, const fs::path& out) {
         // The script creates the output after the real ffmpeg has run, and only if it is not
         // there yet. The worker must therefore notice the file when it is about to take the name,
         // not just before it starts.
         use_ffmpeg(write_script(dir_.path() / "late.sh",
                                 "/usr/bin/ffmpeg \"$@\"; rc=$?\n"
                                 "[ -e " +
                                     test_media::quoted(out) + " ] || echo late >" +
                                     test_media::quoted(out) + "\nexit $rc\n"));
       },
       "<occupied>"},
      {"2047 bytes and exit 0",
       [&](auto&, auto&) {
         // One byte below 2048, the least size a job shows once it reaches its check. The exit
         // code 0 does not save it, and what the program wrote to stderr ends up in the brackets.
         use_ffmpeg(
             write_script(dir_.path() / "short.sh",
                          "case \"$*\" in *-progress*) ;; *) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                          "for a; do last=$a; done\nhead -c 2047 /dev/zero >\"$last\"\n"
                          "echo '输出太短' >&2\nexit 0\n"));
       },
       "FFmpeg 转码失败（输出太短）", 2047},
      {"exit 1 and silent",
       [&](auto&, auto&) { use_ffmpeg(write_script(dir_.path() / "silent.sh", "exit 1\n")); },
       "FFmpeg 转码失败"},
      {"unreadable source",
       [&](const fs::path& src, auto&) {
         // Truncates the source and fills it with one repeated byte. It is still there under the
         // same name, so the failure has to come from trying to read it.
         std::ofstream(src, std::ios::binary | std::ios::trunc) << std::string(65536, '\x47');
       },
       "…"},
      {"output fails its check",
       [&](auto&, auto&) {
         // Only the checking call contains '-f null'. The conversion runs for real and succeeds,
         // so the failure comes from the check alone.
         use_ffmpeg(write_script(dir_.path() / "badcheck.sh",
                                 "case \"$*\" in *'-f null'*) echo '解码错误' >&2; exit 1;; esac\n"
                                 "exec /usr/bin/ffmpeg \"$@\"\n"));
       },
       "无法校验转码文件：…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directories(work_);
    use_ffmpeg("/usr/bin/ffmpeg");
    const fs::path source = copy_media("av.ts", "a.ts");
    auto work = admit_one(source);
    c.arrange(source, work.output);
    // Hashed after arrange(), which rewrites the source in one case. What counts is that the
    // worker leaves it as it found it.
    const std::string before = sha(source);
    const bool had_output = fs::exists(work.output);
    const std::string output_before = had_output ? sha(work.output) : "";

    finish::transcode_worker(core_, work);

    auto failed = job(work.job_id);
    EXPECT_EQ(failed.status, "失败");
    if (c.error == "<occupied>") {
      EXPECT_EQ(failed.error, kOccupied + work.output.string());
    } else if (c.error.ends_with("…")) {
      // Takes the mark off by its length in bytes, since "…" is longer than one in UTF-8. For "…"
      // alone the prefix is empty, and the size check below then asks for any text at all.
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(failed.error.starts_with(prefix)) << failed.error;
      EXPECT_GT(failed.error.size(), prefix.size()) << failed.error;
    } else {
      EXPECT_EQ(failed.error, c.error);
    }
    if (c.error.starts_with("无法校验")) {
      EXPECT_TRUE(failed.error.ends_with("；源文件已保留"));
    }
    if (c.size != 0) {
      // The size of what ffmpeg wrote is reported although the file itself is removed.
      EXPECT_EQ(failed.output_size_bytes, c.size);
    }
    EXPECT_EQ(sha(source), before);
    // Only the source and a foreign file under the output name may remain; a forgotten temp would
    // be an extra entry.
    std::vector<std::string> left{"a.ts"};
    if (fs::exists(work.output)) left.push_back(work.output.filename().string());
    EXPECT_EQ(names_in(work_), left);
    // Holds when the foreign file was there before the worker ran: it must keep its contents. A
    // file that appears during the run has no earlier hash to compare with.
    if (had_output) {
      EXPECT_EQ(sha(work.output), output_before);
    }
  }
}

TEST_F(Transcode, AStopKillsAndReapsTheRunningFfmpegAndRemovesTheTemp) {
  const fs::path source = copy_media("av.flv", "a.flv");
  // The script writes its own pid and then uses exec, which keeps it, so the number is that of
  // ffmpeg itself and not of a shell around it.
  const fs::path pid_file = dir_.path() / "ffmpeg.pid";
  // Read at the stream's own pace, looping: it runs until it is killed.
  use_ffmpeg(write_script(dir_.path() / "slow.sh",
                          "echo $$ >" + test_media::quoted(pid_file) +
                              "\nexec /usr/bin/ffmpeg -re -stream_loop -1 \"$@\"\n"));
  auto work = admit_one(source);
  const std::string before = sha(source);
  std::jthread worker([&](std::stop_token stop) { finish::transcode_worker(core_, work, stop); });

  auto temp_exists = [&] {
    for (const auto& name : names_in(work_))
      if (name.find(kTempMarker) != std::string::npos) return true;
    return false;
  };
  // Waits for the pid and the temp, so the stop arrives in the middle of a conversion and there is
  // something to clean up.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && temp_exists(); }));
  EXPECT_EQ(job(work.job_id).status, "转码中");
  pid_t pid = std::stoi(test_media::shell_output("cat " + test_media::quoted(pid_file)));
  // Stops the worker through its token, not through cancel_transcode().
  worker.request_stop();
  worker.join();

  // Gone, not a zombie: kill(pid, 0) still succeeds on an unreaped child.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  auto stopped = job(work.job_id);
  EXPECT_EQ(stopped.status, "失败");
  // Unlike a cancelled job, which ends as 已取消 without text, a stopped one is a failure with a
  // fixed message.
  EXPECT_EQ(stopped.error, recorder::kJobCancelled);
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"a.flv"});
  EXPECT_EQ(sha(source), before);
}

TEST_F(Transcode, TwoJobsRunAtOnceAndTheThirdWaitsQueued) {
  // TearDown removes files of exactly these two names, so a test that fails halfway still lets its
  // scripts go on.
  const fs::path hold_convert = dir_.path() / "hold_convert";
  const fs::path hold_check = dir_.path() / "hold_check";
  std::ofstream(hold_convert) << "";
  std::ofstream(hold_check) << "";
  // Holds the conversion, then the check, for as long as their file exists.
  use_ffmpeg(write_script(dir_.path() / "held.sh",
                          "case \"$*\" in *'-f null'*) hold=" + test_media::quoted(hold_check) +
                              ";; *) hold=" + test_media::quoted(hold_convert) +
                              ";; esac\n"
                              "i=0; while [ -e \"$hold\" ] && [ $i -lt 2400 ]; do sleep 0.05; "
                              "i=$((i+1)); done\nexec /usr/bin/ffmpeg \"$@\"\n"));
  auto ids = app::enqueue_transcodes(
      core_,
      {copy_media("av.ts", "1.ts").string(), copy_media("av.flv", "2.flv").string(),
       copy_media("av.mkv", "3.mkv").string()},
      "remux", false);
  // Started on background workers, as no starter is given; the test steers them only by removing
  // the hold files.
  ASSERT_TRUE(ids) << ids.error().message;
  ASSERT_EQ(ids->size(), 3u);

  // Each call counts over one snapshot, so a job that changes its status meanwhile is not counted
  // twice within it.
  auto count = [&](const std::string& status) {
    int n = 0;
    for (const auto& j : jobs()) n += j.status == status;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count("转码中") == 2; }));
  EXPECT_EQ(count("排队中"), 1);
  for (const auto& j : jobs())
    if (j.status == "转码中") {
      // No size is shown while ffmpeg is still writing.
      EXPECT_EQ(j.output_size_bytes, 0u);
    }

  // From here on a new conversion would not be held any more. The third job still being queued
  // afterwards shows that it waits for a slot and not for the script.
  fs::remove(hold_convert);
  ASSERT_TRUE(eventually([&] { return count("校验中") == 2; }));
  // The permits stay with the jobs through their checks.
  EXPECT_EQ(count("排队中"), 1);
  for (const auto& j : jobs()) {
    if (j.status != "校验中") continue;
    // Set once the conversion is over, before the check has decided anything; a smaller file would
    // have failed already.
    EXPECT_GE(j.output_size_bytes, 2048u);
    EXPECT_FALSE(fs::exists(j.output_path)) << "named before its check: " << j.output_path;
  }

  // Frees both slots. The third job then converts and is checked without a hold.
  fs::remove(hold_check);
  ASSERT_TRUE(eventually([&] { return count("完成") == 3; }));
  for (const auto& j : jobs()) {
    EXPECT_EQ(j.error, "");
    EXPECT_EQ(j.output_size_bytes, fs::file_size(j.output_path));
  }
}

TEST_F(Transcode, TheSourceIsDeletedOnlyWhenEveryConditionAllowsIt) {
  struct Case {
    std::string name;
    std::string media;
    std::string as;
    // May be empty, for cases that need nothing more than the copied file; the loop tests it
    // before the call.
    std::function<void(const fs::path& source)> arrange;
    std::string error;  // empty: deleted; ends with "…": a prefix
  };
  // Shared by the table and the loop: the last case captures it by reference and replaces the
  // deletion function in it.
  finish::TranscodeLimits limits;
  std::vector<Case> cases{
      // An MP4 is converted (not copied) when its streams are not H.264/AAC.
      {"a verified MP4 copy", "hevc.mp4", "a.mp4", nullptr, ""},
      {"a transport stream has no MP4 timelines", "av.ts", "a.ts", nullptr,
       std::string(kKept) + "时间轴无法安全比较，原片保留：…"},
      {"a recording's file", "hevc.mp4", "a.mp4",
       [&](const fs::path& s) {
         // The record's file_path is the source itself, and its status is finished, so the refusal
         // is about ownership and not about a recording in progress.
         sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,"
             "parts) VALUES('r1','room','主播','douyin','" +
             s.string() + "','2026-01-01T00:00:00Z','已完成','[]')");
       },
       std::string(kKept) + "源文件属于录制记录，请在录制列表中管理"},
      {"a numbered segment of a recording", "hevc.mp4", "seg_002.mp4",
       [&](const fs::path&) {
         // file_path names another file here. The source matches only through parts, where
         // seg_%03d.mp4 covers seg_002.mp4.
         sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,"
             "parts) VALUES('r1','room','主播','douyin','" +
             (work_ / "other.mp4").string() + "','2026-01-01T00:00:00Z','已完成','[\"" +
             (work_ / "seg_%03d.mp4").string() + "\"]')");
       },
       std::string(kKept) + "源文件属于录制记录，请在录制列表中管理"},
      {"a recording began to write it", "hevc.mp4", "a.mp4",
       [&](const fs::path& s) {
         // Enters the source as the output of an active recording after the job was admitted, so
         // the worker has to look again before it deletes. This refusal comes without the kKept
         // prefix.
         auto task = std::make_shared<core::ActiveTask>();
         task->recording.room_id = "room";
         task->recording.output = s.string();
         std::lock_guard lock(core_->active_recordings.mutex);
         core_->active_recordings.value["room"] = task;
       },
       "源文件仍在录制，已禁止删除"},
      {"the deletion fails", "hevc.mp4", "a.mp4",
       [&](const fs::path&) {
         // Returns an error without touching the file, so the case behaves the same for every
         // user, whatever the folder's permissions are.
         limits.remove_source = [](const fs::path&) {
           return std::make_error_code(std::errc::permission_denied);
         };
       },
       "转码已校验，但源文件删除失败：Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_);
    fs::create_directories(work_);
    // Recordings of earlier cases would claim a.mp4 again and hide the condition this case is
    // about. Both the table and the active list have to be emptied.
    sql("DELETE FROM recordings");
    core_->active_recordings.value.clear();
    // Must come before arrange(), which may put its own deletion function into the limits.
    limits = {};
    // The case is about the conditions, not the probes' time limits: on a
    // busy machine a probe past its 15 s would refuse for its own reason.
    limits.probe = limits.integrity.probe = std::chrono::seconds(300);
    const fs::path source = copy_media(c.media, c.as);
    // In h264 mode with deletion requested. The HEVC sources are really converted, since a file
    // that already fits would get no copy.
    auto work = admit_one(source, "h264", true);
    if (c.arrange) c.arrange(source);

    finish::transcode_worker(core_, work, {}, limits);

    auto done = job(work.job_id);
    // The conversion counts as finished in each case; whether the source went is told by the error
    // text alone.
    EXPECT_EQ(done.status, "完成");
    if (c.error.ends_with("…")) {
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(done.error.starts_with(prefix)) << done.error;
    } else {
      EXPECT_EQ(done.error, c.error);
    }
    // The source is gone exactly when there is no error text: any reason to refuse must leave it
    // in place.
    EXPECT_EQ(fs::exists(source), !c.error.empty());
    EXPECT_TRUE(fs::is_regular_file(work.output));
  }
}

// ---- admission ------------------------------------------------------------------

TEST_F(Transcode, AdmissionTrimsChecksNamesAndSkipsDuplicates) {
  // A.ts and a.ts are two files here, so the test needs a file system that tells case apart. A
  // name that is only ".ts" has no extension for std::filesystem and is not accepted as a video.
  for (const char* name : {"A.ts", "a.ts", "b.Mkv", "c.MOV", "d.m4v", "e.ts.part", ".ts"})
    std::ofstream(work_ / name) << name;
  // Leads to a.ts, so after resolving it is a duplicate and not a fifth source.
  fs::create_symlink(work_ / "a.ts", work_ / "link.ts");
  fs::create_directories(work_ / "dir.ts");
  auto p = [&](const char* name) { return (work_ / name).string(); };

  auto ids =
      admit({" \t" + p("A.ts") + "\u3000\n", p("a.ts"), p("b.Mkv"), p("c.MOV"), p("d.m4v"),
             p("e.ts.part"), p(".ts"), p("link.ts"), p("a.ts"), p("dir.ts"), p("gone.ts"), ""},
            "H264", true);
  ASSERT_TRUE(ids) << ids.error().message;
  // Twelve paths go in. The .m4v, .part and bare .ts names, the folder, the file that does not
  // exist and the empty string drop out; link.ts and the second a.ts repeat a source already
  // taken.
  ASSERT_EQ(ids->size(), 4u);
  std::vector<std::string> inputs, outputs;
  for (const auto& j : jobs()) {
    inputs.push_back(fs::path(j.input_path).filename().string());
    outputs.push_back(fs::path(j.output_path).filename().string());
    // The request said "H264" in capitals. Only the exact "h264" selects that mode, and the rest
    // falls back to remux.
    EXPECT_EQ(j.mode, "remux");
    EXPECT_EQ(j.status, "排队中");
    EXPECT_TRUE(j.delete_source);
    EXPECT_EQ(j.output_size_bytes, 0u);
    EXPECT_EQ(j.error, "");
    EXPECT_TRUE(base::timefmt::parse_rfc3339(j.created_at)) << j.created_at;
    EXPECT_EQ(j.id.size(), 36u);
  }
  // The order of the request is kept, and extensions are matched without regard to case.
  EXPECT_EQ(inputs, (std::vector<std::string>{"A.ts", "a.ts", "b.Mkv", "c.MOV"}));
  // Output names fold case: a_转码.mp4 would be A_转码.mp4 on a folding disk.
  EXPECT_EQ(outputs,
            (std::vector<std::string>{"A_转码.mp4", "a_转码_2.mp4", "b_转码.mp4", "c_转码.mp4"}));
  ASSERT_EQ(started_.size(), 4u);
  // The starter is called once for each job, in the order of the returned ids.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(started_[i].job_id, (*ids)[i]);
  EXPECT_EQ(jobs()[0].input_path, fs::canonical(work_ / "A.ts").string());

  // Queued already: nothing new, and the whole request fails.
  auto again = admit({p("link.ts")});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "没有找到可转码的 TS、FLV、MKV、MP4 或 MOV 文件");
  // Once that job ended the file may come again, under a name no job holds.
  finish::update_transcode_job(*core_, (*ids)[1], "失败", "x", 0);
  auto later = admit({p("a.ts")}, "remux");
  ASSERT_TRUE(later);
  // A_转码.mp4 takes the plain name when case is folded, and the ended job still holds a_转码_2.mp4,
  // so the next free number is 3.
  EXPECT_EQ(fs::path(job(later->front()).output_path).filename(), "a_转码_3.mp4");
}

TEST_F(Transcode, AdmissionLimitsRefusalsAndOutputNumbering) {
  std::ofstream(work_ / "x.ts") << "x";
  std::ofstream(work_ / "x.flv") << "x";
  auto both = admit({(work_ / "x.ts").string(), (work_ / "x.flv").string()});
  ASSERT_TRUE(both);
  // Both sources have the stem x and would share one output; the second gets a number although no
  // file has been written yet.
  EXPECT_EQ(fs::path(job((*both)[0]).output_path).filename(), "x_转码.mp4");
  EXPECT_EQ(fs::path(job((*both)[1]).output_path).filename(), "x_转码_2.mp4");

  // Only the first 500 paths count.
  std::ofstream(work_ / "late.mkv") << "x";
  // The 500 missing files use up the limit although none can be converted, so late.mkv in place
  // 501 is never looked at.
  std::vector<std::string> many(500, (work_ / "none.ts").string());
  many.push_back((work_ / "late.mkv").string());
  auto cut = admit(many);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "没有找到可转码的 TS、FLV、MKV、MP4 或 MOV 文件");
  // One path fewer moves late.mkv to place 500, the last that counts.
  many.erase(many.begin());
  EXPECT_TRUE(admit(many));

  // A running recording's segment refuses the whole request, files before it
  // included.
  std::ofstream(work_ / "ok.ts") << "x";
  std::ofstream(work_ / "seg_001.ts") << "x";
  std::ofstream(work_ / "seg_002.ts") << "x";
  // The record holds only the pattern seg_%03d.ts. seg_002.ts must be recognised as one of its
  // segments while the status is 录制中.
  sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
      "VALUES('r1','room','主播','douyin','" +
      (work_ / "seg_%03d.ts").string() + "','2026-01-01T00:00:00Z','录制中','[\"" +
      (work_ / "seg_%03d.ts").string() + "\"]')");
  const auto before = jobs();
  const auto started = started_.size();
  // ok.ts comes first and would be accepted alone. It must not be queued before the second path is
  // found to be in use.
  auto refused = admit({(work_ / "ok.ts").string(), (work_ / "seg_002.ts").string()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "录像仍在录制、收尾或校验中，请等待任务完成后再打开或转码；不要提前复制发送未完成的 "
            "MP4");
  EXPECT_EQ(jobs(), before);
  EXPECT_EQ(started_.size(), started);

  // Once the application is closing, a request is refused even for a file that is otherwise fine.
  core_->exiting = true;
  auto closing = admit({(work_ / "ok.ts").string()});
  ASSERT_FALSE(closing);
  EXPECT_EQ(closing.error().message, "正在安全退出，不能添加转码任务");
  EXPECT_EQ(jobs(), before);
}

TEST_F(Transcode, ARecordingIsConvertedFromItsFirstPart) {
  auto starter = [&](finish::TranscodeWork w) { started_.push_back(w); };
  auto none = app::transcode_recording(core_, "nope", "h264", starter);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "录制记录不存在");

  std::ofstream(work_ / "p1.ts") << "x";
  std::ofstream(work_ / "p2.ts") << "x";
  // file_path names whole.ts, which is never created. The input can therefore only come from
  // parts, of which the first is taken.
  sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
      "VALUES('r1','room','主播','douyin','" +
      (work_ / "whole.ts").string() + "','2026-01-01T00:00:00Z','已完成','[\"" +
      (work_ / "p1.ts").string() + "\",\"" + (work_ / "p2.ts").string() + "\"]')");
  auto id = app::transcode_recording(core_, "r1", "h264", starter);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(job(*id).input_path, fs::canonical(work_ / "p1.ts").string());
  EXPECT_EQ(job(*id).mode, "h264");
  // A conversion started from the recordings list never asks for the source to be deleted.
  EXPECT_FALSE(job(*id).delete_source);

  // Leaves the record with whole.ts only, and that file does not exist.
  sql("UPDATE recordings SET parts='[]'");
  auto missing = app::transcode_recording(core_, "r1", "h264", starter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "找不到源文件，分段录制请在文件夹中手动选择具体分段");
}

TEST_F(Transcode, OpenTranscodeOpensOnlyAFinishedExistingOutput) {
  std::ofstream(work_ / "a.ts") << "x";
  auto ids = admit({(work_ / "a.ts").string()});
  ASSERT_TRUE(ids);
  const std::string id = ids->front();
  // Only a name so far: no worker runs in this test, so the file exists only once the test writes
  // it.
  const fs::path out = job(id).output_path;

  auto error_of = [&](const std::string& which) {
    auto st = app::open_transcode(*core_, which);
    return st ? std::string("ok") : st.error().message;
  };
  EXPECT_EQ(error_of("unknown"), "转码任务不存在");
  // The status is set directly, which reaches each state without a conversion.
  for (const char* status : {"排队中", "校验中", "失败"}) {
    finish::update_transcode_job(*core_, id, status, "", 0);
    EXPECT_EQ(error_of(id), "转码尚未完成") << status;
  }
  finish::update_transcode_job(*core_, id, "完成", "", 0);
  // A finished job is not enough: the output may have been moved or deleted since, so the file is
  // checked as well.
  EXPECT_EQ(error_of(id), "转码文件不存在");
  std::ofstream(out) << "mp4";
  EXPECT_EQ(error_of(id), "ok");
  // One entry: the refused attempts before never reached the opener.
  EXPECT_EQ(app_->opened, std::vector<fs::path>{out});
  app_->open_works = false;
  EXPECT_EQ(error_of(id), "无法打开文件：" + out.string() + "，系统没有可以打开此类文件的程序");
}

// ---- dialogs and the folder scan --------------------------------------------

TEST_F(Transcode, TheScanListsWhatFindListsUpToEightLevels) {
  const fs::path top = dir_.path() / "scan";
  fs::path deep = top;
  // Each round writes its file and then goes one folder down. L1.ts lies in the top folder at
  // depth 1, L8.ts in d7 at depth 8, and L9.ts in d8 is one level too deep.
  for (int level = 1; level <= 9; ++level) {
    std::ofstream(deep / ("L" + std::to_string(level) + ".ts")) << "x";
    deep /= "d" + std::to_string(level);
    fs::create_directories(deep);
  }
  // The scan takes ts, flv and mkv in any case, hidden files included. MP4 and MOV are left out
  // here although the file dialog offers them.
  for (const char* name : {".hidden.flv", "B.MKV", "c.mp4", "d.mov", "e.ts.part", "f.Ts"})
    std::ofstream(top / name) << "x";
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere" / "linked.ts") << "x";
  // Neither link may be followed: linked.ts must not be listed through the folder, nor B.MKV a
  // second time through link.mkv.
  fs::create_directory_symlink(dir_.path() / "elsewhere", top / "linked_dir");
  fs::create_symlink(top / "B.MKV", top / "link.mkv");

  // An independent answer to compare with. LC_ALL=C sorts by bytes, which is the order the scan
  // has to return its paths in.
  const std::string find = test_media::shell_output(
      "find " + test_media::quoted(top) +
      " -mindepth 1 -maxdepth 8 -type f \\( -iname '*.ts' -o -iname '*.flv' -o "
      "-iname '*.mkv' \\) | LC_ALL=C sort");
  std::string listed;
  for (const auto& f : app::scan_video_files(top)) listed += f + "\n";
  EXPECT_EQ(listed, find);
  // Checked by name too, so that the depth limit is pinned down even if both lists were wrong in
  // the same way.
  EXPECT_NE(listed.find("L8.ts"), std::string::npos);
  EXPECT_EQ(listed.find("L9.ts"), std::string::npos);

  app_->folder_answer = top.string();
  auto scanned = app::scan_transcode_directory(*app_);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->size(), app::scan_video_files(top).size());
  // A cancelled dialog is a success with an empty list, not an error.
  app_->folder_answer.reset();
  auto cancelled = app::scan_transcode_directory(*app_);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->empty());
  EXPECT_EQ(app_->titles, (std::vector<std::string>{"选择要扫描的文件夹", "选择要扫描的文件夹"}));
}

TEST_F(Transcode, TheScanStopsAtFiveHundredFiles) {
  const fs::path top = dir_.path() / "many";
  fs::create_directories(top);
  // 100 more than the limit. Only the number and the sorting of the result are fixed, not which
  // 500 files are found.
  for (int i = 0; i < 600; ++i) std::ofstream(top / (std::to_string(i) + ".ts")) << "";
  auto found = app::scan_video_files(top);
  EXPECT_EQ(found.size(), 500u);
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
}

TEST_F(Transcode, TheFileDialogAsksForTheFiveVideoKinds) {
  // Neither file exists. The answer is passed on as it came; checking the paths is left to
  // admission.
  app_->files_answer = {"/视频/一.ts", "/视频/二.mov"};
  auto chosen = app::choose_transcode_files(*app_);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, app_->files_answer);
  EXPECT_EQ(app_->titles,
            std::vector<std::string>{"选择需要转码的视频|视频文件|ts|flv|mkv|mp4|mov"});
  // Choosing files does not queue them; that takes a separate request.
  EXPECT_TRUE(jobs().empty());

  // Without dialogs both calls report an error, which a caller can tell apart from a user who
  // cancelled.
  NoDialogs headless;
  EXPECT_FALSE(app::choose_transcode_files(headless));
  EXPECT_FALSE(app::scan_transcode_directory(headless));
}

}  // namespace
}  // namespace plumacast::test_transcode
