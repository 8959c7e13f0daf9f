// The worker conversation over real pipes: a stand-in worker for what the
// real one never does (bad ready frames, frame lengths at the limit, early
// exit, silence, ignoring the end of its input), and the real worker on the
// build's test model.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/temp_dir.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/review/audio.hpp"
#include "plumacast/review/local.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kStandIn = REVIEW_STAND_IN;

// Each call makes a new flag that is not cancelled. A test that wants to cancel keeps the returned
// pointer and sets it later.
core::CancelFlag flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

std::unique_ptr<ReviewWorker> stand_in(const std::string& mode, std::uint32_t threads = 6) {
  auto w = spawn_worker(kStandIn, mode, threads, std::nullopt);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message);
  return w ? std::move(*w) : nullptr;
}

std::string error_of(const base::Status& st) {
  return st ? "ok" : st.error().message;
}

TEST(WorkerPipes, ReadyVariants) {
  struct Case {
    std::string ready;
    std::string error;
  };
  // Only the integer 2 passes as the version: 2.0 is refused although it is numerically equal. A
  // missing "ready" counts like false, and the backend name must match in case.
  const std::vector<Case> cases = {
      {R"({"ready":true,"version":2,"backend":"cpu"})", "ok"},
      {R"({"ready":true,"version":3,"backend":"cpu"})", "本地识别组件版本不匹配"},
      {R"({"ready":true,"version":2.0,"backend":"cpu"})", "本地识别组件版本不匹配"},
      {R"({"ready":false,"version":2,"backend":"cpu"})", "本地识别组件版本不匹配"},
      {R"({"version":2,"backend":"cpu"})", "本地识别组件版本不匹配"},
      {R"({"ready":true,"version":2,"backend":"CUDA"})", "识别设备响应异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ready);
    auto w = stand_in("ready:" + c.ready);
    ASSERT_TRUE(w);
    EXPECT_EQ(error_of(wait_ready(*w, flag())), c.error);
    if (c.error == "ok") {
      EXPECT_EQ(w->backend, "cpu");
    }
    // A worker whose ready frame was refused is killed at once; the accepted one gets the end of
    // its input and has to exit cleanly.
    EXPECT_EQ(error_of(finish_worker(*w, c.error != "ok")), "ok");
  }
  auto gone = stand_in("exit");
  EXPECT_EQ(error_of(wait_ready(*gone, flag())), "本地识别组件提前退出，请重新安装或重试");
  (void)finish_worker(*gone, true);
  // The thread count is checked by spawn_worker itself. 0 and 17 are refused, while the default of
  // 6 above is accepted.
  EXPECT_EQ(spawn_worker(kStandIn, "ready", 17, std::nullopt).error().message, "识别线程数无效");
  EXPECT_EQ(spawn_worker(kStandIn, "ready", 0, std::nullopt).error().message, "识别线程数无效");
  EXPECT_EQ(spawn_worker("/nonexistent/vocalis", "m", 2, std::nullopt).error().message,
            "本地识别组件无法启动，请检查安装完整性");
}

TEST(WorkerPipes, FrameLimitsAndLaunchArguments) {
  test_support::TempDir tmp;
  const fs::path log = tmp.path() / "args";
  // Set before the spawn, because a child process gets its environment when it starts.
  setenv("STAND_IN_LOG", log.c_str(), 1);
  // The accepted length comes last because the log is read after the loop and its first line is
  // expected to show that run's arguments.
  for (std::uint32_t n : {0u, 1'100'001u, 1'100'000u}) {
    SCOPED_TRACE(n);
    auto w = stand_in("len:" + std::to_string(n));
    ASSERT_TRUE(w);
    ASSERT_EQ(error_of(wait_ready(*w, flag())), "ok");
    auto reply = request(*w, "RIFF", flag());
    if (n == 1'100'000u) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ((*reply)["output"]["text"], "");
    } else {
      ASSERT_FALSE(reply.has_value());
      // A length of 0 gets the same error as one byte too many, while exactly 1100000 is accepted.
      EXPECT_EQ(reply.error().message, "本地识别响应超过安全限制");
    }
    EXPECT_EQ(error_of(finish_worker(*w, true)), "ok");
  }
  // Later workers must not inherit the variable: the log's folder goes away with this test.
  unsetenv("STAND_IN_LOG");
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "len:1100000 --threads 6");

  auto w = stand_in("ignore_eof");
  ASSERT_EQ(error_of(wait_ready(*w, flag())), "ok");
  EXPECT_EQ(request(*w, "", flag()).error().message, "识别音频超过安全限制");
  EXPECT_EQ(request(*w, std::string(1'100'001, 'a'), flag()).error().message,
            "识别音频超过安全限制");
  auto set = flag();
  set->store(true);
  EXPECT_EQ(request(*w, "RIFF", set).error().message, "本地识别已取消");
  // The same worker still answers after two refused payloads and a cancelled request, so none of
  // them upsets the frame exchange.
  auto control = request(*w, R"({"kind":"threads","threads":2})", flag());
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ((*control)["threads"], 2);
}

TEST(WorkerPipes, CancelAndShutdown) {
  // A request to a worker that never answers ends soon after the cancel.
  auto slow = stand_in("slow");
  ASSERT_EQ(error_of(wait_ready(*slow, flag())), "ok");
  auto cancel = flag();
  // The flag has to be raised from another thread, since this one is blocked inside request.
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    cancel->store(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = request(*slow, "RIFF", cancel);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the fatal assertion below, because returning with a joinable std::thread would
  // terminate the program.
  setter.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().message, "本地识别已取消");
  // 300 ms pass before the cancel is set; the other 300 ms are what request may take to notice it.
  EXPECT_LT(took, 300ms + 300ms);
  // Read while the process is still there; the check after finish_worker needs the number.
  const int pid = slow->process.pid();
  EXPECT_EQ(error_of(finish_worker(*slow, true)), "ok");
  // Signal 0 sends nothing and only tests that the pid exists. A child that had exited but was not
  // waited for would still be found, so this also checks that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);

  // Ignoring the end of its input: killed after 3 s, reported unless
  // kill_now was asked.
  auto stubborn = stand_in("ignore_eof");
  ASSERT_EQ(error_of(wait_ready(*stubborn, flag())), "ok");
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(finish_worker(*stubborn, false)), "本地识别组件异常退出，任务未标记完成");
  // The 2900 ms bound leaves 100 ms of slack under the 3 s wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 2900ms);
  // The first call has already reported the bad exit, so repeating it is harmless and gives "ok".
  EXPECT_EQ(error_of(finish_worker(*stubborn, false)), "ok");  // second call
  EXPECT_EQ(request(*stubborn, "RIFF", flag()).error().message, "识别已停止");

  auto crash = stand_in("crash_at:1");
  ASSERT_EQ(error_of(wait_ready(*crash, flag())), "ok");
  ASSERT_TRUE(request(*crash, "RIFF", flag()).has_value());
  // The first request is answered and the second finds the worker gone: crash_at counts requests
  // from 0.
  EXPECT_EQ(request(*crash, "RIFF", flag()).error().message,
            "本地识别组件提前退出，请重新安装或重试");
  EXPECT_EQ(error_of(finish_worker(*crash, false)), "本地识别组件异常退出，任务未标记完成");
}

#ifdef REVIEW_WORKER_BIN
TEST(WorkerPipes, RealWorkerOnTheTestModel) {
  const fs::path bin = REVIEW_WORKER_BIN;
  os::set_lookup_base(bin);
  auto location = locate_worker();
  ASSERT_TRUE(location.has_value()) << location.error().message;
  // Which binary is expected depends on the processor running the test.
  EXPECT_EQ(location->exe.filename(), cpu_supports_fast_build() ? "vocalis-fast" : "vocalis");
  auto w = spawn_worker(location->exe, location->model, 2, std::nullopt);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  ASSERT_EQ(error_of(wait_ready(**w, flag())), "ok");
  EXPECT_EQ((*w)->backend, "cpu");
  // One second of silence: the silent reply.
  auto wav = review::wrap_wav(std::string(32'000, '\0'));
  auto reply = request(**w, *wav, flag());
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_TRUE(reply->contains("output"));
  // Control messages go through the same request call as audio.
  auto control = request(**w, R"({"kind":"threads","threads":1})", flag());
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ((*control)["configured"], true);
  EXPECT_EQ(error_of(finish_worker(**w, false)), "ok");

  // An empty lookup folder: no worker.
  test_support::TempDir empty;
  // Done last, because it points the lookup away from the real worker.
  os::set_lookup_base(empty.path());
  EXPECT_TRUE(locate_worker().error().message.starts_with("缺少侧车程序："));
}
#endif

}  // namespace
}  // namespace plumacast::review
