/*
 * Starts real children (ffmpeg, sleep, a shell) and stops them through the input pipe that the
 * launch puts into a StdinHolder. Both stop functions share the holder's lock and the same pipe.
 * The timed form gives a plain yes or no, while the other tells an empty holder (false) from a
 * write that timed out (an error). Threads that use a holder are joined before the test ends, as
 * the holder lives on its stack.
 */
#include "plumacast/recorder/recording_process.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"

namespace plumacast::recorder {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads to the end of the stream and keeps NUL bytes, which separate the entries in /proc and let
// a caller match a whole value. A process that is gone gives an empty string.
std::string read_proc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The generated picture has no end and -re plays it at real speed, so ffmpeg runs until it is told
// to stop.
const std::vector<std::string> kLavfiToNull = {
    "-hide_banner", "-loglevel", "warning",  "-re",
    "-f",           "lavfi",     "-i",       "testsrc=size=64x64:rate=10",
    "-progress",    "pipe:1",    "-nostats", "-f",
    "null",         "-"};

TEST(RecordingProcessTest, EmptyHolderWritesNothing) {
  core::StdinHolder holder;
  const auto began = Clock::now();
  EXPECT_FALSE(core::stop_recording_process_timed(holder));
  auto r = core::stop_recording_process(holder);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_LT(Clock::now() - began, 500ms);
}

TEST(RecordingProcessTest, StopCommandEndsFfmpegAndProxyStaysOutOfTheCommandLine) {
  core::StdinHolder holder;
  auto child = launch_recording_process("/usr/bin/ffmpeg", kLavfiToNull,
                                        ffmpeg_proxy("127.0.0.1:9"), holder);
  ASSERT_TRUE(child) << child.error().message;
  const std::string environ_text = read_proc(child->pid(), "environ");
  const std::string cmdline = read_proc(child->pid(), "cmdline");
  EXPECT_NE(environ_text.find(std::string("http_proxy=http://127.0.0.1:9/") + '\0'),
            std::string::npos);
  EXPECT_NE(environ_text.find(std::string("HTTPS_PROXY=http://127.0.0.1:9/") + '\0'),
            std::string::npos);
  EXPECT_EQ(cmdline.find("127.0.0.1:9"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  const auto began = Clock::now();
  EXPECT_TRUE(core::stop_recording_process_timed(holder));
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_LT(Clock::now() - began, 5s);
  // The holder still holds the (now unread) input until the next launch.
  std::lock_guard lock(holder.mutex);
  EXPECT_TRUE(holder.fd.valid());
}

TEST(RecordingProcessTest, FullInputPipeMakesTheTimedStopFalseInTime) {
  core::StdinHolder holder;
  auto child = launch_recording_process("/bin/sleep", {"30"}, {}, holder);
  ASSERT_TRUE(child) << child.error().message;
  {
    std::lock_guard lock(holder.mutex);
    const std::string block(4096, 'x');
    // The child reads nothing, so the pipe fills. Whole blocks go first, then single bytes, until
    // not even one fits; the loops can only end because the write end doesn't block.
    while (::write(holder.fd.get(), block.data(), block.size()) > 0) {
    }
    while (::write(holder.fd.get(), "x", 1) > 0) {
    }
  }
  auto began = Clock::now();
  EXPECT_FALSE(core::stop_recording_process_timed(holder));
  auto took = Clock::now() - began;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
  auto r = core::stop_recording_process(holder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "停止指令管道写入超时");
  // A stopper that waits for the lock counts the wait in its 2 s.
  std::thread holder_of_lock([&] { (void)core::stop_recording_process(holder); });
  std::this_thread::sleep_for(200ms);
  began = Clock::now();
  EXPECT_FALSE(core::stop_recording_process_timed(holder));
  took = Clock::now() - began;
  EXPECT_LT(took, 4s);
  holder_of_lock.join();
}

TEST(RecordingProcessTest, TwoStoppersWriteOneAfterTheOther) {
  test_support::TempDir dir;
  const auto file = dir.path() / "stdin";
  core::StdinHolder holder;
  // The path is the shell's $0, so it is never parsed as script text.
  auto child =
      launch_recording_process("/bin/sh", {"-c", "cat > \"$0\"", file.string()}, {}, holder);
  ASSERT_TRUE(child) << child.error().message;
  bool a = false, b = false;
  std::thread one([&] { a = core::stop_recording_process_timed(holder); });
  std::thread two([&] { b = core::stop_recording_process_timed(holder); });
  one.join();
  two.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  // Closes the write end; without it cat would see no end of input and the wait below would run
  // out.
  holder.clear();
  ASSERT_TRUE(child->wait_for(10s));
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "q\nq\n");
}

TEST(RecordingProcessTest, LaunchFailureNamesTheSystemReasonAndKeepsTheHolder) {
  core::StdinHolder holder;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  os::Fd keep(fds[0]);
  holder.install(os::Fd(fds[1]));
  auto child = launch_recording_process("/nonexistent/ffmpeg", {}, {}, holder);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message, "无法启动 FFmpeg：No such file or directory");
  std::lock_guard lock(holder.mutex);
  // A failed launch must not replace or close the input already held, which may belong to a child
  // that is still running.
  EXPECT_EQ(holder.fd.get(), fds[1]);
}

}  // namespace
}  // namespace plumacast::recorder
