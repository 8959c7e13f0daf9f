/*
 * Keeps one copy of the program running per folder and passes later launches to it. An exclusive
 * flock on a file decides who is first; the holder listens on a Unix socket beside it, and a later
 * copy sends its arguments there and reads a short reply. A copy that is ending replies
 * "quitting", and the new one then waits for the lock and takes over. Lock and socket belong to
 * the Guard, which releases them in a fixed order.
 */
#include "plumacast/desktop/single_instance.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/os/thread.hpp"

namespace plumacast::desktop {
namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

// Set once the program has begun to end: a launch handed over then would be
// lost with the ending copy.
std::atomic<bool> g_quitting{false};

// Owns both descriptors, with -1 for one it does not have. Without a listening socket no thread is
// started, and the guard only holds the lock.
class Guard final : public InstanceGuard {
 public:
  Guard(int lock_fd, int listen_fd, std::filesystem::path socket_path,
        std::function<void(std::vector<std::string>)> on_second)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    if (listen_fd_ >= 0)
      thread_ =
          os::Thread("single-instance",
                     [this, cb = std::move(on_second)](std::stop_token stop) { serve(stop, cb); });
  }
  // The order matters. The thread is joined before its descriptor is closed, and the lock goes
  // last: released earlier, a new copy could bind its own socket and have it deleted by the remove
  // here.
  ~Guard() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      std::error_code ec;
      std::filesystem::remove(socket_path_, ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

 private:
  void serve(std::stop_token stop, const std::function<void(std::vector<std::string>)>& cb) {
    while (!stop.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Wakes every 200 ms so that a stop request is noticed without a connection; an interrupted
      // poll simply goes round again.
      if (::poll(&p, 1, 200) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd, cb);
      ::close(fd);
    }
  }

  // Reads until the sender closes its writing side, splits the text at null characters and
  // replies. A peer running under another user id is dropped without a reply.
  static void handle(int fd, const std::function<void(std::vector<std::string>)>& cb) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid())
      return;
    // One time-out for the whole connection, not per read: a client that
    // trickles bytes or stays idle must not hold up the next launch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string message;
    char buf[4096];
    while (message.size() < kMaxMessage) {
      // Worked out anew on each turn, so the polls together stay within the two seconds.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      message.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    // Empty arguments between separators are kept: "a\0\0b" gives "a", "" and "b". An empty
    // message gives no arguments at all.
    while (start < message.size()) {
      std::size_t end = message.find('\0', start);
      if (end == std::string::npos) end = message.size();
      args.emplace_back(message.substr(start, end - start));
      start = end + 1;
    }
    if (g_quitting.load()) {
      (void)!::write(fd, "quitting\n", 9);
      return;
    }
    // The callback is copied into the job, which runs later on the main thread and may outlive
    // this connection and its guard.
    if (cb) post([cb, args = std::move(args)]() mutable { cb(std::move(args)); });
    (void)!::write(fd, "ok\n", 3);
  }

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  os::Thread thread_;
};

// A socket path longer than sun_path goes through the folder's descriptor
// (/proc/self/fd/N/name), which the kernel resolves like the folder itself.
struct SocketAddress {
  sockaddr_un addr{};
  // Has to stay open until bind or connect has used the address, as the /proc path names this
  // descriptor. That is why the struct cannot be copied.
  int dir_fd = -1;
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  explicit SocketAddress(const std::filesystem::path& path) {
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    // Equal length counts as too long because the terminating null needs a byte: with Linux's 108
    // bytes, a path of 107 characters fits directly and one of 108 takes the detour.
    if (p.size() >= sizeof addr.sun_path) {
      dir_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      p = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
    }
    if (p.size() < sizeof addr.sun_path) std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  }
  ~SocketAddress() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&addr); }
};

// quitting tells the caller to wait for the lock and start normally; failed comes with an error
// text.
enum class Handover { done, quitting, failed };

// Sends the arguments to the running copy and waits for its answer; `error`
// gets the text of a failure.
Handover forward(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                 int lock_fd, std::string& error) {
  std::string message;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) message.push_back('\0');
    message += args[i];
  }
  SocketAddress addr(socket_path);
  // The running copy may still be starting: its socket comes a moment after its lock.
  for (int attempt = 0; attempt < 30; ++attempt) {
    // Each attempt uses a fresh socket. Thirty attempts with 100 ms between them give a starting
    // copy about three seconds to begin listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::strerror(errno);
      return Handover::failed;
    }
    if (::connect(fd, addr.get(), sizeof addr.addr) == 0) {
      // Longer than the two seconds the running copy spends on reading, so its reply can still
      // arrive after a slow read.
      timeval tv{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // With no arguments nothing is written, and the shutdown that follows is what tells the
      // other side the message is complete.
      bool sent = message.empty() || ::write(fd, message.data(), message.size()) ==
                                         static_cast<ssize_t>(message.size());
      ::shutdown(fd, SHUT_WR);
      // Eight bytes are enough: "quitting\n" has nine, and the first eight are exactly the word
      // compared below.
      char reply[8] = {};
      ssize_t n = sent ? ::read(fd, reply, sizeof reply) : -1;
      ::close(fd);
      const std::string_view answer(reply, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (answer.starts_with("ok")) return Handover::done;
      if (answer.starts_with("quitting")) return Handover::quitting;
      error = "正在运行的泰萨直播录屏没有应答";
      return Handover::failed;
    }
    ::close(fd);
    // An ending copy drops its socket before its lock.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return Handover::quitting;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error = "无法联系正在运行的泰萨直播录屏";
  return Handover::failed;
}

// Waits for the lock of a copy that is ending, the time-out at most.
bool wait_for_lock(int lock_fd, std::chrono::steady_clock::duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// There is no way back: from now on new launches are told to wait for the lock.
void mark_instance_quitting() {
  g_quitting.store(true);
}

std::filesystem::path runtime_dir(const std::string& app_id) {
  return std::filesystem::path(g_get_user_runtime_dir()) / app_id;
}

// Three outcomes: a guard means this copy should run, an error text means the launch failed, and
// neither means the running copy took the arguments.
InstanceClaim claim_single_instance(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args,
                                    std::function<void(std::vector<std::string>)> on_second,
                                    const std::function<void()>& on_waiting) {
  InstanceClaim claim;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  auto lock_path = dir / "instance.lock";
  auto socket_path = dir / "instance.sock";
  // Close-on-exec matters for the lock: a started program that inherited the descriptor would keep
  // it held after this copy ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    // Without a lock file the program still runs, only unguarded.
    claim.guard = std::make_unique<Guard>(-1, -1, socket_path, nullptr);
    return claim;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const Handover handover = forward(socket_path, args, lock_fd, claim.error);
    if (handover != Handover::quitting) {
      ::close(lock_fd);
      return claim;
    }
    // Told only when there is a wait ahead, before this thread blocks.
    if (on_waiting) on_waiting();
    if (!wait_for_lock(lock_fd, kQuittingCopyWait)) {
      ::close(lock_fd);
      claim.error = std::string(kQuittingCopyText) + "，稍后再启动";
      return claim;
    }
  }
  // Allowed only with the lock held, which rules out a running copy that still uses this path.
  // Bind would fail on an existing file.
  std::filesystem::remove(socket_path, ec);  // left by a copy that crashed
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SocketAddress addr(socket_path);
  // Makes the socket file private to the user from the moment bind creates it. The mask belongs to
  // the whole process, so it is put back straight after.
  mode_t old = ::umask(0077);
  bool ok = listen_fd >= 0 && ::bind(listen_fd, addr.get(), sizeof addr.addr) == 0 &&
            ::listen(listen_fd, 8) == 0;
  ::umask(old);
  if (!ok && listen_fd >= 0) {
    ::close(listen_fd);
    // The lock is kept even so: this copy runs on as the only one, but cannot receive later
    // launches.
    listen_fd = -1;
  }
  claim.guard = std::make_unique<Guard>(lock_fd, listen_fd, socket_path, std::move(on_second));
  return claim;
}

}  // namespace plumacast::desktop
