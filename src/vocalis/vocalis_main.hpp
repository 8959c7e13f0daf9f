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

namespace vocalis {
class GpuRuntime;
}

namespace vocalis {

class Recognizer;

inline constexpr int kDefaultThreads = 2;

struct Args {
  std::string model_path;  // operating-system bytes, not necessarily UTF-8
  int threads = kDefaultThreads;
  std::optional<std::string> gpu_dir;

  friend bool operator==(const Args&, const Args&) = default;
};

// argv[0] is the program name.
plumacast::base::Result<Args> parse_args(std::span<const char* const> argv);

// "+4" and "16" parse, "0", "17", " 4", "4x" and overflows do not.
std::optional<int> parse_thread_arg(std::string_view text);

// The model file's bytes, when its size and then its SHA-256 match the pin.
// A file of another size is not read at all. No record is read or written.
plumacast::base::Result<std::vector<std::uint8_t>> load_checked_model(
    const std::string& path, std::uint64_t expected_size, std::string_view expected_sha256);

using Transcribe = std::function<plumacast::base::Result<std::vector<vocalis::Sentence>>(
    std::span<const float> samples, int threads)>;

// The request loop of either path: the ready frame, then one reply per
// request until the input ends.
plumacast::base::Status serve(vocalis::InputReader& in, vocalis::OutputWriter& out,
                              std::string_view backend, int threads, const Transcribe& transcribe);

plumacast::base::Status serve_cpu(int threads, Recognizer& recognizer);
plumacast::base::Status serve_gpu(int threads, vocalis::GpuRuntime& runtime);

// The whole program; returns the exit code. A GPU folder is checked against
// `gpu_manifest`; a build that offers no set refuses every folder.
int main(int argc, char** argv,
         const plumacast::review::gpu::Manifest& gpu_manifest = plumacast::review::gpu::builtin());

}  // namespace vocalis
