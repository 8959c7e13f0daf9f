/*
 * Brings up a speech model on a CUDA device through libraries loaded at run time, and turns audio
 * samples into sentences with it. init loads the library set, makes sure a GPU device is
 * registered, hooks the set's log, binds the whisper functions by name and only then creates the
 * context. The log hook feeds two process-wide flags, which init reads once the context exists to
 * decide whether it counts. The resulting GpuRuntime owns the libraries, the function pointers
 * into them and the context, and transcribe borrows the last two for one chunk at a time.
 */
#include "vocalis/vocalis_gpu.hpp"

#include <ggml-backend.h>
#include <ggml-cuda.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "vocalis/recognizer.hpp"

namespace vocalis {

namespace rp = vocalis;
using plumacast::review::gpu::kComponentNames;

namespace {

// The indexes tie these names to the order of the manifest's component list; reordering that list
// would send the symbol lookups below to a different library.
constexpr std::string_view kGgmlBase = plumacast::review::gpu::kComponentNames[5];
constexpr std::string_view kGgml = plumacast::review::gpu::kComponentNames[7];
constexpr std::string_view kGgmlCuda = plumacast::review::gpu::kComponentNames[8];
constexpr std::string_view kWhisper = plumacast::review::gpu::kComponentNames[9];

// Set only by log_callback, read once after the context is created.
std::atomic<bool> g_cuda_started{false};
// Outweighs g_cuda_started: a load that logs both markers is refused by init.
std::atomic<bool> g_gpu_start_failed{false};

// F is deduced from the pointer passed as out, so the lookup takes its type from the declared
// field and cannot disagree with it. On failure out keeps its old value, which is null for the
// callers here.
template <class F>
plumacast::base::Status bind_function(const LibrarySet& set, std::string_view library,
                                      const char* name, F*& out) {
  auto f = set.function<F>(library, name);
  if (!f) return std::unexpected(f.error());
  out = *f;
  return {};
}

struct DeviceApi {
  decltype(&::ggml_backend_dev_count) count = nullptr;
  decltype(&::ggml_backend_dev_get) get = nullptr;
  decltype(&::ggml_backend_dev_type) type = nullptr;
};

bool has_gpu_device(const DeviceApi& dev) {
  const std::size_t n = dev.count();
  for (std::size_t i = 0; i < n; ++i) {
    // Devices of other types, such as the processor, are passed over; with no devices at all the
    // loop does not run and the answer is false.
    if (dev.type(dev.get(i)) == GGML_BACKEND_DEVICE_TYPE_GPU) return true;
  }
  return false;
}

// A set whose CUDA backend is not registered at load time gets it
// registered by hand; no device after that means no usable card.
plumacast::base::Status find_gpu_device(const LibrarySet& set) {
  DeviceApi dev;
  if (auto st = bind_function(set, kGgml, "ggml_backend_dev_count", dev.count); !st) return st;
  if (auto st = bind_function(set, kGgml, "ggml_backend_dev_get", dev.get); !st) return st;
  // This symbol is looked up in the base library, unlike the two device list functions above.
  if (auto st = bind_function(set, kGgmlBase, "ggml_backend_dev_type", dev.type); !st) return st;
  if (has_gpu_device(dev)) return {};
  decltype(&::ggml_backend_cuda_reg) cuda_reg = nullptr;
  decltype(&::ggml_backend_register) register_backend = nullptr;
  if (auto st = bind_function(set, kGgmlCuda, "ggml_backend_cuda_reg", cuda_reg); !st) return st;
  if (auto st = bind_function(set, kGgml, "ggml_backend_register", register_backend); !st)
    return st;
  ggml_backend_reg_t reg = cuda_reg();
  if (reg == nullptr) return plumacast::base::fail("CUDA backend registration returned nothing");
  register_backend(reg);
  // The same bound pointers are asked again, since the registration above may have added a device.
  if (!has_gpu_device(dev)) return plumacast::base::fail("no compatible graphics card");
  return {};
}

// Swallows the set's log from now on and clears what it may have noted.
plumacast::base::Status watch_library_log(const LibrarySet& set) {
  decltype(&::whisper_log_set) log_set = nullptr;
  if (auto st = bind_function(set, kWhisper, "whisper_log_set", log_set); !st) return st;
  log_set(log_callback, nullptr);
  // The flags outlive one init call, so a marker left by an earlier load would otherwise vouch for
  // the next context.
  g_cuda_started.store(false);
  g_gpu_start_failed.store(false);
  return {};
}

struct ContextApi {
  decltype(&::whisper_context_default_params) defaults = nullptr;
  decltype(&::whisper_init_from_buffer_with_params) from_buffer = nullptr;
};

plumacast::base::Status bind_whisper(const LibrarySet& set, ContextApi& context, WhisperApi& api) {
  // The braced list runs every lookup before the loop looks at the first result, so one failure
  // does not stop the later ones; the error returned is the first in list order.
  for (const plumacast::base::Status& st : {
           bind_function(set, kWhisper, "whisper_context_default_params", context.defaults),
           bind_function(set, kWhisper, "whisper_init_from_buffer_with_params",
                         context.from_buffer),
           bind_function(set, kWhisper, "whisper_free", api.free),
           bind_function(set, kWhisper, "whisper_full", api.full),
           bind_function(set, kWhisper, "whisper_full_n_segments", api.n_segments),
           bind_function(set, kWhisper, "whisper_full_get_segment_t0", api.segment_t0),
           bind_function(set, kWhisper, "whisper_full_get_segment_t1", api.segment_t1),
           bind_function(set, kWhisper, "whisper_full_get_segment_text", api.segment_text),
           bind_function(set, kWhisper, "whisper_full_get_segment_no_speech_prob",
                         api.segment_no_speech_prob),
           bind_function(set, kWhisper, "whisper_full_default_params", api.full_default_params),
       }) {
    if (!st) return st;
  }
  return {};
}

}  // namespace

// The source is left with a null context, so its destructor frees nothing and the context is
// released once.
GpuRuntime::GpuRuntime(GpuRuntime&& other) noexcept
    : libraries_(std::move(other.libraries_)),
      api_(other.api_),
      ctx_(std::exchange(other.ctx_, nullptr)) {}

GpuRuntime::~GpuRuntime() {
  // Has to run while libraries_ is still loaded, because free points into it; members are
  // destroyed only after this body ends.
  if (ctx_ != nullptr) api_.free(ctx_);
}

void log_callback(ggml_log_level, const char* text, void*) {
  if (text == nullptr) return;
  // The two markers are ASCII: replacing invalid UTF-8 around them cannot
  // make or break a match, so the raw bytes are searched.
  const std::string_view line = text;
  // A substring search, so text before or after the marker does not matter. The flags are only
  // raised here; watch_library_log lowers them.
  if (line.find("whisper_backend_init_gpu: using CUDA") != std::string_view::npos)
    g_cuda_started.store(true);
  if (line.find("whisper_backend_init_gpu: failed to initialize") != std::string_view::npos)
    g_gpu_start_failed.store(true);
}

plumacast::base::Result<GpuRuntime> init(const std::filesystem::path& folder,
                                         std::span<const std::uint8_t> model,
                                         const plumacast::review::gpu::Manifest& manifest) {
  auto set = LibrarySet::load(folder, manifest);
  if (!set) return std::unexpected(set.error());
  if (auto st = find_gpu_device(*set); !st) return std::unexpected(st.error());

  // Has to come before the context is created, as the markers are logged during that creation.
  if (auto st = watch_library_log(*set); !st) return std::unexpected(st.error());
  ContextApi context;
  WhisperApi api;
  if (auto st = bind_whisper(*set, context, api); !st) return std::unexpected(st.error());

  whisper_context_params cparams = context.defaults();
  cparams.use_gpu = true;
  cparams.gpu_device = 0;
  // The library only reads the buffer, though its signature says otherwise.
  whisper_context* ctx =
      context.from_buffer(const_cast<std::uint8_t*>(model.data()), model.size(), cparams);
  if (ctx == nullptr) return plumacast::base::fail("model load on the GPU failed");
  GpuRuntime runtime(std::move(*set), api, ctx);
  if (!g_cuda_started.load() || g_gpu_start_failed.load())
    return plumacast::base::fail(
        "the model did not start on the GPU");  // the runtime frees the context
  return runtime;
}

plumacast::base::Result<std::vector<rp::Sentence>> transcribe(GpuRuntime& runtime,
                                                              std::span<const float> samples,
                                                              int threads) {
  const WhisperApi& api = runtime.api();
  whisper_context* ctx = runtime.context();
  whisper_full_params p = api.full_default_params(WHISPER_SAMPLING_GREEDY);
  vocalis::apply_recognition_settings(p, threads);
  // The segments stay inside ctx, where the calls below read them, until the next run replaces
  // them.
  if (api.full(ctx, p, samples.data(), static_cast<int>(samples.size())) != 0)
    return plumacast::base::fail("transcription failed");
  const int n = api.n_segments(ctx);
  // The cast folds a negative count into the same test: -1 becomes 4294967295 and is refused, so
  // the reserve below never gets a negative number.
  if (static_cast<unsigned>(n) > rp::kMaxSentences)
    return plumacast::base::fail("too many segments");
  std::vector<rp::RawSegment> segments;
  segments.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    segments.push_back(rp::RawSegment{api.segment_text(ctx, i), api.segment_t0(ctx, i),
                                      api.segment_t1(ctx, i), api.segment_no_speech_prob(ctx, i)});
  }
  return rp::collect_sentences(segments, rp::chunk_length_ms(samples.size()));
}

}  // namespace vocalis
