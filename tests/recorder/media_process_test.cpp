/*
 * Runs /bin/sh scripts through run_ffmpeg_job in place of ffmpeg and checks what comes back: the
 * exit status, the stderr bytes kept, and the error on a timeout or a failed start. Expected
 * stderr is built from kPrefixBytes, kTruncatedMarker and kTailBytes, so the tests follow those
 * constants if they change. The last two tests go one level lower, to await_output_with_timeout on
 * a spawned child and read_output_capped on a bare pipe.
 */
#include "plumacast/recorder/media_process.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace plumacast::recorder {
namespace {

using namespace std::chrono_literals;

// A stderr text of `n` bytes whose every position can be told apart.
std::string numbered_bytes(std::size_t n) {
  // Joins 0,1,2,... with commas until at least n bytes are there, then cuts: for n = 5 the loop
  // stops at "0,1,2," and resize leaves "0,1,2".
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ",";
  s.resize(n);
  return s;
}

os::Command printing_job(const std::filesystem::path& file) {
  os::Command c("/bin/sh");
  // The path arrives as $0, the first argument after the script, so it needs no quoting inside the
  // script text.
  c.arg("-c").arg("cat \"$0\" >&2; echo out-is-dropped").arg(file.string());
  return c;
}

TEST(MediaProcessTest, CapturesSmallOutputWholeAndLargeOutputAsPrefixMarkerTail) {
  test_support::TempDir dir;
  for (const std::size_t size : {std::size_t{10}, std::size_t{32768}, std::size_t{40000}}) {
    SCOPED_TRACE(size);
    const std::string text = numbered_bytes(size);
    const auto file = dir.path() / ("out" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << text;
    auto result = run_ffmpeg_job(printing_job(file), 10s);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->status.success());
    // Text that exactly fills prefix and tail still counts as whole; the marker appears only once
    // bytes are dropped.
    if (size <= kPrefixBytes + kTailBytes) {
      EXPECT_EQ(result->stderr_bytes, text);
    } else {
      EXPECT_EQ(result->stderr_bytes.size(), kPrefixBytes + kTruncatedMarker.size() + kTailBytes);
      EXPECT_EQ(result->stderr_bytes, text.substr(0, kPrefixBytes) + std::string(kTruncatedMarker) +
                                          text.substr(size - kTailBytes));
    }
  }
  EXPECT_EQ(kTruncatedMarker.size(), 64u);
}

TEST(MediaProcessTest, ReportsExitCodeOfFailedJob) {
  os::Command c("/bin/sh");
  c.arg("-c").arg("echo 'Invalid data found' >&2; exit 3");
  auto result = run_ffmpeg_job(std::move(c), 10s);
  // A job that exits with 3 is still a result, not an error: callers must look at status.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status.code, 3);
  EXPECT_EQ(result->stderr_bytes, "Invalid data found\n");
}

TEST(MediaProcessTest, JobPastItsTimeOutIsKilledAndReapedBeforeTheError) {
  test_support::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  os::Command c("/bin/sh");
  // exec keeps the shell's pid, so the pid written by $$ is that of the sleep itself and the /proc
  // check below looks at the right process.
  c.arg("-c").arg("echo $$ > \"$0\"; echo started >&2; exec sleep 30").arg(pid_file.string());
  const auto began = std::chrono::steady_clock::now();
  auto result = run_ffmpeg_job(std::move(c), 500ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(result);
  EXPECT_TRUE(is_job_timeout(result.error()));
  EXPECT_EQ(result.error().message, "FFmpeg 后台处理超时；子进程已退出并回收，源文件保留");
  EXPECT_LT(took, 10s);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Reaped, not merely killed: no /proc entry, not even a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(MediaProcessTest, StartFailureIsTheChildLayersError) {
  auto result = run_ffmpeg_job(os::Command("/nonexistent/ffmpeg"), 5s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("无法启动 ")) << result.error().message;
}

TEST(MediaProcessTest, AwaitReportsDeadlineWhileChildRuns) {
  os::Command c("/bin/sh");
  c.arg("-c").arg("exec sleep 30").stderr_mode(os::Stdio::pipe);
  auto child = c.spawn();
  ASSERT_TRUE(child);
  os::Fd stream = std::move(child->stderr_pipe());
  auto awaited =
      await_output_with_timeout(*child, stream, std::chrono::steady_clock::now() + 200ms);
  // The outer value says nothing failed; the empty inner one says the deadline came first. The
  // child is left running, hence no status.
  ASSERT_TRUE(awaited);
  EXPECT_FALSE(awaited->has_value());
  EXPECT_FALSE(child->status().has_value());
}

TEST(MediaProcessTest, ReadOutputCappedReadsPipeToTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  os::Fd read_end(fds[0]);
  // A thread of its own keeps a write larger than the pipe's buffer from blocking the test.
  // Closing the write end gives the reader its end of file.
  std::thread writer([w = fds[1]] {
    const std::string text = numbered_bytes(50000);
    [[maybe_unused]] auto n = ::write(w, text.data(), text.size());
    ::close(w);
  });
  auto captured = read_output_capped(read_end);
  writer.join();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->size(), kPrefixBytes + kTruncatedMarker.size() + kTailBytes);
  EXPECT_TRUE(captured->ends_with(numbered_bytes(50000).substr(50000 - kTailBytes)));
}

}  // namespace
}  // namespace plumacast::recorder
