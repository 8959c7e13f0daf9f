#pragma once
// Child processes: ffmpeg, the helper programs and the speech worker.
//
// Every child is owned by one `Child` handle. The handle waits with
// time-outs (on a pidfd), kills the child's process group with SIGKILL when
// it is dropped while the child still runs, and always reaps it, so neither
// a running child nor a zombie outlives its owner. Children also get
// PR_SET_PDEATHSIG, so a crash of plumacast takes them along.
//
// Children are made with fork and execve, not posix_spawn: the death signal,
// the own process group and the priority must be set in the child before it
// execs, and between fork and exec the child makes only async-signal-safe
// calls on data prepared beforehand.
//
// The kernel sends that signal when the *thread* that forked the child ends,
// not the process. Children are therefore forked by one spawner thread that
// lives as long as the process; callers on any thread hand it their request.
// The first spawn also sets SIGPIPE to "ignore" process-wide: a child that
// closes its end of a pipe must give the writer EPIPE, not end plumacast.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/os/clock.hpp"

namespace plumacast::os {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // Writes all of `bytes` (blocking descriptor), retrying short writes.
  base::Status write_all(std::string_view bytes) const;
  // Reads up to `max` bytes; an empty result means end of file.
  base::Result<std::string> read_some(std::size_t max = 65536) const;

 private:
  int fd_ = -1;
};

// How one standard stream of the child is connected.
enum class Stdio {
  null,     // /dev/null (the default)
  pipe,     // a pipe whose other end the `Child` holds
  inherit,  // plumacast's own stream
};

struct ExitStatus {
  int code = 0;    // the exit code when the child exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // One number for callers that need one: the exit code, or 128 + the
  // signal as a shell reports it.
  int code_or_signal() const { return signal == 0 ? code : 128 + signal; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One owner at a time: a `Child` is not to be used from two threads at once.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills (SIGKILL to the process group) and reaps a child that still runs.
  ~Child();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The parent ends of the piped streams (invalid when not piped). Take them
  // to hand them to reader threads; closing stdin is how a child sees EOF.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // The pidfd to poll for the child's end (-1 once it has been reaped).
  int pidfd_fd_for_poll() const { return pidfd_.valid() ? pidfd_.get() : -1; }

  // The exit status once the child has been reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

  // Reaps the child when it has ended; never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits at most `timeout` for the child to end; a stop request ends the
  // wait early. The child keeps running when this returns nothing.
  std::optional<ExitStatus> wait_for(os::Duration timeout, std::stop_token stop = {});
  // Sends SIGKILL to the child and its process group (no-op once reaped).
  void kill();
  // Sends SIGINT to the child alone (no-op once reaped): the polite stop of
  // a program that no longer reads its input.
  void interrupt();
  // Kills, then reaps: the status the child ended with.
  ExitStatus kill_and_wait();

 private:
  friend class Command;
  void reap_blocking_after_kill();

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

// What to start and how; `spawn` starts it.
// Why a child did not start: the text spawn() gives, and the system's
// error number (ENOENT for a program that is not there).
struct SpawnFailure {
  std::string message;
  int error = 0;
};

class Command {
 public:
  // `program` is a path, or a bare name looked up in PATH.
  explicit Command(std::string program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  // Sets (or replaces) one variable of the child's environment; the rest is
  // inherited from plumacast.
  Command& env(std::string name, std::string value);
  // Leaves one inherited variable out of the child's environment.
  Command& env_remove(std::string name);
  Command& current_dir(std::filesystem::path dir);
  Command& stdin_mode(Stdio mode);
  Command& stdout_mode(Stdio mode);
  Command& stderr_mode(Stdio mode);
  // Runs the child at nice 10 (or lower priority if plumacast has it).
  Command& below_normal_priority(bool on = true);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The value this command gives `name`: set, removed (nullopt) or inherited.
  std::optional<std::string> env_value(std::string_view name) const;

  // Starts the child. Any failure (missing file, not executable, a bad
  // working folder, no process slot) is "无法启动 " and the program's path.
  base::Result<Child> spawn() const;
  // The same, with the system's error number kept.
  std::expected<Child, SpawnFailure> spawn_detailed() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  // In call order; the last entry of a name wins. nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::null, stdout_ = Stdio::null, stderr_ = Stdio::null;
  bool below_normal_ = false;
};

struct CaptureOptions {
  os::Duration timeout = std::chrono::seconds(30);
  // Bytes kept of each output; the rest is read and dropped so the child
  // never blocks on a full pipe.
  std::size_t max_stdout = 8u << 20;
  std::size_t max_stderr = 8u << 20;
  // Written to the child's stdin, which is then closed; without it stdin is
  // /dev/null.
  std::optional<std::string> input;
  std::stop_token stop;
  // Set: once the child has exited, its outputs are read for at most this
  // long until they end, then whatever is left of its process group is
  // killed. A grandchild that keeps a pipe open then neither stretches the
  // run nor outlives it. Unset: what is readable is taken at once and the
  // group is left alone.
  std::optional<os::Duration> linger_after_exit;
  // When given, a failed start writes the system's error number here.
  int* start_error = nullptr;
};

struct Captured {
  std::string out;
  std::string err;
  ExitStatus status;
  bool timed_out = false;  // killed at the time-out
  bool stopped = false;    // killed because the stop was requested
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs `command` to its end with both outputs captured (its stdio settings
// are replaced). A child still running at the time-out or at a stop request
// is killed and reaped, and the result says so; what it wrote until then is
// kept. Errors: the start failed ("无法启动 …"), or the outputs could not be
// read.
base::Result<Captured> run_capture(Command command, const CaptureOptions& options);

}  // namespace plumacast::os
