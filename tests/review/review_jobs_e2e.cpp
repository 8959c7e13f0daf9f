// Whole transcript jobs over a real core: start_review on a made recording,
// the queue worker, the runner with the real worker on the test model and
// ffmpeg, then what the database holds; cancelling running and waiting
// jobs; a runner that throws; a GPU set offered to a worker that cannot use
// it; the GPU test worker on the fake set crashing in the middle of a job.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "gpu_set_fixture.hpp"
#include "plumacast/os/cpu_features.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/review/commands.hpp"
#include "plumacast/review/queue.hpp"
#include "plumacast/store/review_store.hpp"
#include "review_fixture.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kMedia = REVIEW_MEDIA;

// Runs jobs through the real start_review and the queue, then judges them from outside: helpers
// read rows with the sqlite3 tool, so results keep its trailing newline and every expected string
// ends in "\n".
class JobsTest : public review_test::ReviewTest {
 protected:
  // The base set-up must come first, because it builds the core that core() dereferences below.
  void SetUp() override {
    review_test::ReviewTest::SetUp();
    os::set_lookup_base(fs::path(REVIEW_WORKER_BIN));
    // start_review takes a shared pointer, so this one wraps the fixture's core with a deleter
    // that does nothing; the fixture stays the owner. A job still holding a copy does not keep the
    // core alive, which is why TearDown waits for the background tasks.
    shared_ = std::shared_ptr<core::CoreState>(&core(), [](core::CoreState*) {});
  }
  void TearDown() override {
    // Later jobs must not pick up a runner made by this test, so it goes before the wait. The
    // build override and the fake GPU variables are cleared after the wait, so a job that is still
    // ending sees the same settings as when it began.
    set_runner_for_tests(nullptr);
    core::background_tasks().wait_idle_for(60s);
    os::set_fast_build_override(std::nullopt);
    ::unsetenv("PLUMACAST_FAKE_GPU");
    ::unsetenv("PLUMACAST_FAKE_GPU_EVENTS");
  }
  // Puts a private copy of the media in the videos folder and seeds a finished recording whose
  // file_path is exactly the returned string. Tests hand that string to start_review, which
  // refuses a path that does not belong to the recording.
  std::string add(const std::string& id, const std::string& media, const std::string& name) {
    const fs::path file = videos() / name;
    fs::copy_file(kMedia / media, file, fs::copy_options::overwrite_existing);
    add_recording(id, file.string());
    return file.string();
  }
  std::string status(const std::string& job) {
    return sql("SELECT status FROM review_jobs WHERE id='" + job + "';");
  }
  // Waits (bounded) until the job is in a final state and its end is in
  // the event log, which the worker writes just after the final status.
  std::string wait_final(const std::string& job, std::chrono::seconds limit = 240s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string s = status(job);
      // A final status alone is not enough until the limit passes, since the log entry follows it.
      // After the limit a final status is returned even without its entry, so the status check
      // still passes and a later check of the log shows the gap.
      if (s != "queued\n" && s != "running\n" &&
          (finished_logged(job) || std::chrono::steady_clock::now() > end))
        return s;
      // Reached only while the job is still queued or running. The text has no newline, so it
      // can't equal any status read from the database.
      if (std::chrono::steady_clock::now() > end) return "timeout";
      std::this_thread::sleep_for(200ms);
    }
  }
  bool finished_logged(const std::string& job) {
    // The details of this event start with the job id followed by " |", and the pattern is
    // anchored there. Job ids hold only hex digits and hyphens, so nothing in them acts as a LIKE
    // wildcard.
    return sql("SELECT count(*) FROM event_logs WHERE event='review_finished' AND details LIKE '" +
               job + " |%';") != "0\n";
  }
  // Polls every 50 ms, so a job that enters and leaves the running state between two polls is
  // missed and gives false after the full minute. Use it with media long enough to be seen
  // running.
  bool wait_running(const std::string& job) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (status(job) == "running\n") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Process ids of this test's direct children, one per line. An empty string means that no worker
  // or ffmpeg is left behind; pgrep does not list itself.
  std::string children() {
    return store_test::run_program({"pgrep", "-P", std::to_string(::getpid())}, "").output;
  }
  std::shared_ptr<core::CoreState> shared_;
};

TEST_F(JobsTest, WholeRecordingEndToEnd) {
  const std::string file = add("rec1", "rec95.mp4", "a.mp4");
  auto id = start_review(shared_, "rec1", file);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The id has the form of a random UUID: version digit 4, and a variant digit from 8 to b.
  EXPECT_TRUE(std::regex_match(
      *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Asking again while it is waiting or running gives the same id.
  EXPECT_EQ(start_review(shared_, "rec1", file).value(), *id);
  ASSERT_EQ(wait_final(*id), "completed\n") << sql("SELECT error FROM review_jobs;");
  const std::string row = sql(
      "SELECT total_ms,processed_ms,segment_count,error FROM review_jobs WHERE id='" + *id + "';");
  std::uint64_t total = 0, processed = 0, count = 0;
  ASSERT_EQ(std::sscanf(row.c_str(), "%lu|%lu|%lu|", &total, &processed, &count), 3) << row;
  EXPECT_NEAR(static_cast<double>(total), 95'064.0, 60.0);
  // The values are unsigned, so the smaller is taken from the larger; a plain difference would
  // wrap to a huge number when processed is below total.
  EXPECT_LE(processed > total ? processed - total : total - processed, 1000u);
  // Sequences must run from 0 without gaps, so the highest plus one equals the stored count. With
  // no segments the coalesce defaults give 0|0|0, which still agrees with a segment_count of 0.
  EXPECT_EQ(sql("SELECT count(*), coalesce(min(sequence),0), coalesce(max(sequence),-1)+1 FROM "
                "review_segments "
                "WHERE job_id='" +
                *id + "';"),
            std::to_string(count) + "|0|" + std::to_string(count) + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM review_segments WHERE start_ms>=end_ms OR end_ms>95064;"),
            "0\n");
  // Comparing the whole output also proves that there was one start and one finish, although
  // start_review was called twice.
  EXPECT_EQ(
      sql("SELECT level,event,details FROM event_logs WHERE event LIKE 'review_%' ORDER BY id;"),
      "info|review_started|" + *id + "\ninfo|review_finished|" + *id + " | \n");
  EXPECT_EQ(children(), "");
  // Complete: a new start returns the id and queues nothing.
  EXPECT_EQ(start_review(shared_, "rec1", file).value(), *id);
  EXPECT_EQ(status(*id), "completed\n");
  auto rt = core::runtime_status(core().review);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->job_id, *id);
  // The elapsed time must stop with the job: two readings 50 ms apart have to be equal.
  const auto elapsed = rt->elapsed_ms;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runtime_status(core().review)->elapsed_ms, elapsed);
}

TEST_F(JobsTest, CancelRunningAndWaitingJobs) {
  const std::string a = add("rec1", "rec95.mkv", "a.mkv");
  const std::string b = add("rec2", "rec95.mp4", "b.mp4");
  auto first = start_review(shared_, "rec1", a);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto second = start_review(shared_, "rec2", b);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // The second job can only be tested as a waiting one while the first occupies the queue worker.
  ASSERT_TRUE(wait_running(*first));

  ASSERT_TRUE(cancel_job(core(), *second).has_value());
  // Read at once, without wait_final: a waiting job is closed by cancel_job itself and writes no
  // review_finished entry, so wait_final would sit out its whole limit.
  EXPECT_EQ(sql("SELECT status,error FROM review_jobs WHERE id='" + *second + "';"),
            "cancelled|已取消等待中的逐字稿\n");
  EXPECT_EQ(cancel_job(core(), *second).error().message, "该逐字稿任务已结束");

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_job(core(), *first).has_value());
  EXPECT_EQ(wait_final(*first, 30s), "cancelled\n");
  // The 30 s limit above only bounds the wait; the real demand is that a running job stops within
  // 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(sql("SELECT error FROM review_jobs WHERE id='" + *first + "';"), "本地识别已取消\n");
  // A single row is expected for two cancelled jobs, because only the one that ran logs its end.
  EXPECT_EQ(sql("SELECT level,message FROM event_logs WHERE event='review_finished';"),
            "info|逐字稿生成已取消\n");
  // The job's row becomes final before the queue has let go of it, so the checks for children and
  // an idle queue need this wait.
  core::background_tasks().wait_idle_for(30s);
  EXPECT_EQ(children(), "");
  EXPECT_TRUE(is_idle(core().review));
}

TEST_F(JobsTest, AThrowingRunnerFailsOnlyItsJob) {
  const std::string a = add("rec1", "rec95.ts", "a.ts");
  const std::string b = add("rec2", "rec95.flv", "b.flv");
  // Only the first recording's job throws; the second goes to the normal runner, which shows that
  // the queue worker survives the exception.
  set_runner_for_tests([](core::CoreState& c, const core::QueuedReviewJob& job) -> base::Status {
    if (job.recording_id == "rec1") throw std::runtime_error("boom");
    return run_job(c, job);
  });
  auto first = start_review(shared_, "rec1", a);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto second = start_review(shared_, "rec2", b);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(wait_final(*first), "failed\n");
  // The stored error is a general message for the user; the exception's own text, "boom", does not
  // appear in it.
  EXPECT_EQ(sql("SELECT error FROM review_jobs WHERE id='" + *first + "';"),
            "逐字稿后台发生异常，请重试或导出诊断信息\n");
  EXPECT_EQ(wait_final(*second), "completed\n") << sql("SELECT error FROM review_jobs;");
}

TEST_F(JobsTest, StartRefusals) {
  const std::string file = add("rec1", "rec95.mp4", "a.mp4");
  // The path offered for this recording equals its file_path, yet it is refused because the parts
  // list names another file.
  add_recording("parts", file, "[\"" + (videos() / "p1.mp4").string() + "\"]");
  // No file is made at this path, and the next statement clears ended_at, so the recording counts
  // as unfinished.
  add_recording("pct", (videos() / "a%d.mp4").string());
  sql("UPDATE recordings SET ended_at=NULL WHERE id='pct';");
  std::ofstream(videos() / "small.mp4") << std::string(1023, 'x');
  add_recording("small", (videos() / "small.mp4").string());
  struct Case {
    std::string recording, path, error;
  };
  const std::vector<Case> cases = {
      {"nope", file, "录像任务不存在"},
      {"parts", file, "请等待录像收尾、校验完成后，选择实际录制文件"},
      {"pct", (videos() / "a%d.mp4").string(), "请等待录像收尾、校验完成后，选择实际录制文件"},
      {"rec1", file + "x", "请等待录像收尾、校验完成后，选择实际录制文件"},
      {"small", (videos() / "small.mp4").string(), "录制文件为空或过小"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recording);
    auto r = start_review(shared_, c.recording, c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // The recording and path used here are valid, so the exit flag is the only reason to refuse. It
  // is reset afterwards so that the next start reaches the worker lookup.
  core().exiting.store(true);
  EXPECT_EQ(start_review(shared_, "rec1", file).error().message,
            "软件正在安全退出，不能开始逐字稿");
  core().exiting.store(false);
  // No worker where the lookup looks: reported after measuring.
  test_support::TempDir empty;
  fs::create_directories(empty.path() / "bin");
  // ffmpeg has to be found, or the start would fail on it before the missing worker is noticed.
  fs::create_symlink("/usr/bin/ffmpeg", empty.path() / "bin" / "ffmpeg");
  os::set_lookup_base(empty.path() / "bin");
  EXPECT_TRUE(start_review(shared_, "rec1", file).error().message.starts_with("缺少侧车程序："));
  // Covers every refusal above: none of them may leave a job row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM review_jobs;"), "0\n");
}

// This build's worker refuses any GPU folder: the job goes on with a
// processor worker and says so once.
TEST_F(JobsTest, AGpuWorkerThatNeverBecomesReadyFallsBackToTheProcessor) {
  if (!os::cpu_supports_fast_build()) GTEST_SKIP() << "no GPU set is offered without AVX2";
  review_test::TestSet set;
  app().data = dir() / "data";
  fs::create_directories(app().data / "review-accelerators");
  // The parent folder is made first because the copy creates only the last folder itself.
  fs::copy(set.folder, app().data / "review-accelerators" / "cuda12-1.9.1");
  // Passes the test set's own manifest to run_job, so that the files copied above are the ones the
  // job expects.
  set_runner_for_tests([&set](core::CoreState& c, const core::QueuedReviewJob& job) {
    return run_job(c, job, set.manifest);
  });
  const std::string file = add("rec1", "rec95.mp4", "a.mp4");
  auto id = start_review(shared_, "rec1", file);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_EQ(wait_final(*id), "completed\n") << sql("SELECT error FROM review_jobs;");
  // The whole output is one row, so a second fallback message would fail the test too. The room
  // columns are empty.
  EXPECT_EQ(sql("SELECT level,room_id,room_name,message,details FROM event_logs "
                "WHERE event='review_cpu_fallback';"),
            "info|||显卡暂不可用，已使用兼容识别|\n");
  EXPECT_NE(sql("SELECT segment_count FROM review_jobs;"), "0\n");
  auto runtime = review_runtime_command(core());
  ASSERT_TRUE(runtime);
  EXPECT_NE(runtime->find(R"("backend":"cpu")"), std::string::npos) << *runtime;
  EXPECT_NE(runtime->find(R"("fallback":true)"), std::string::npos) << *runtime;
  EXPECT_EQ(children(), "");
}

// The fake whisper records each full run and aborts in the second, as a
// faulting driver would; the first chunk's segments are the fake's fixed
// ones, the second's come from the real model in the processor worker that
// the same program becomes without a GPU folder.
TEST_F(JobsTest, AGpuWorkerCrashingOnTheSecondChunkIsReplacedAndTheChunkSentAgain) {
  app().data = dir() / "data";
  const fs::path set = app().data / "review-accelerators" / "cuda12-1.9.1";
  fs::create_directories(set);
  for (auto name : review::gpu::kComponentNames) {
    fs::copy_file(fs::path(REVIEW_GPU_FAKE_DIR) / name, set / name);
  }
  std::ifstream manifest_file(REVIEW_GPU_FAKE_MANIFEST);
  std::stringstream manifest_text;
  manifest_text << manifest_file.rdbuf();
  auto manifest = review::gpu::parse_manifest(manifest_text.str());
  ASSERT_TRUE(manifest) << manifest.error().message;
  // The test worker's whisper is the portable build.
  os::set_fast_build_override(true);
  const fs::path events = dir() / "gpu_events.txt";
  ::setenv("PLUMACAST_FAKE_GPU", "crash:2", 1);
  ::setenv("PLUMACAST_FAKE_GPU_EVENTS", events.c_str(), 1);
  // The queued job is const, so a copy is changed to start the GPU test worker instead of the
  // program start_review found.
  set_runner_for_tests([&manifest](core::CoreState& c, const core::QueuedReviewJob& queued) {
    core::QueuedReviewJob job = queued;
    job.worker.exe = REVIEW_GPU_TEST_WORKER;
    return run_job(c, job, *manifest);
  });
  const std::string file = add("rec1", "rec65_twice.mp4", "a.mp4");
  auto id = start_review(shared_, "rec1", file);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_EQ(wait_final(*id), "completed\n") << sql("SELECT error FROM review_jobs;");

  // Both speaking chunks reached the GPU worker, which died in the second.
  std::ifstream event_file(events);
  std::string runs;
  for (std::string line; std::getline(event_file, line);) {
    // Keeps only the call number and sample count; a line without " strategy=" is kept whole, as
    // substr then runs to the end.
    if (line.starts_with("full ")) runs += line.substr(0, line.find(" strategy=")) + "\n";
    EXPECT_NE(line, "free") << "the GPU worker ended cleanly";
  }
  // 480000 samples are 30 s at whisper's 16 kHz, one full chunk. There is no third call, so the
  // repeated chunk went to another worker.
  EXPECT_EQ(runs, "full call=1 samples=480000\nfull call=2 samples=480000\n");
  EXPECT_EQ(sql("SELECT level,room_id,room_name,message,details FROM event_logs "
                "WHERE event LIKE 'review_%fallback%';"),
            "info|||显卡识别中断，已切换兼容识别并重试本段|\n");
  // The second chunk was answered again, by a worker other than the fake.
  EXPECT_EQ(sql("SELECT group_concat(start_ms || ':' || end_ms || ':' || text, ' ') FROM "
                "(SELECT * FROM review_segments WHERE start_ms < 30000 ORDER BY sequence);"),
            "0:1500:你好，世界 2000:2900:第二句\n");
  // Segments that start in the second chunk must exist, and the next check makes sure none carries
  // the fake's fixed texts. Together they show that the real model answered the repeated chunk.
  EXPECT_NE(sql("SELECT count(*) FROM review_segments WHERE start_ms >= 30000 AND start_ms < "
                "60000;"),
            "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM review_segments WHERE start_ms >= 30000 AND text IN "
                "('你好，世界', '第二句');"),
            "0\n");
  std::string count = sql("SELECT segment_count FROM review_jobs;");
  // Drops sqlite3's newline so the number can be used inside the expected row: "7\n" becomes "7"
  // and gives "7|0|7\n". A chunk stored twice or a gap left by the crash would break the match.
  count.pop_back();
  EXPECT_EQ(sql("SELECT count(*), min(sequence), max(sequence) + 1 FROM review_segments;"),
            count + "|0|" + count + "\n");
  auto runtime = review_runtime_command(core());
  ASSERT_TRUE(runtime);
  EXPECT_NE(runtime->find(R"("backend":"cpu")"), std::string::npos) << *runtime;
  EXPECT_NE(runtime->find(R"("fallback":true)"), std::string::npos) << *runtime;
  EXPECT_EQ(children(), "");
}

}  // namespace
}  // namespace plumacast::review
