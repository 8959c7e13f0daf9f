/*
 * Runs the speech worker as a child process and exchanges length-prefixed frames with it over
 * pipes, the replies being JSON. The paths from locate_worker go into spawn_worker, wait_ready
 * must take the first frame before request is used, and finish_worker ends the child. Both
 * exchanges go through run_until_frame, which repeats tick; the progress of a frame is kept in
 * ReviewWorker, so a tick may stop anywhere inside it. A separate thread drains stderr and leaves
 * its outcome in DrainState for finish_worker.
 */
#include "plumacast/review/local.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "plumacast/os/cpu_features.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/os/thread.hpp"

#ifndef PLUMACAST_MODEL_SIZE
#define PLUMACAST_MODEL_SIZE 0ULL
#endif
#ifndef PLUMACAST_TEST_MODEL
#define PLUMACAST_TEST_MODEL 0
#endif

namespace plumacast::review {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shared by the stderr thread and finish_worker. `clean` means the read loop ended without an
// exception; a failed read still counts as clean but leaves its text in `error`.
struct DrainState {
  std::mutex mutex;
  bool ended = false;
  bool clean = false;
  std::optional<std::string> error;
};

namespace {

constexpr const char* kEarlyExit = "本地识别组件提前退出，请重新安装或重试";
constexpr const char* kCancelled = "本地识别已取消";
constexpr const char* kTimeout = "本地识别超时，请关闭其他高负载任务后重试";

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// tick relies on this: write_some and read_some loop until EAGAIN, and on a blocking pipe they
// would hang there with the cancel flag and the deadline unchecked.
void set_nonblocking(const os::Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

enum class Step { pending, done };

// Writes what is left of the request; an error is the system's own text.
base::Result<Step> write_some(ReviewWorker& w) {
  while (w.out_written < w.out_pending.size()) {
    ssize_t n = ::write(w.stdin_pipe.get(), w.out_pending.data() + w.out_written,
                        w.out_pending.size() - w.out_written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Step::pending;
    if (n < 0) return base::fail(errno_text(errno));
    // Treated as an error because retrying a write that takes nothing could spin forever.
    if (n == 0) return base::fail("write zero");
    w.out_written += static_cast<std::size_t>(n);
  }
  w.out_pending.clear();
  w.out_written = 0;
  return Step::done;
}

// Reads what the pipe has of the reply frame.
base::Result<Step> read_some(ReviewWorker& w) {
  for (;;) {
    if (!w.in_length) {
      char buf[4];
      // Asks for no more than the missing header bytes, so the start of the body is not swallowed.
      // The header may arrive split: after 3 bytes, the next read wants 1.
      const std::size_t want = 4 - w.in_header.size();
      ssize_t n = ::read(w.stdout_pipe.get(), buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return Step::pending;
      if (n <= 0) return base::fail(kEarlyExit);
      w.in_header.append(buf, static_cast<std::size_t>(n));
      if (w.in_header.size() < 4) continue;
      std::uint32_t len = 0;
      // The length is little-endian, so the loop starts at the last byte: 2C 01 00 00 gives 0, 0,
      // 1, then 1 * 256 + 44 = 300.
      for (int i = 3; i >= 0; --i)
        len = (len << 8) | static_cast<unsigned char>(w.in_header[static_cast<std::size_t>(i)]);
      // Checked before the body buffer is allocated, so a corrupt header cannot demand up to 4 GB.
      if (len == 0 || len > kFrameLimit) return base::fail("本地识别响应超过安全限制");
      w.in_length = len;
      w.in_body.assign(len, '\0');
      w.in_body.resize(0);
      w.in_body.reserve(len);
    }
    if (w.in_body.size() == *w.in_length) return Step::done;
    char buf[65536];
    // Capped at what is left of this frame, so bytes of a following frame stay in the pipe.
    const std::size_t want = std::min<std::size_t>(sizeof buf, *w.in_length - w.in_body.size());
    ssize_t n = ::read(w.stdout_pipe.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Step::pending;
    if (n < 0) return base::fail(errno_text(errno));
    if (n == 0) return base::fail("unexpected end of file");
    w.in_body.append(buf, static_cast<std::size_t>(n));
  }
}

// One tick: at most 100 ms of waiting on the pipe, then as much progress as
// it allows. Done when a whole reply frame has been read.
base::Result<Step> tick(ReviewWorker& w) {
  // The request goes out completely before the reply is looked at. The tick that finishes writing
  // still answers pending, and the next one polls stdout.
  const bool writing = w.out_written < w.out_pending.size();
  pollfd p{};
  p.fd = writing ? w.stdin_pipe.get() : w.stdout_pipe.get();
  p.events = writing ? POLLOUT : POLLIN;
  int r = ::poll(&p, 1, 100);
  if (r < 0 && errno != EINTR) return base::fail(errno_text(errno));
  // Covers both a timeout (0) and an interrupted poll (-1 with EINTR); the caller then checks
  // cancel and deadline before trying again.
  if (r <= 0) return Step::pending;
  if (writing) {
    auto st = write_some(w);
    if (!st) return base::fail(std::move(st.error()));
    return Step::pending;
  }
  return read_some(w);
}

// Resets the reading state so that the next frame starts with an empty header. This is reached
// only after a whole frame; a failed or cancelled exchange leaves `exchanging` set and its partial
// data in place.
std::string take_body(ReviewWorker& w) {
  std::string body = std::move(w.in_body);
  w.in_body.clear();
  w.in_header.clear();
  w.in_length.reset();
  w.exchanging = false;
  return body;
}

// Runs ticks until the frame is read, the cancel flag is seen at a tick or
// the deadline passes.
base::Result<std::string> run_until_frame(ReviewWorker& w, const core::CancelFlag& cancel,
                                          os::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto step = tick(w);
    if (!step) return base::fail(std::move(step.error()));
    // Looked at before the cancel flag and the deadline, so a reply that completes in the same
    // tick as either is still returned.
    if (*step == Step::done) return take_body(w);
    if (cancel && cancel->load()) return base::fail(kCancelled);
    if (std::chrono::steady_clock::now() >= deadline) return base::fail(kTimeout);
  }
}

}  // namespace

// One mutable instance for the whole process, without a lock. A wait reads its limit when it
// starts, so a later change does not affect a wait already running.
Limits& limits() {
  static Limits l;
  return l;
}

bool cpu_supports_fast_build() {
  return os::cpu_supports_fast_build();
}

std::uint64_t expected_model_size() {
  return PLUMACAST_MODEL_SIZE;
}

bool pinned_to_test_model() {
  return PLUMACAST_TEST_MODEL != 0;
}

base::Result<core::WorkerLocation> locate_worker() {
  const char* name = cpu_supports_fast_build() ? "vocalis-fast" : "vocalis";
  auto exe = os::sidecar_path(name);
  if (!exe) return base::fail(std::move(exe.error()));
  std::vector<fs::path> candidates;
  // The installed tree comes first and therefore wins when both places hold a matching model.
  if (auto base = os::lookup_base()) {
    candidates.push_back(base->parent_path() / "share" / "plumacast" / "models" / kModelFile);
    candidates.push_back(base->parent_path() / "models" / kModelFile);
  }
  bool any_file = false;
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    any_file = true;
    // With an expected size of 0 no file is accepted: a model that exists then ends in the
    // "missing or incomplete" error below rather than in kNoModel.
    if (expected_model_size() != 0 &&
        static_cast<std::uint64_t>(st.st_size) == expected_model_size()) {
      return core::WorkerLocation{std::move(*exe), c};
    }
  }
  if (!any_file) return base::fail(kNoModel);
  return base::fail("本地识别模型缺失或不完整，请重新安装完整版");
}

base::Result<std::unique_ptr<ReviewWorker>> spawn_worker(const fs::path& exe, const fs::path& model,
                                                         std::uint32_t threads,
                                                         const std::optional<fs::path>& gpu_dir) {
  if (threads < 1 || threads > 16) return base::fail("识别线程数无效");
  os::Command cmd(exe.string());
  cmd.arg(model.string()).arg("--threads").arg(std::to_string(threads));
  if (gpu_dir) cmd.arg("--gpu-dir").arg(gpu_dir->string());
  cmd.stdin_mode(os::Stdio::pipe)
      .stdout_mode(os::Stdio::pipe)
      .stderr_mode(os::Stdio::pipe)
      .below_normal_priority();
  auto child = cmd.spawn();
  if (!child) return base::fail("本地识别组件无法启动，请检查安装完整性");
  auto w = std::make_unique<ReviewWorker>();
  w->process = std::move(*child);
  if (!w->process.stdin_pipe()) return base::fail("识别输入管道不可用");
  if (!w->process.stdout_pipe()) return base::fail("识别输出管道不可用");
  if (!w->process.stderr_pipe()) return base::fail("识别诊断管道不可用");
  w->stdin_pipe = std::move(w->process.stdin_pipe());
  w->stdout_pipe = std::move(w->process.stdout_pipe());
  // The pipes are switched before the first exchange; stderr stays blocking because its thread
  // does nothing but read it.
  set_nonblocking(w->stdin_pipe);
  set_nonblocking(w->stdout_pipe);
  auto drain = std::make_shared<DrainState>();
  // Without a reader, a worker that writes much to stderr would fill the pipe and block, and its
  // reply would not come. The bytes are discarded. The thread shares ownership of the drain state
  // and owns the pipe end, so it does not touch the ReviewWorker.
  w->drain_thread = os::Thread(
      "review-wk-err", [drain, err = std::move(w->process.stderr_pipe())](std::stop_token) mutable {
        std::optional<std::string> error;
        try {
          char buf[8192];
          for (;;) {
            ssize_t n = ::read(err.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
              error = errno_text(errno);
              break;
            }
            // End of file comes once every write end of the pipe is closed, normally when the
            // worker exits.
            if (n == 0) break;
          }
        } catch (...) {
          std::lock_guard lock(drain->mutex);
          drain->ended = true;
          return;
        }
        std::lock_guard lock(drain->mutex);
        drain->ended = true;
        drain->clean = true;
        drain->error = std::move(error);
      });
  w->stderr_drain = std::move(drain);
  w->threads = threads;
  return w;
}

// Nothing is queued for writing at this point, so the first tick already reads. The frame must be
// an object with `ready` true, `version` the unsigned integer 2 and `backend` "cpu" or "cuda"; the
// backend is stored only after all three checks pass.
base::Status wait_ready(ReviewWorker& w, const core::CancelFlag& cancel) {
  w.exchanging = true;
  auto frame = run_until_frame(w, cancel, limits().ready);
  if (!frame) return base::fail(std::move(frame.error()));
  auto parsed = base::json::parse(*frame, base::json::Repeats::last_wins);
  if (!parsed) return base::fail(std::move(parsed.error()));
  const base::json::Value& v = *parsed;
  if (!v.is_object()) return base::fail("本地识别组件版本不匹配");
  auto ready = v.find("ready");
  if (ready == v.end() || !ready->is_boolean() || !ready->get<bool>()) {
    return base::fail("本地识别组件版本不匹配");
  }
  auto version = v.find("version");
  if (version == v.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2) {
    return base::fail("本地识别组件版本不匹配");
  }
  auto backend = v.find("backend");
  if (backend == v.end() || !backend->is_string() ||
      (backend->get<std::string>() != "cpu" && backend->get<std::string>() != "cuda")) {
    return base::fail("识别设备响应异常");
  }
  w.backend = backend->get<std::string>();
  return {};
}

base::Result<base::json::Value> request(ReviewWorker& w, std::string_view payload,
                                        const core::CancelFlag& cancel) {
  // The same limit read_some applies to replies; it also guarantees that the size fits the 32-bit
  // header.
  if (payload.empty() || payload.size() > kFrameLimit) return base::fail("识别音频超过安全限制");
  if (cancel && cancel->load()) return base::fail(kCancelled);
  if (!w.stdin_pipe) return base::fail("识别已停止");
  const auto n = static_cast<std::uint32_t>(payload.size());
  w.out_pending.clear();
  w.out_written = 0;
  // Lowest byte first, matching read_some: a payload of 300 bytes gets the header 2C 01 00 00.
  for (int i = 0; i < 4; ++i) w.out_pending.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  w.out_pending.append(payload);
  w.exchanging = true;
  auto frame = run_until_frame(w, cancel, limits().request);
  if (!frame) return base::fail(std::move(frame.error()));
  auto parsed = base::json::parse(*frame, base::json::Repeats::last_wins);
  if (!parsed) return base::fail("本地识别响应格式异常");
  return std::move(*parsed);
}

// Shuts the worker down once; later calls return success without repeating the first outcome. The
// order matters: stdin is closed so a worker waiting for input sees the end, the process is waited
// for and killed if it outlasts the limit, and only then is the stderr thread joined, since it
// reads until the pipe closes.
base::Status finish_worker(ReviewWorker& w, bool kill_now) {
  if (w.finished) return {};
  w.finished = true;
  w.stdin_pipe.reset();
  if (kill_now) w.process.kill();
  auto status = w.process.wait_for(limits().exit);
  if (!status) status = w.process.kill_and_wait();
  auto drain = std::move(w.stderr_drain);
  if (!drain || !w.drain_thread.joinable()) return base::fail("识别诊断任务已结束");
  w.drain_thread.join();
  std::lock_guard lock(drain->mutex);
  if (!drain->clean) return base::fail("识别诊断读取收尾异常");
  if (drain->error) return base::fail(*drain->error);
  // A drain failure is reported before the exit status. After a requested kill an unsuccessful
  // status is expected and is not an error.
  if (status->success() || kill_now) return {};
  return base::fail("本地识别组件异常退出，任务未标记完成");
}

}  // namespace plumacast::review
