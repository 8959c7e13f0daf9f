#pragma once
// The worker program: command line, model check, start-up and the request
// loop. Any failure ends the process with one fixed line on standard error.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/review/gpu/manifest.hpp"
#include "vocalis/model_check.hpp"
#include "vocalis/review_protocol.hpp"

namespace plumacast::vocalis_gpu {
class GpuRuntime;
}

namespace plumacast::vocalis_main {

class Recognizer;

inline constexpr int kDefaultThreads = 2;

struct Args {
  std::string model_path;  // operating-system bytes, not necessarily UTF-8
  int threads = kDefaultThreads;
  std::optional<std::string> gpu_dir;

  friend bool operator==(const Args&, const Args&) = default;
};

// argv[0] is the program name.
Result<Args> parse_args(std::span<const char* const> argv);

// "+4" and "16" parse, "0", "17", " 4", "4x" and overflows do not.
std::optional<int> parse_thread_arg(std::string_view text);

// The model file's bytes, when its size and then its SHA-256 match the pin.
// A file of another size is not read at all. No record is read or written.
Result<std::vector<std::uint8_t>> load_checked_model(const std::string& path,
                                                     std::uint64_t expected_size,
                                                     std::string_view expected_sha256);

using Transcribe = std::function<Result<std::vector<review_protocol::Sentence>>(
    std::span<const float> samples, int threads)>;

// The request loop of either path: the ready frame, then one reply per
// request until the input ends.
Status serve(review_protocol::InputReader& in, review_protocol::OutputWriter& out,
             std::string_view backend, int threads, const Transcribe& transcribe);

Status serve_cpu(int threads, Recognizer& recognizer);
Status serve_gpu(int threads, vocalis_gpu::GpuRuntime& runtime);

// The whole program; returns the exit code. A GPU folder is checked against
// `gpu_manifest`; a build that offers no set refuses every folder.
int main(int argc, char** argv,
         const review_gpu_manifest::Manifest& gpu_manifest = review_gpu_manifest::builtin());

}  // namespace plumacast::vocalis_main
