#pragma once
// Helper programs shipped beside plumacast (ffmpeg, ffprobe, linkscout,
// vocalis, vocalis-fast, wechat-watch, wechat-capture): where they are, and
// how the ones that talk to the network are run.
//
// A helper is a plain file name in the installed tree's helper folder or
// under bin/ beside the application. The lookup starts at the folder of the
// running executable and tries, in order:
//   <base>/../libexec/plumacast/<name>, <base>/../libexec/plumacast/<name>-<triple>,
//   <base>/bin/<name>, <base>/bin/<name>-<triple>,
//   <base>/<name>,     <base>/<name>-<triple>,
//   <base>/../bin/<name>, <base>/../bin/<name>-<triple>
// An installed program (<prefix>/bin/plumacast) finds its helpers in
// <prefix>/libexec/plumacast first, so a program of the same name in
// <prefix>/bin never stands in for one of them; a build tree keeps every
// program in bin/.
// <triple> is the build's target triple (x86_64-unknown-linux-gnu), the
// suffix a build tool may leave on a helper it built. There is no PATH
// fall-back: a missing helper is reported, never replaced by a stray program.
// Nothing is cached, so a helper replaced while plumacast runs is found at
// the next lookup.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/os/child_process.hpp"

namespace plumacast::os {

// The build's target triple, as a helper's file-name suffix.
std::string_view target_triple();

// The folder the lookup starts from: the running executable's folder, or
// the folder set with `set_lookup_base`. Nothing when neither is known.
std::optional<std::filesystem::path> lookup_base();
// Replaces the executable's folder as the lookup base (tests, and a shell
// that knows better); nothing restores the default.
void set_lookup_base(std::optional<std::filesystem::path> base);

// The candidates for `name` under `base`, in the order they are tried.
std::vector<std::filesystem::path> candidate_paths(const std::filesystem::path& base,
                                                   std::string_view name);

// The first candidate that is a regular file (links followed), or
// "缺少侧车程序：" + name.
base::Result<std::filesystem::path> sidecar_path(std::string_view name);
base::Result<std::filesystem::path> sidecar_path_from(const std::filesystem::path& base,
                                                      std::string_view name);

// The ffmpeg every ffmpeg user starts, from the setting `ffmpeg_path`: a
// set path (not blank once trimmed) is used as stored and must be a regular
// file, else "设置的 FFmpeg 路径不存在" (no fall-back); a blank one means the
// helper program "ffmpeg".
base::Result<std::filesystem::path> ffmpeg_executable(std::string_view configured_path);

// Gives the child the proxy: HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their
// lower-case forms set to the trimmed text, NO_PROXY and no_proxy set empty.
// A blank text changes nothing.
void apply_child_proxy_env(os::Command& command, std::string_view proxy);

struct SidecarOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_code = 0;  // 128 + signal when a signal ended the program
};

// Bytes of each output that a run keeps; more is read and dropped.
inline constexpr std::size_t kSidecarOutputCap = 8u << 20;

// Why a run gave no output, for callers that word the failure themselves.
enum class SidecarFailureKind { start, timeout, stopped, read };
struct SidecarFailure {
  SidecarFailureKind kind = SidecarFailureKind::read;
  // The system's error text of a failed start ("No such file or
  // directory"); empty when there is none.
  std::string system_error;
};

// How long the outputs are still read after the helper has exited; then
// whatever is left of its process group is killed.
inline constexpr std::chrono::seconds kSidecarLinger{1};

// Runs a helper found by `sidecar_path` to its end, stdin at /dev/null.
// A non-zero exit code is no error here; each caller decides what it means.
// Errors: "无法启动 " + the program's path when it cannot start;
// "侧车程序运行超时" when it still runs at the time-out (it is killed);
// "侧车程序已停止" when `stop` was requested first (it is killed).
// `failure`, when given, says which of them it was.
base::Result<SidecarOutput> run_sidecar(const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments,
                                        os::Duration timeout, std::string_view proxy,
                                        std::stop_token stop = {},
                                        SidecarFailure* failure = nullptr);

}  // namespace plumacast::os
