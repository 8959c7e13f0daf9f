#pragma once
// The speech worker as a child process: which build to run and which model
// to give it, its start, the ready message, one framed request and reply at
// a time, and its shutdown. Every wait ticks every 100 ms to look at the
// job's cancel flag; the pipe work in flight carries on across ticks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/core/review_state.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/os/thread.hpp"

namespace plumacast::review {

inline constexpr std::uint32_t kFrameLimit = 1'100'000;
inline constexpr const char* kModelFile = "ggml-small-q5_1.bin";
// No model file at all where the lookup looks: a build made without one.
inline constexpr const char* kNoModel = "未安装语音模型";
inline constexpr const char* kNoModelRemedy =
    "构建时用 -DVOCALIS_MODEL=模型文件 指定 ggml-small-q5_1.bin（见 "
    "README），重新安装或打包后即可识别";

bool cpu_supports_fast_build();

// "vocalis-fast" or "vocalis" by the processor, through the helper lookup;
// the model, of exactly the pinned size, from the installed tree
// (share/plumacast/models/ beside the program's bin/) or from models/ beside
// bin/ (the build tree's). Fails with kNoModel when neither holds a model
// file.
base::Result<core::WorkerLocation> locate_worker();
// The byte size the worker checks its model against (0: none pinned).
std::uint64_t expected_model_size();
// True when the worker was built pinned to the generated test model.
bool pinned_to_test_model();

struct DrainState;

struct ReviewWorker {
  // Declared first so it is joined last, after the process is gone.
  os::Thread drain_thread;
  std::shared_ptr<DrainState> stderr_drain;  // none once the shutdown took it
  os::Child process;
  os::Fd stdin_pipe;  // invalid once closed
  os::Fd stdout_pipe;
  std::string backend;
  std::uint32_t threads = 0;
  bool finished = false;

  // The request being written and the reply being read, kept across ticks.
  // out_written counts the bytes of out_pending already in the pipe; erasing
  // them instead moved the rest of a 1 MB chunk on every write.
  std::string out_pending;
  std::size_t out_written = 0;
  std::string in_header;
  std::optional<std::uint32_t> in_length;
  std::string in_body;
  bool exchanging = false;
};

// Time limits of the waits; tests shorten them.
struct Limits {
  os::Duration ready = std::chrono::seconds(90);
  os::Duration request = std::chrono::seconds(600);
  os::Duration exit = std::chrono::seconds(3);
};
Limits& limits();

base::Result<std::unique_ptr<ReviewWorker>> spawn_worker(
    const std::filesystem::path& exe, const std::filesystem::path& model, std::uint32_t threads,
    const std::optional<std::filesystem::path>& gpu_dir);
base::Status wait_ready(ReviewWorker& worker, const core::CancelFlag& cancel);
base::Result<base::json::Value> request(ReviewWorker& worker, std::string_view payload,
                                        const core::CancelFlag& cancel);
base::Status finish_worker(ReviewWorker& worker, bool kill_now);

}  // namespace plumacast::review
