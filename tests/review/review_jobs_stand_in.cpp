// Whole transcript jobs with the stand-in worker in place of the real one,
// which answers at a pace the test sets and logs every frame it reads: a
// recording touched while it is being read, the worker's thread count
// following an active recording, when a job offers the GPU set, and a GPU
// worker that dies on a chunk.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "gpu_set_fixture.hpp"
#include "plumacast/os/cpu_features.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/review/commands.hpp"
#include "plumacast/review/queue.hpp"
#include "review_fixture.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kMedia = REVIEW_MEDIA;

class StandInJobsTest : public review_test::ReviewTest {
 protected:
  void SetUp() override {
    review_test::ReviewTest::SetUp();
    // start_review still looks for the real worker and model.
    os::set_lookup_base(fs::path(REVIEW_WORKER_BIN));
    shared_ = std::shared_ptr<core::CoreState>(&core(), [](core::CoreState*) {});
    frames_ = dir() / "frames.log";
    ::setenv("STAND_IN_FRAMES", frames_.c_str(), 1);
    ::setenv("STAND_IN_LOG", (dir() / "args.log").c_str(), 1);
  }
  void TearDown() override {
    core::background_tasks().wait_idle_for(60s);
    set_runner_for_tests(nullptr);
    os::set_processor_count_override(std::nullopt);
    os::set_fast_build_override(std::nullopt);
    ::unsetenv("STAND_IN_FRAMES");
    ::unsetenv("STAND_IN_LOG");
    ::unsetenv("STAND_IN_PACE");
  }
  // Jobs run the stand-in in `mode`; `adjust` may change the job first.
  void use_stand_in(std::string mode, std::function<void(core::QueuedReviewJob&)> adjust = {}) {
    set_runner_for_tests(
        [this, mode, adjust](core::CoreState& c, const core::QueuedReviewJob& queued) {
          core::QueuedReviewJob job = queued;
          job.worker.exe = REVIEW_STAND_IN;
          job.worker.model = mode;
          if (adjust) adjust(job);
          return run_job(c, job, manifest_);
        });
  }
  // The test set in the application's package folder, pinned by the
  // manifest the jobs get, on a processor that runs the fast build.
  fs::path install_test_set() {
    app().data = dir() / "data";
    const fs::path folder = app().data / "review-accelerators" / "cuda12-1.9.1";
    fs::create_directories(folder.parent_path());
    fs::copy(set_.folder, folder);
    manifest_ = set_.manifest;
    os::set_fast_build_override(true);
    return folder;
  }
  std::string launch_line() {
    std::ifstream args(dir() / "args.log");
    std::string launch;
    std::getline(args, launch);
    return launch;
  }
  std::string add(const std::string& id, const std::string& media, const std::string& name) {
    const fs::path file = videos() / name;
    fs::copy_file(kMedia / media, file, fs::copy_options::overwrite_existing);
    add_recording(id, file.string());
    return file.string();
  }
  std::string status(const std::string& job) {
    return sql("SELECT status FROM review_jobs WHERE id='" + job + "';");
  }
  std::string wait_final(const std::string& job) {
    const auto end = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      std::string s = status(job);
      if (s != "queued\n" && s != "running\n") return s;
      if (std::chrono::steady_clock::now() > end) return "timeout";
      std::this_thread::sleep_for(100ms);
    }
  }
  std::string frames() {
    std::ifstream in(frames_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Waits (bounded) until the worker has read `line` `times` times.
  bool wait_frame(const std::string& line, int times = 1) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream in(frames());
      int seen = 0;
      for (std::string l; std::getline(in, l);) seen += l == line;
      if (seen >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::shared_ptr<core::CoreState> shared_;
  fs::path frames_;
  review_test::TestSet set_;
  review::gpu::Manifest manifest_ = review::gpu::builtin();
};

TEST_F(StandInJobsTest, ATouchedRecordingFailsAfterTheLastChunkAndQueuesAgain) {
  const std::string file = add("rec1", "rec95.mp4", "a.mp4");
  ::setenv("STAND_IN_PACE", "0.5", 1);
  use_stand_in("speak");
  auto id = start_review(shared_, "rec1", file);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(wait_frame("audio"));
  fs::last_write_time(file, fs::last_write_time(file) + 3s);
  EXPECT_EQ(wait_final(*id), "failed\n");
  EXPECT_EQ(sql("SELECT error FROM review_jobs WHERE id='" + *id + "';"),
            "录制文件在识别期间发生变化，请重新选择完成的文件\n");
  // Every chunk was read and answered before the change counted.
  EXPECT_EQ(frames(), "audio\naudio\naudio\naudio\n");
  EXPECT_EQ(sql("SELECT count(*) FROM review_segments;"), "4\n");
  // The queue lets go of the job just after its row is final.
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !core::is_idle(core().review) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }

  // Held until the test has looked at the queued job.
  std::atomic<bool> release{false};
  ::unsetenv("STAND_IN_PACE");
  use_stand_in("speak", [&release](core::QueuedReviewJob&) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!release.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
  });
  auto again = start_review(shared_, "rec1", file);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(sql("SELECT status,segment_count,processed_ms,error FROM review_jobs;"),
            "queued|0|0|\n");
  EXPECT_EQ(sql("SELECT count(*) FROM review_segments;"), "0\n");
  release.store(true);
  EXPECT_EQ(wait_final(*id), "completed\n") << sql("SELECT error FROM review_jobs;");
  EXPECT_EQ(sql("SELECT count(*), min(sequence), max(sequence) FROM review_segments;"), "4|0|3\n");
}

TEST_F(StandInJobsTest, ThreadsFollowAnActiveRecording) {
  os::set_processor_count_override(std::optional<std::size_t>(16));
  const std::string file = add("rec1", "rec95.mp4", "a.mp4");
  ::setenv("STAND_IN_PACE", "1", 1);
  use_stand_in("answer", [](core::QueuedReviewJob& job) { job.options.performance = "fast"; });
  auto id = start_review(shared_, "rec1", file);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_TRUE(wait_frame("audio"));
  auto task = std::make_shared<core::ActiveTask>();
  task->recording.room_id = "live";
  {
    std::lock_guard lock(core().active_recordings.mutex);
    core().active_recordings.value["live"] = task;
  }
  ASSERT_TRUE(wait_frame("threads 2")) << frames();
  {
    std::lock_guard lock(core().active_recordings.mutex);
    core().active_recordings.value.clear();
  }
  EXPECT_EQ(wait_final(*id), "completed\n") << sql("SELECT error FROM review_jobs;");
  std::ifstream args(dir() / "args.log");
  std::string launch;
  std::getline(args, launch);
  EXPECT_EQ(launch, "answer --threads 8");
  EXPECT_EQ(frames(), "audio\nthreads 2\naudio\nthreads 8\naudio\naudio\n");
}

TEST_F(StandInJobsTest, TheGpuSetIsOfferedOnlyWhenEveryConditionHolds) {
  os::set_processor_count_override(std::optional<std::size_t>(4));
  const fs::path folder = install_test_set();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void(core::QueuedReviewJob&)> adjust;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"all conditions", [] {}, {}, true},
      {"prefer_gpu false", [] {},
       [](core::QueuedReviewJob& job) { job.options.prefer_gpu = false; }, false},
      {"no AVX2", [] { os::set_fast_build_override(false); }, {}, false},
      {"a component missing", [&] { fs::remove(folder / "libggml-cuda.so.0"); }, {}, false},
      {"a build that offers no set", [this] { manifest_ = review::gpu::Manifest{}; }, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    c.change();
    use_stand_in("speak", c.adjust);
    const std::string rec = "rec" + std::to_string(++n);
    auto id = start_review(shared_, rec, add(rec, "rec95.mp4", rec + ".mp4"));
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(wait_final(*id), "completed\n") << c.what;
    EXPECT_EQ(launch_line(),
              c.offered ? "speak --threads 3 --gpu-dir " + folder.string() : "speak --threads 3")
        << c.what;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='review_cpu_fallback';"), "0\n");
}

TEST_F(StandInJobsTest, AGpuWorkerDyingOnAChunkIsReplacedAndTheChunkSentAgain) {
  install_test_set();
  use_stand_in("gpu_crash_at:1");
  const std::string file = add("rec1", "rec95.mp4", "a.mp4");
  auto id = start_review(shared_, "rec1", file);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  ASSERT_EQ(wait_final(*id), "completed\n") << sql("SELECT error FROM review_jobs;");
  // The second chunk reached the GPU worker, then the processor worker.
  EXPECT_EQ(frames(), "cuda audio\ncuda audio\naudio\naudio\naudio\n");
  EXPECT_EQ(launch_line().find("--gpu-dir"), std::string::npos) << launch_line();
  EXPECT_EQ(sql("SELECT level,room_id,room_name,message,details FROM event_logs "
                "WHERE event='review_cpu_fallback';"),
            "info|||显卡识别中断，已切换兼容识别并重试本段|\n");
  EXPECT_EQ(sql("SELECT group_concat(sequence || ':' || start_ms, ' ') FROM "
                "(SELECT * FROM review_segments ORDER BY sequence);"),
            "0:0 1:30000 2:60000 3:90000\n");
  auto runtime = review_runtime_command(core());
  ASSERT_TRUE(runtime);
  EXPECT_NE(runtime->find(R"("backend":"cpu")"), std::string::npos) << *runtime;
  EXPECT_NE(runtime->find(R"("fallback":true)"), std::string::npos) << *runtime;
}

// Cancelled while the GPU worker is still starting: the job ends cancelled
// and no processor worker is started in its place.
TEST_F(StandInJobsTest, AJobCancelledWhileTheGpuWorkerStartsDoesNotFallBack) {
  install_test_set();
  use_stand_in("gpu_silent");
  auto id = start_review(shared_, "rec1", add("rec1", "rec95.mp4", "a.mp4"));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // On a busy machine the worker has started later than half a minute after
  // the job.
  for (const auto end = std::chrono::steady_clock::now() + 120s;
       launch_line().find("--gpu-dir") == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(launch_line().find("--gpu-dir"), std::string::npos) << launch_line();
  ASSERT_TRUE(cancel_job(core(), *id));
  EXPECT_EQ(wait_final(*id), "cancelled\n");
  EXPECT_EQ(sql("SELECT error FROM review_jobs;"), "本地识别已取消\n");
  // The only start was the GPU one.
  EXPECT_NE(launch_line().find("--gpu-dir"), std::string::npos) << launch_line();
  EXPECT_EQ(frames(), "");
  EXPECT_EQ(sql("SELECT count(*) FROM event_logs WHERE event='review_cpu_fallback';"), "0\n");
}

}  // namespace
}  // namespace plumacast::review
