/*
 * Finds helper programs near the executable and runs them to their end with captured output. A
 * lookup takes its base folder from the override or the running executable, then tests a fixed
 * list of candidates on disk. Running is separate: the caller passes the program path it found,
 * and the run adds the proxy variables, the limits and the stop token before sorting the result
 * into output or one kind of failure. The override is the only shared state, guarded by its own
 * mutex.
 */
#include "plumacast/os/sidecar.hpp"

#include <cstring>
#include <mutex>
#include <system_error>

#include "plumacast/os/text.hpp"

namespace plumacast::os {

namespace fs = std::filesystem;

namespace {

std::mutex g_base_mutex;
std::optional<fs::path> g_base_override;

bool is_file(const fs::path& p) {
  std::error_code ec;
  // With an error code, a missing or unreachable path counts as no file instead of throwing.
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string_view target_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__i386__)
  return "i686-unknown-linux-gnu";
#else
  return "unknown-unknown-linux-gnu";
#endif
}

std::optional<fs::path> lookup_base() {
  {
    std::lock_guard lock(g_base_mutex);
    if (g_base_override) return g_base_override;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

void set_lookup_base(std::optional<fs::path> base) {
  std::lock_guard lock(g_base_mutex);
  g_base_override = std::move(base);
}

// For base /opt/app/bin and ffmpeg, the first candidate is /opt/app/libexec/plumacast/ffmpeg and
// the fifth is /opt/app/bin/ffmpeg. The base should have no trailing slash, since its parent would
// then be the same folder.
std::vector<fs::path> candidate_paths(const fs::path& base, std::string_view name) {
  const std::string plain(name);
  const std::string suffixed = plain + "-" + std::string(target_triple());
  const fs::path parent = base.parent_path();
  const fs::path installed = parent / "libexec" / "plumacast";
  return {
      installed / plain, installed / suffixed, base / "bin" / plain,   base / "bin" / suffixed,
      base / plain,      base / suffixed,      parent / "bin" / plain, parent / "bin" / suffixed,
  };
}

base::Result<fs::path> sidecar_path_from(const fs::path& base, std::string_view name) {
  // A name that is a path of its own would escape the helper folders.
  if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..") {
    for (const fs::path& candidate : candidate_paths(base, name)) {
      if (is_file(candidate)) return candidate;
    }
  }
  // A refused name and a helper found nowhere end in the same error.
  return base::fail("缺少侧车程序：" + std::string(name));
}

base::Result<fs::path> sidecar_path(std::string_view name) {
  const auto base = lookup_base();
  if (!base) return base::fail("缺少侧车程序：" + std::string(name));
  return sidecar_path_from(*base, name);
}

base::Result<fs::path> ffmpeg_executable(std::string_view configured_path) {
  if (!os::trim_white_space(configured_path).empty()) {
    fs::path configured{std::string(configured_path)};
    // A relative path is tested against the current folder of the process, not the lookup base.
    if (is_file(configured)) return configured;
    return base::fail("设置的 FFmpeg 路径不存在");
  }
  return sidecar_path("ffmpeg");
}

void apply_child_proxy_env(os::Command& command, std::string_view proxy) {
  const std::string_view trimmed = os::trim_white_space(proxy);
  if (trimmed.empty()) return;
  const std::string value(trimmed);
  // Programs differ in which case they read; curl, for one, ignores the upper-case HTTP_PROXY.
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    command.env(name, value);
  }
  // A list of exceptions taken over from the parent's environment could let some hosts bypass the
  // proxy.
  command.env("NO_PROXY", "");
  command.env("no_proxy", "");
}

base::Result<SidecarOutput> run_sidecar(const fs::path& program,
                                        const std::vector<std::string>& arguments,
                                        os::Duration timeout, std::string_view proxy,
                                        std::stop_token stop, SidecarFailure* failure) {
  // Fills the caller's `failure` together with the error, so the two agree; a successful run
  // leaves it untouched.
  const auto failed = [failure](SidecarFailureKind kind, std::string text,
                                std::string system_error = {}) {
    if (failure != nullptr) *failure = SidecarFailure{kind, std::move(system_error)};
    return base::fail(std::move(text));
  };
  os::Command command(program.string());
  command.args(arguments);
  apply_child_proxy_env(command, proxy);
  os::CaptureOptions options;
  options.timeout = timeout;
  options.max_stdout = kSidecarOutputCap;
  options.max_stderr = kSidecarOutputCap;
  options.stop = std::move(stop);
  options.linger_after_exit = kSidecarLinger;
  // Starts at -1 to mean that no start failure was reported. After a failed run, a value still
  // negative is classed as a read failure, 0 as a failed start without system text, and 2 as one
  // with "No such file or directory".
  int start_error = -1;
  options.start_error = &start_error;
  auto ran = os::run_capture(std::move(command), options);
  if (!ran) {
    if (start_error < 0) return failed(SidecarFailureKind::read, ran.error().message);
    return failed(SidecarFailureKind::start, ran.error().message,
                  start_error > 0 ? std::strerror(start_error) : "");
  }
  // Tested before the stop, so a run with both flags set is reported as a time-out.
  if (ran->timed_out) return failed(SidecarFailureKind::timeout, "侧车程序运行超时");
  if (ran->stopped) return failed(SidecarFailureKind::stopped, "侧车程序已停止");
  return SidecarOutput{std::move(ran->out), std::move(ran->err), ran->status.code_or_signal()};
}

}  // namespace plumacast::os
