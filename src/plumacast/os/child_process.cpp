#include "plumacast/os/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "plumacast/os/text.hpp"
#include "plumacast/os/thread.hpp"

extern char** environ;

namespace plumacast::os {

using namespace std::chrono_literals;

// ---- file descriptors -----------------------------------------------------

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

base::Status Fd::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("写入管道失败：") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> Fd::read_some(std::size_t max) const {
  std::string buf(max, '\0');
  while (true) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("读取管道失败：") + std::strerror(errno));
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

namespace {

// ---- small system helpers -------------------------------------------------

int sys_pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Moves `fd` to a number above the standard streams, close-on-exec, so the
// child's dup2 onto 0, 1 and 2 can never clobber another of its inputs.
Fd high_cloexec(int fd) {
  if (fd < 0) return Fd();
  if (fd > STDERR_FILENO) return Fd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return Fd(moved);
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = high_cloexec(fds[0]);
  write_end = high_cloexec(fds[1]);
  return read_end.valid() && write_end.valid();
}

void set_nonblocking(const Fd& fd) {
  if (!fd) return;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

std::string start_error(const std::string& program) {
  return "无法启动 " + base::text::lossy_utf8(program);
}

// Writes to an eventfd when a stop is requested, so a poll wakes at once.
class StopWake {
 public:
  explicit StopWake(const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    fd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_) callback_.emplace(stop, Signal{fd_.get()});
  }
  // -1 without a stop token; poll skips negative descriptors.
  int fd() const { return fd_.valid() ? fd_.get() : -1; }

 private:
  struct Signal {
    int fd;
    void operator()() const noexcept {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
  };
  Fd fd_;  // declared first: the callback, which writes to it, goes first
  std::optional<std::stop_callback<Signal>> callback_;
};

int poll_timeout_ms(os::Duration left) {
  if (left <= os::Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// ---- the spawner thread ---------------------------------------------------

// Everything the forked child needs, prepared beforehand: after fork the
// child may only make async-signal-safe calls.
struct SpawnRequest {
  std::string path;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
  Fd child_stdio[3];
  int nice_value = -1;  // -1: leave the priority alone

  // Answer, guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  pid_t pid = -1;
  Fd pidfd;
  int error = 0;
};

enum Stage : int { kStageDup = 1, kStageChdir, kStageExec, kStageDeathSignal };

[[noreturn]] void exec_child(const SpawnRequest& r, int report_fd, pid_t parent) {
  const auto fail_with = [report_fd](int stage) {
    const int report[2] = {stage, errno};
    [[maybe_unused]] ssize_t n = ::write(report_fd, report, sizeof report);
    ::_exit(127);
  };
  // Ignored signals stay ignored across exec; a child must start clean. A
  // caught one goes back to its default too, while every signal is still
  // blocked: a handler of plumacast's must never run in a child that shares
  // its memory.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 &&
        ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its own process group, so a kill reaches whatever it starts in turn.
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(kStageDeathSignal);
  if (::getppid() != parent) ::_exit(127);  // plumacast is already gone
  for (int i = 0; i < 3; ++i) {
    if (::dup2(r.child_stdio[i].get(), i) < 0) fail_with(kStageDup);
  }
  if (r.cwd && ::chdir(r.cwd->c_str()) != 0) fail_with(kStageChdir);
  if (r.nice_value >= 0) ::setpriority(PRIO_PROCESS, 0, r.nice_value);
  // Descriptors that plumacast opened without close-on-exec must not leak.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  ::execve(r.path.c_str(), r.argv.data(), r.envp.data());
  fail_with(kStageExec);
  ::_exit(127);
}

struct ChildStart {
  const SpawnRequest* request;
  int report_fd;
  pid_t parent;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' interceptors keep per-thread state that a child sharing
// the parent's memory would corrupt: their trees copy the process instead.
pid_t start_child(ChildStart& start) {
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(*start.request, start.report_fd, start.parent);
  return pid;
}
#else
int child_entry(void* arg) {
  const auto& start = *static_cast<const ChildStart*>(arg);
  exec_child(*start.request, start.report_fd, start.parent);
}

// The child borrows plumacast's memory until its exec (as vfork does), so
// starting a helper costs no copy of the page tables of a process with
// hundreds of megabytes mapped: that copy was most of what the program
// spent on each room check. Only the spawner thread starts children, one
// at a time, so one stack serves them all; it waits, suspended, until the
// child has called exec or ended.
pid_t start_child(ChildStart& start) {
  static constexpr std::size_t kStackBytes = 256 * 1024;
  alignas(64) static char stack[kStackBytes];
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      ::clone(child_entry, stack + kStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return pid;
}
#endif

class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread must outlive every child, to the end.
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  void submit(std::shared_ptr<SpawnRequest> request) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(request));
    }
    cv_.notify_one();
  }

  // A killed child that did not end soon: reaped here later.
  void adopt(pid_t pid, Fd pidfd) {
    {
      std::lock_guard lock(mutex_);
      orphans_.push_back({pid, std::move(pidfd)});
    }
    cv_.notify_one();
  }

 private:
  struct Orphan {
    pid_t pid;
    Fd pidfd;
  };

  Spawner() {
    ::signal(SIGPIPE, SIG_IGN);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    os::set_current_thread_name("child-spawner");
    std::unique_lock lock(mutex_);
    while (true) {
      // Looks for ended orphans once a second while there are any; with
      // none it sleeps until a request or an orphan comes, so the program
      // does not wake every second for nothing.
      const auto asked = [&] { return !queue_.empty(); };
      if (orphans_.empty()) {
        cv_.wait(lock, [&] { return asked() || !orphans_.empty(); });
      } else {
        cv_.wait_for(lock, 1s, asked);
      }
      while (!queue_.empty()) {
        std::shared_ptr<SpawnRequest> r = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        spawn(*r);
        lock.lock();
      }
      for (auto it = orphans_.begin(); it != orphans_.end();) {
        int raw;
        if (::waitpid(it->pid, &raw, WNOHANG) != 0) {
          it = orphans_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  static void spawn(SpawnRequest& r) {
    pid_t pid = -1;
    Fd pidfd;
    int error = 0;
    Fd report_read, report_write;
    if (!make_pipe(report_read, report_write)) {
      error = errno;
    } else {
      ChildStart start{&r, report_write.get(), ::getpid()};
      pid = start_child(start);
      if (pid < 0) error = errno;
      report_write.reset();
    }
    if (pid > 0) {
      int report[2] = {0, 0};
      ssize_t n;
      do {
        n = ::read(report_read.get(), report, sizeof report);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        error = report[1] != 0 ? report[1] : EIO;
      } else {
        pidfd = Fd(sys_pidfd_open(pid));
        if (!pidfd) {
          error = errno;
          ::kill(pid, SIGKILL);
        }
      }
      if (error != 0) {
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
      }
    }
    for (Fd& fd : r.child_stdio) fd.reset();

    std::unique_lock lock(r.mutex);
    if (r.abandoned) {
      // The caller stopped waiting: nobody will own this child.
      lock.unlock();
      if (pid > 0) {
        sys_pidfd_send_signal(pidfd.get(), SIGKILL);
        ::kill(-pid, SIGKILL);
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
      }
      return;
    }
    r.pid = pid;
    r.pidfd = std::move(pidfd);
    r.error = error;
    r.done = true;
    lock.unlock();
    r.cv.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<SpawnRequest>> queue_;
  std::list<Orphan> orphans_;
};

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

Fd open_dev_null() {
  return high_cloexec(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

}  // namespace

// ---- Child ----------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (valid() && !status_) kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (valid() && !status_) kill_and_wait();
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || !valid()) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decode_status(raw);
    pidfd_.reset();
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD set to ignore): no status to report.
    status_ = ExitStatus{.code = -1};
    pidfd_.reset();
  }
  return status_;
}

std::optional<ExitStatus> Child::wait_for(os::Duration timeout, std::stop_token stop) {
  if (status_ || !valid()) return status_;
  const StopWake wake(stop);
  const os::SteadyTime deadline = os::deadline_after(std::chrono::steady_clock::now(), timeout);
  while (true) {
    if (try_wait()) return status_;
    if (stop.stop_requested()) return std::nullopt;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= os::Duration::zero()) return std::nullopt;
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, poll_timeout_ms(left));
    if (n < 0 && errno != EINTR) {
      // Not expected; fall back to a short sleep so the loop stays bounded.
      std::this_thread::sleep_for(10ms);
    }
  }
}

void Child::kill() {
  if (!valid() || status_) return;
  if (pidfd_) sys_pidfd_send_signal(pidfd_.get(), SIGKILL);
  // The group bears the child's number while the child is not reaped, so
  // no other process can own it.
  ::kill(-pid_, SIGKILL);
}

void Child::interrupt() {
  if (!valid() || status_) return;
  if (pidfd_) {
    sys_pidfd_send_signal(pidfd_.get(), SIGINT);
  } else {
    ::kill(pid_, SIGINT);
  }
}

ExitStatus Child::kill_and_wait() {
  if (!valid()) return ExitStatus{};
  if (status_) return *status_;
  kill();
  reap_blocking_after_kill();
  return *status_;
}

void Child::reap_blocking_after_kill() {
  if (wait_for(5s)) return;
  // Stuck in the kernel (a dead disk, a hung mount): the spawner reaps it
  // once it can, and this handle reports the kill.
  Spawner::instance().adopt(pid_, std::move(pidfd_));
  status_ = ExitStatus{.code = 0, .signal = SIGKILL};
}

// ---- Command --------------------------------------------------------------

Command::Command(std::string program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::stdin_mode(Stdio mode) {
  stdin_ = mode;
  return *this;
}

Command& Command::stdout_mode(Stdio mode) {
  stdout_ = mode;
  return *this;
}

Command& Command::stderr_mode(Stdio mode) {
  stderr_ = mode;
  return *this;
}

Command& Command::below_normal_priority(bool on) {
  below_normal_ = on;
  return *this;
}

std::optional<std::string> Command::env_value(std::string_view name) const {
  for (auto it = env_.rbegin(); it != env_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

base::Result<Child> Command::spawn() const {
  auto child = spawn_detailed();
  if (!child) return base::fail(std::move(child.error().message));
  return std::move(*child);
}

std::expected<Child, SpawnFailure> Command::spawn_detailed() const {
  const auto failed = [this](int error) {
    return std::unexpected(SpawnFailure{start_error(program_), error != 0 ? error : EIO});
  };
  auto request = std::make_shared<SpawnRequest>();
  SpawnRequest& r = *request;

  if (program_.empty()) return failed(ENOENT);
  if (program_.find('/') != std::string::npos) {
    r.path = program_;
  } else if (auto found = find_in_path(program_)) {
    r.path = *found;
  } else {
    return failed(ENOENT);
  }

  r.argv_text.push_back(program_);
  r.argv_text.insert(r.argv_text.end(), args_.begin(), args_.end());
  for (std::string& a : r.argv_text) r.argv.push_back(a.data());
  r.argv.push_back(nullptr);

  // The inherited environment minus every name this command sets or
  // removes, then the set names with their last value, in call order.
  std::vector<std::string_view> touched;
  for (const auto& [name, value] : env_) touched.push_back(name);
  const auto is_touched = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::find(touched.begin(), touched.end(), name) != touched.end();
  };
  for (char** e = environ; e && *e; ++e) {
    if (!is_touched(*e)) r.env_text.emplace_back(*e);
  }
  for (std::size_t i = 0; i < env_.size(); ++i) {
    const auto& [name, value] = env_[i];
    bool later = false;
    for (std::size_t j = i + 1; j < env_.size(); ++j) later = later || env_[j].first == name;
    if (!later && value) r.env_text.push_back(name + "=" + *value);
  }
  for (std::string& e : r.env_text) r.envp.push_back(e.data());
  r.envp.push_back(nullptr);

  if (cwd_) r.cwd = cwd_->string();
  if (below_normal_) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    r.nice_value = (errno == 0) ? std::max(current, 10) : 10;
  }

  Child child;
  Fd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::null:
        r.child_stdio[i] = open_dev_null();
        break;
      case Stdio::inherit: {
        Fd dup = high_cloexec(::fcntl(i, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        r.child_stdio[i] = dup ? std::move(dup) : open_dev_null();
        break;
      }
      case Stdio::pipe: {
        Fd read_end, write_end;
        if (!make_pipe(read_end, write_end)) return failed(errno);
        if (i == 0) {
          r.child_stdio[i] = std::move(read_end);
          *parent_ends[i] = std::move(write_end);
        } else {
          r.child_stdio[i] = std::move(write_end);
          *parent_ends[i] = std::move(read_end);
        }
        break;
      }
    }
    if (!r.child_stdio[i]) return failed(errno);
  }

  Spawner::instance().submit(request);
  std::unique_lock lock(r.mutex);
  if (!r.cv.wait_for(lock, 30s, [&] { return r.done; })) {
    r.abandoned = true;
    return failed(ETIMEDOUT);
  }
  if (r.error != 0 || r.pid <= 0) return failed(r.error);
  child.pid_ = r.pid;
  child.pidfd_ = std::move(r.pidfd);
  return child;
}

// ---- run_capture ----------------------------------------------------------

namespace {

struct Sink {
  Fd* fd;
  std::string* text;
  std::size_t cap;
  bool* truncated;

  // Reads what is there now; false once the stream has ended.
  bool drain() {
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        const std::size_t room = cap > text->size() ? cap - text->size() : 0;
        const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd->reset();  // end of file, or an error that ends the stream alike
      return false;
    }
  }
};

}  // namespace

base::Result<Captured> run_capture(Command command, const CaptureOptions& options) {
  command.stdout_mode(Stdio::pipe)
      .stderr_mode(Stdio::pipe)
      .stdin_mode(options.input ? Stdio::pipe : Stdio::null);
  auto spawned = command.spawn_detailed();
  if (!spawned) {
    if (options.start_error != nullptr) *options.start_error = spawned.error().error;
    return base::fail(std::move(spawned.error().message));
  }
  Child child = std::move(*spawned);
  Captured cap;
  Fd& in = child.stdin_pipe();
  Fd& out = child.stdout_pipe();
  Fd& err = child.stderr_pipe();
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);
  Sink sinks[2] = {{&out, &cap.out, options.max_stdout, &cap.out_truncated},
                   {&err, &cap.err, options.max_stderr, &cap.err_truncated}};
  std::string_view pending = options.input ? std::string_view(*options.input) : "";
  if (in && pending.empty()) in.reset();

  const StopWake wake(options.stop);
  const os::SteadyTime deadline =
      os::deadline_after(std::chrono::steady_clock::now(), options.timeout);

  // What is still readable after the child is gone (or killed) is taken
  // without waiting: a grandchild may hold the pipes open for ever.
  const auto drain_now = [&] {
    for (int round = 0; round < 64 && (out || err); ++round) {
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
      if (::poll(fds, 2, 0) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents != 0) sinks[i].drain();
      }
    }
  };

  // The child has ended but is not reaped yet, so its process group still
  // bears its number: read on for a bounded while, then kill what is left of
  // the group, then reap.
  const auto linger_and_reap = [&] {
    const os::SteadyTime until =
        os::deadline_after(std::chrono::steady_clock::now(), *options.linger_after_exit);
    in.reset();
    while (out || err) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= os::Duration::zero()) break;
      pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, poll_timeout_ms(left));
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (n > 0 && fds[i].revents != 0) sinks[i].drain();
      }
    }
    child.kill_and_wait();
    drain_now();
  };

  bool exited = false;
  while (true) {
    if (exited) {
      drain_now();
      break;
    }
    if (options.stop.stop_requested()) {
      child.kill_and_wait();
      cap.stopped = true;
      drain_now();
      break;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= os::Duration::zero()) {
      if (child.try_wait()) {
        exited = true;
        continue;
      }
      child.kill_and_wait();
      cap.timed_out = true;
      drain_now();
      break;
    }
    pollfd fds[5] = {{out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0},
                     {in.get(), POLLOUT, 0},
                     {child.pidfd_fd_for_poll(), POLLIN, 0},
                     {wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 5, poll_timeout_ms(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      child.kill_and_wait();
      return base::fail("读取子进程输出失败：" + reason);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents != 0) sinks[i].drain();
    }
    if (fds[2].revents != 0 && in) {
      const ssize_t w = ::write(in.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in.reset();  // the child stopped reading (EPIPE): its loss
      }
    }
    if (fds[3].revents != 0 && options.linger_after_exit) {
      linger_and_reap();
      break;
    }
    if (fds[3].revents != 0 && child.try_wait()) {
      in.reset();
      exited = true;
    }
  }
  cap.status = child.status().value_or(ExitStatus{});
  return cap;
}

}  // namespace plumacast::os
