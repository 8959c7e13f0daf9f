#pragma once
// The GPU runtime set: the ten libraries the worker loads in this order,
// what a build pins for each of them, and the checks on a folder that holds
// them. The worker runs the full verification before it loads anything from
// the folder; plumacast uses the quick presence test (no file is read).
//
// Every check takes the manifest as an argument, so tests can bring their
// own set; the built-in one is what this build was configured with, and is
// empty when the build offers no GPU component.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::review::gpu {

// The answer of the GPU commands of a build that offers no set.
inline constexpr std::string_view kNotOfferedText = "此版本未提供显卡组件，逐字稿使用处理器识别";

// Sonames of CUDA 12.4 and of whisper.cpp 1.9.1's shared build, in load
// order: a later library's dependency on an earlier one is met by the copy
// already loaded.
inline constexpr std::array<std::string_view, 10> kComponentNames = {
    "libcudart.so.12",   "libcublasLt.so.12", "libcublas.so.12",  "libnvrtc-builtins.so.12.4",
    "libnvrtc.so.12",    "libggml-base.so.0", "libggml-cpu.so.0", "libggml.so.0",
    "libggml-cuda.so.0", "libwhisper.so.1"};

// Below the application data folder. The folder names the whisper.cpp
// release whose headers the worker compiles against: another release may
// lay out the parameter records it returns by value otherwise.
inline constexpr std::string_view kRootName = "review-accelerators";
inline constexpr std::string_view kPackageFolderName = "cuda12-1.9.1";

struct GpuComponent {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// The published archive that holds the set.
struct GpuPackage {
  std::string url;  // https only
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::vector<GpuComponent> components;  // none, or the ten in load order
  GpuPackage package;
  bool offered() const { return !components.empty(); }
};

// Blank text is the empty manifest. Otherwise an object
//   {"components": [{"name", "size", "sha256"} x 10 in load order],
//    "package": {"url", "size", "sha256"}}
// with exactly the names above; anything else fails.
base::Result<Manifest> parse_manifest(std::string_view text);

// The manifest this build was configured with (empty when the configured
// text does not parse, which the build's own test reports).
const Manifest& builtin();
// The configured text itself, for that test.
std::string_view builtin_text();

// The entry's own metadata (a link is never followed): "显卡组件缺失" when
// it cannot be read, "显卡组件路径类型异常" for a link or the other kind
// (a file must be a regular file).
base::Result<struct ::stat> check_path(const std::filesystem::path& path, bool expect_folder);

// The folder and every component with its exact size; no file is read. A
// manifest that offers nothing has nothing present.
bool all_present(const std::filesystem::path& folder, const Manifest& manifest = builtin());

// all_present, exactly the manifest's names in the folder (byte for byte),
// and each component's digest.
base::Status verify_dir(const std::filesystem::path& folder, const Manifest& manifest = builtin());

// SHA-256 as 64 lower-case hexadecimal characters, read in 64 KiB pieces.
base::Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace plumacast::review::gpu
