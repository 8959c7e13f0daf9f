/*
 * Real child processes are started through Command and watched from outside. run_capture collects
 * output and status in one go, while spawn hands back a Child whose pipes, waits and kills the
 * test drives itself. /proc serves as an independent witness of whether a process is running, a
 * zombie or gone. After each fixture test TearDown expects no child to be left, so a test must
 * reap or drop what it spawns; orphaned grandchildren are not counted, since they no longer belong
 * to this process. Time limits in the tests are chosen to lie well below the delay that the wrong
 * behaviour would cause.
 */
#include "plumacast/os/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "plumacast/os/thread.hpp"

namespace plumacast::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The state letter of a process in /proc, nothing when it is gone.
std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The program name stands in parentheses and may itself hold blanks or ')', so the last one is
  // searched. In "42 (a) b) S 1" it is at index 8, and the state letter S at 10.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

// Child processes of this test process, over all its threads.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  // The kernel lists children per thread that started them, so looking at the main thread alone
  // would miss those spawned from others.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) out.push_back(pid);
  }
  return out;
}

// Gone, or a zombie of some other reaper (a process whose parent died is
// handed to init, which in a container may never reap it).
bool dead(pid_t pid) {
  const auto state = proc_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

bool dies_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (dead(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, as the process may have died during the final sleep.
  return dead(pid);
}

class ChildProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test started has been reaped: no zombie, no runner.
    EXPECT_TRUE(own_children().empty());
  }

  static Command sh(const std::string& script) {
    Command c("/bin/sh");
    c.arg("-c").arg(script);
    return c;
  }

  static Captured run(Command c, CaptureOptions o = {}) {
    auto r = run_capture(std::move(c), o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    // A failed start is recorded as a test failure, yet the caller still gets an empty result, so
    // its own checks run on without touching a missing value.
    return r ? std::move(*r) : Captured{};
  }
};

TEST_F(ChildProcess, ExitCodesAndSignalsAreReported) {
  // status is the pair of exit code and signal; number folds both into one the way shells do.
  // SIGTERM is 15 on Linux, so that case expects 143.
  struct Case {
    const char* script;
    ExitStatus status;
    int number;
  } cases[] = {
      {"exit 0", {0, 0}, 0},
      {"exit 3", {3, 0}, 3},
      {"exit 255", {255, 0}, 255},
      {"kill -TERM $$", {0, SIGTERM}, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    const Captured got = run(sh(c.script));
    EXPECT_EQ(got.status, c.status) << c.script;
    EXPECT_EQ(got.status.code_or_signal(), c.number) << c.script;
    EXPECT_FALSE(got.timed_out);
  }
}

TEST_F(ChildProcess, BothOutputsAreCapturedApartAndInFull) {
  // The megabyte is far more than a pipe holds, so the child could not finish unless its output
  // were read while it runs. A non-zero exit is a normal result here, not an error.
  const Captured got =
      run(sh("printf 'out\\n'; printf 'err' >&2; head -c 1048576 /dev/zero; exit 1"));
  EXPECT_EQ(got.status.code, 1);
  EXPECT_EQ(got.err, "err");
  ASSERT_EQ(got.out.size(), 4u + 1048576u);
  EXPECT_EQ(got.out.substr(0, 4), "out\n");
  EXPECT_FALSE(got.out_truncated);
}

TEST_F(ChildProcess, OutputBeyondTheCapIsDroppedWithoutBlockingTheChild) {
  CaptureOptions o;
  o.max_stdout = 1000;
  o.max_stderr = 3;
  o.timeout = 10s;
  const auto started = std::chrono::steady_clock::now();
  const Captured got = run(sh("head -c 4000000 /dev/zero; printf abcdef >&2"), o);
  // Were the reader to stop at the cap, head would block on the full pipe until the 10 s time-out,
  // so finishing within 5 s shows that the surplus is read and thrown away.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(got.status.success());
  EXPECT_EQ(got.out.size(), 1000u);
  EXPECT_TRUE(got.out_truncated);
  EXPECT_EQ(got.err, "abc");
  EXPECT_TRUE(got.err_truncated);
}

TEST_F(ChildProcess, InputLargerThanAPipeIsFedWhileTheOutputIsRead) {
  CaptureOptions o;
  // cat writes back while it is still being fed. Sending all 300003 bytes before reading any would
  // leave both sides blocked on full pipes. The "end" marks that the tail arrived too.
  o.input = std::string(300000, 'x') + "end";
  const Captured got = run(Command("cat"), o);
  EXPECT_TRUE(got.status.success());
  EXPECT_EQ(got.out, *o.input);
}

TEST_F(ChildProcess, TimeOutKillsTheChildAndWhatItStarted) {
  CaptureOptions o;
  o.timeout = 300ms;
  const auto started = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep and then waits for it, so it is still alive
  // when the time-out strikes.
  const Captured got = run(sh("sleep 30 & echo $!; echo early >&2; wait"), o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(got.timed_out);
  EXPECT_EQ(got.status.signal, SIGKILL);
  EXPECT_EQ(got.err, "early\n");  // what it wrote before the kill is kept
  const pid_t grandchild = std::stoi(got.out);
  // The grandchild is not ours to wait for, so its death can only be watched through /proc.
  EXPECT_TRUE(dies_within(grandchild, 2000ms));
}

TEST_F(ChildProcess, ABackgroundGrandchildHoldingThePipesDoesNotDelayTheResult) {
  CaptureOptions o;
  o.timeout = 10s;
  const auto started = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep has inherited both pipes and keeps them open for 3 s.
  // Waiting for end of file would therefore break the 2 s limit below.
  const Captured got = run(sh("sleep 3 & echo $!"), o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(got.timed_out);
  EXPECT_TRUE(got.status.success());
  ::kill(std::stoi(got.out), SIGKILL);
}

TEST_F(ChildProcess, AStopRequestKillsAtOnce) {
  std::stop_source stop;
  os::Thread stopper("stopper", [&](std::stop_token) {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  CaptureOptions o;
  // With an hour's time-out and a 30 s sleep, only the stop request can end this run within 2 s.
  o.timeout = 1h;
  o.stop = stop.get_token();
  const auto started = std::chrono::steady_clock::now();
  const Captured got = run(Command("sleep").arg("30"), o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(got.stopped);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.status.signal, SIGKILL);
}

TEST_F(ChildProcess, StartFailuresNameTheProgram) {
  const fs::path dir = fs::temp_directory_path() / ("pc-child-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path plain = dir / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  const fs::path no_shebang = dir / "no-shebang";
  std::ofstream(no_shebang) << "echo hi\n";
  // Executable but without an interpreter line, so the kernel refuses it. execvp would quietly
  // fall back to running it with /bin/sh; here the start has to fail instead.
  fs::permissions(no_shebang, fs::perms::owner_all);
  struct Case {
    std::string program;
    std::optional<fs::path> cwd;
  } cases[] = {
      {"/nonexistent/helper", std::nullopt},
      {plain.string(), std::nullopt},
      {no_shebang.string(), std::nullopt},
      {dir.string(), std::nullopt},
      {"plumacast-no-such-program-anywhere", std::nullopt},
      {"/bin/true", dir / "missing-folder"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Command cmd(c.program);
    if (c.cwd) cmd.current_dir(*c.cwd);
    // The failure must come back from spawn itself, not later as an exit code of the child. The
    // message names the program even when the working folder is what is missing.
    auto r = cmd.spawn();
    ASSERT_FALSE(r.has_value()) << c.program;
    EXPECT_EQ(r.error().message, "无法启动 " + c.program);
  }
  // Bytes that are not UTF-8 show as replacement characters.
  auto r = Command("/nonexistent/\xff\xfe-x").spawn();
  ASSERT_FALSE(r.has_value());
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(r.error().message, "无法启动 /nonexistent/\xEF\xBF\xBD\xEF\xBF\xBD-x");
  fs::remove_all(dir);
}

TEST_F(ChildProcess, EnvironmentOverridesRemovalsAndWorkingFolder) {
  ::setenv("PC_TEST_INHERITED", "kept", 1);
  ::setenv("PC_TEST_REMOVED", "gone", 1);
  // Resolved first, so that a symlinked temporary folder still compares equal to what pwd prints.
  const fs::path dir = fs::canonical(fs::temp_directory_path());
  // ${NAME-unset} gives "unset" only for a variable that does not exist; one that is merely empty
  // would print nothing, so the two cases stay apart.
  Command c =
      sh("printf '%s|%s|%s|%s|%s|' \"$PC_TEST_INHERITED\" \"${PC_TEST_REMOVED-unset}\" "
         "\"$PC_TEST_SET\" \"$PC_TEST_TWICE\" \"${PC_TEST_SET_THEN_REMOVED-unset}\"; pwd");
  c.env("PC_TEST_SET", "a b=c")
      .env_remove("PC_TEST_REMOVED")
      .env("PC_TEST_TWICE", "1")
      .env("PC_TEST_TWICE", "2")
      .env("PC_TEST_SET_THEN_REMOVED", "x")
      .env_remove("PC_TEST_SET_THEN_REMOVED")
      .current_dir(dir);
  // The last override wins, a removal hides the inherited value, and a name never mentioned falls
  // through to this process's environment.
  EXPECT_EQ(c.env_value("PC_TEST_TWICE"), "2");
  EXPECT_EQ(c.env_value("PC_TEST_REMOVED"), std::nullopt);
  EXPECT_EQ(c.env_value("PC_TEST_INHERITED"), "kept");
  const Captured got = run(c);
  EXPECT_EQ(got.out, "kept|unset|a b=c|2|unset|" + dir.string() + "\n");
  ::unsetenv("PC_TEST_INHERITED");
  ::unsetenv("PC_TEST_REMOVED");
}

TEST_F(ChildProcess, BelowNormalPriorityIsNiceTen) {
  // Without arguments nice prints its own niceness. The second run shows that the first did not
  // change this process; it expects the tests themselves to run at 0.
  EXPECT_EQ(run(Command("nice").below_normal_priority()).out, "10\n");
  EXPECT_EQ(run(Command("nice")).out, "0\n");
}

TEST_F(ChildProcess, ChildStartsWithDefaultSignalsAndNoLeakedDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);
  // grep is started directly, so the masks it reads are its own as set up by the spawn, with no
  // shell in between to alter them.
  const Captured status =
      run(Command("grep").arg("-E").arg("^Sig(Ign|Blk)").arg("/proc/self/status"));
  EXPECT_EQ(status.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  const Captured fds =
      run(sh("test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked || echo clean"));
  EXPECT_EQ(fds.out, "clean\n");
  ::close(leaky);
}

TEST_F(ChildProcess, PipesTalkBothWays) {
  Command c = sh("read line; echo \"got $line\"; echo warn >&2");
  c.stdin_mode(Stdio::pipe).stdout_mode(Stdio::pipe).stderr_mode(Stdio::pipe);
  auto child = c.spawn();
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(child->stdin_pipe().write_all("q\n").has_value());
  child->stdin_pipe().reset();
  std::string out;
  while (true) {
    auto chunk = child->stdout_pipe().read_some();
    ASSERT_TRUE(chunk.has_value());
    // An empty chunk means end of output, not that nothing is ready yet.
    if (chunk->empty()) break;
    out += *chunk;
  }
  EXPECT_EQ(out, "got q\n");
  // One read is enough: stdout only ended when the shell exited, and by then the warning was
  // already in the pipe.
  EXPECT_EQ(child->stderr_pipe().read_some().value(), "warn\n");
  const auto status = child->wait_for(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST_F(ChildProcess, WaitingEndsAtTheTimeOutAndLeavesTheChildRunning) {
  auto child = Command("sleep").arg("30").spawn();
  ASSERT_TRUE(child.has_value());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait_for(100ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  // 'S' is a sleeping process, so running out of time neither killed nor reaped it.
  EXPECT_EQ(proc_state(child->pid()).value_or('?'), 'S');
  EXPECT_FALSE(child->try_wait().has_value());
  EXPECT_EQ(child->kill_and_wait().signal, SIGKILL);
  // A killed but unreaped child would still show up in /proc as a zombie.
  EXPECT_FALSE(proc_state(child->pid()).has_value());
  // Once reaped, a kill is a no-op and the status stays.
  child->kill();
  EXPECT_EQ(child->status()->signal, SIGKILL);
}

TEST_F(ChildProcess, ADroppedHandleKillsAndReapsTheChild) {
  pid_t pid;
  {
    auto child = Command("sleep").arg("30").spawn();
    ASSERT_TRUE(child.has_value());
    // Kept outside the scope, since the handle is gone by the time the pid is checked.
    pid = child->pid();
    EXPECT_TRUE(proc_state(pid).has_value());
    Child moved = std::move(*child);  // the moved-from handle owns nothing
  }
  EXPECT_FALSE(proc_state(pid).has_value());  // not even a zombie
}

TEST_F(ChildProcess, FfmpegReportsItsVersion) {
  CaptureOptions o;
  o.timeout = 20s;
  // Needs ffmpeg on the PATH.
  const Captured got = run(Command("ffmpeg").arg("-hide_banner").arg("-version"), o);
  EXPECT_TRUE(got.status.success());
  EXPECT_TRUE(got.out.starts_with("ffmpeg version")) << got.out.substr(0, 80);
}

TEST_F(ChildProcess, SpawnsFromManyThreadsAtOnce) {
  std::atomic<int> ok{0};
  {
    os::TaskSet tasks;
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop moves on while the tasks run. Every task expects
      // its own number back, so output that crossed over between concurrent spawns would be
      // noticed.
      tasks.spawn("spawn", [&, i](std::stop_token) {
        auto r = run_capture(Command("/bin/sh").arg("-c").arg("echo " + std::to_string(i)), {});
        if (r && r->out == std::to_string(i) + "\n") ++ok;
      });
    }
    ASSERT_TRUE(tasks.wait_idle_for(20s));
  }
  EXPECT_EQ(ok.load(), 8);
}

// A crash of plumacast must take its children along: the death test's
// process starts a child, then dies of SIGKILL without running any cleanup.
TEST(ChildProcessDeathSignal, ChildrenDieWithTheirParent) {
  // This style runs the test binary anew for the death test instead of going on in a forked copy
  // of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs in a fresh process whose parent is this one.
  const auto pid_file = [](pid_t test_process) {
    return fs::temp_directory_path() / ("pc-child-pid-" + std::to_string(test_process));
  };
  fs::remove(pid_file(::getpid()));
  EXPECT_EXIT(
      {
        auto child = Command("sleep").arg("30").spawn();
        if (child) {
          // The temporary stream is closed at the end of this statement. SIGKILL follows at once
          // and would lose anything still buffered.
          std::ofstream(pid_file(::getppid())) << child->pid();
        }
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Stays 0 when the file is missing or unreadable, which the check below turns into a failure.
  pid_t pid = 0;
  std::ifstream(pid_file(::getpid())) >> pid;
  fs::remove(pid_file(::getpid()));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(dies_within(pid, 3000ms));
}

}  // namespace
}  // namespace plumacast::os
