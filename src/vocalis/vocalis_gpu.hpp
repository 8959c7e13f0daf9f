#pragma once
// GPU mode: recognition through a verified whisper.cpp/ggml CUDA library
// set instead of the compiled-in processor library. Any failure ends the
// worker; it never falls back to the processor by itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <ggml.h>
#include <whisper.h>

#include "plumacast/base/error.hpp"
#include "plumacast/review/gpu/manifest.hpp"
#include "vocalis/gpu_library_set.hpp"
#include "vocalis/review_protocol.hpp"

namespace vocalis {

// whisper.cpp's functions as the set's libwhisper defines them. The types
// come from the headers of the release the manifest pins: records pass by
// value, so another release's layout would be read wrongly.
struct WhisperApi {
  decltype(&::whisper_full) full = nullptr;
  decltype(&::whisper_free) free = nullptr;
  decltype(&::whisper_full_n_segments) n_segments = nullptr;
  decltype(&::whisper_full_get_segment_t0) segment_t0 = nullptr;
  decltype(&::whisper_full_get_segment_t1) segment_t1 = nullptr;
  decltype(&::whisper_full_get_segment_text) segment_text = nullptr;
  decltype(&::whisper_full_get_segment_no_speech_prob) segment_no_speech_prob = nullptr;
  decltype(&::whisper_full_default_params) full_default_params = nullptr;
};

class GpuRuntime {
 public:
  GpuRuntime(LibrarySet libraries, WhisperApi api, whisper_context* ctx)
      : libraries_(std::move(libraries)), api_(api), ctx_(ctx) {}
  GpuRuntime(GpuRuntime&& other) noexcept;
  GpuRuntime& operator=(GpuRuntime&&) = delete;
  GpuRuntime(const GpuRuntime&) = delete;
  // Frees the context, then unloads the libraries.
  ~GpuRuntime();

  const WhisperApi& api() const { return api_; }
  whisper_context* context() const { return ctx_; }

 private:
  LibrarySet libraries_;
  WhisperApi api_;
  whisper_context* ctx_;
};

// Verifies and loads the folder's set, finds (or registers) a CUDA device
// and creates the context on it from the model bytes. The context counts
// only when the library logged that its CUDA backend started and did not
// log that it failed.
plumacast::base::Result<GpuRuntime> init(const std::filesystem::path& folder,
                                         std::span<const std::uint8_t> model,
                                         const plumacast::review::gpu::Manifest& manifest);

// One non-silent chunk, with the same settings and segment rules as the
// processor path.
plumacast::base::Result<std::vector<vocalis::Sentence>> transcribe(GpuRuntime& runtime,
                                                                   std::span<const float> samples,
                                                                   int threads);

// Handed to the set's whisper_log_set: swallows every line, and notes the
// two that tell whether the CUDA backend started. The library may call it
// from its own threads.
void log_callback(ggml_log_level level, const char* text, void* user_data);

}  // namespace vocalis
