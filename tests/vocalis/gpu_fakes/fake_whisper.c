/* whisper.cpp's entry points as the worker binds them. The context start
 * logs what whisper.cpp 1.9.1 logs when it looks for a GPU; each full run is
 * written to the event file with the settings it was given, and answers
 * with the same fixed segments. */
#include <whisper.h>

#include "fake_gpu.h"

/* Carries no state between calls: the results come from static tables and the run counter is
   shared by the whole process. */
struct whisper_context {
  int unused;
};

/* Times are in whisper.cpp's units of 10 ms, so a t1 of 150 means 1.5 seconds. */
struct fake_segment {
  const char* text;
  int64_t t0;
  int64_t t1;
  float no_speech_prob;
};

/* The probabilities lie below, above and exactly on the default no_speech_thold of 0.6, so the
   third segment exercises the boundary of a caller's comparison. */
static const struct fake_segment kSegments[] = {
    {" 你好，世界 ", 0, 150, 0.1f},
    {"杂音", 150, 200, 0.9f},
    {"第二句", 200, 290, 0.6f},
};
enum { kSegmentCount = sizeof kSegments / sizeof kSegments[0], kManySegments = 1001 };

static ggml_log_callback log_callback;
static void* log_user_data;
/* Counts runs across all contexts, so freeing a context and creating another does not restart the
   count for "crash:N". */
static int full_calls;

/* Without a callback the library writes to standard error, as the real one
 * does. */
static void fake_log(enum ggml_log_level level, const char* text) {
  if (log_callback != NULL) {
    log_callback(level, text, log_user_data);
  } else {
    fputs(text, stderr);
  }
}

void whisper_log_set(ggml_log_callback callback, void* user_data) {
  log_callback = callback;
  log_user_data = user_data;
}

/* Both use_gpu and flash_attn start as true, so a zero for either in the init event means the
   caller turned it off. */
struct whisper_context_params whisper_context_default_params(void) {
  struct whisper_context_params p;
  memset(&p, 0, sizeof p);
  p.use_gpu = true;
  p.flash_attn = true;
  p.gpu_device = 0;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  p.dtw_n_top = -1;
  p.dtw_mem_size = (size_t)1024 * 1024 * 128;
  return p;
}

static ggml_backend_dev_t find_gpu(int wanted) {
  int seen = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    /* The && counts GPU devices only: with the processor at index 0 and a GPU at index 1, wanted 0
       skips the first without raising seen and returns the second. */
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_GPU && seen++ == wanted) return dev;
  }
  return NULL;
}

struct whisper_context* whisper_init_from_buffer_with_params(void* buffer, size_t buffer_size,
                                                             struct whisper_context_params params) {
  (void)buffer;
  /* Recorded before the device search, so the event shows the requested settings even when no GPU
     turns up. */
  fake_gpu_event("init size=%zu use_gpu=%d gpu_device=%d flash_attn=%d", buffer_size,
                 params.use_gpu ? 1 : 0, params.gpu_device, params.flash_attn ? 1 : 0);
  fake_log(GGML_LOG_LEVEL_INFO, "whisper_init_from_buffer_with_params_no_state: loading model\n");
  ggml_backend_dev_t gpu = params.use_gpu ? find_gpu(params.gpu_device) : NULL;
  /* A caller sees one of four logs: no GPU found, nothing at all for "noline", the using line
     alone, or for "failure" the using line followed by an error. */
  if (gpu == NULL) {
    fake_log(GGML_LOG_LEVEL_INFO, "whisper_backend_init_gpu: no GPU found\n");
  } else if (!fake_gpu_mode_is("noline")) {
    fake_log(GGML_LOG_LEVEL_INFO, "whisper_backend_init_gpu: using CUDA0 backend\n");
    if (fake_gpu_mode_is("failure"))
      fake_log(GGML_LOG_LEVEL_ERROR,
               "whisper_backend_init_gpu: failed to initialize CUDA0 backend\n");
  }
  /* The "failure" mode still gets a context here, so the log is the only sign that the GPU did not
     start. */
  struct whisper_context* ctx = calloc(1, sizeof *ctx);
  return ctx;
}

void whisper_free(struct whisper_context* ctx) {
  fake_gpu_event("free");
  free(ctx);
}

/* Values such as language "en", best_of 5 and temperature_inc 0.2 show up in the event of a full
   run unless the caller overrides them. */
struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy) {
  struct whisper_full_params p;
  memset(&p, 0, sizeof p);
  p.strategy = strategy;
  p.n_threads = 4;
  p.n_max_text_ctx = 16384;
  p.no_context = true;
  p.print_progress = true;
  p.print_timestamps = true;
  p.thold_pt = 0.01f;
  p.thold_ptsum = 0.01f;
  p.suppress_blank = true;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  p.max_initial_ts = 1.0f;
  p.length_penalty = -1.0f;
  p.language = "en";
  p.greedy.best_of = 5;
  p.beam_search.beam_size = 5;
  p.beam_search.patience = -1.0f;
  return p;
}

/* "crash:N" ends the process inside the Nth run, as a faulting GPU driver
 * would. */
static int crash_call(void) {
  const char* mode = fake_gpu_mode();
  /* "crash:2" gives 2. Other modes give 0, which never matches because the first run is already
     number 1. */
  return strncmp(mode, "crash:", 6) == 0 ? atoi(mode + 6) : 0;
}

int whisper_full(struct whisper_context* ctx, struct whisper_full_params p, const float* samples,
                 int n_samples) {
  (void)ctx;
  (void)samples;
  ++full_calls;
  /* The event file is closed again before the crash check below, so the run that aborts is still
     on record. */
  fake_gpu_event(
      "full call=%d samples=%d strategy=%d threads=%d language=%s translate=%d no_context=%d "
      "best_of=%d max_len=%d suppress_blank=%d suppress_nst=%d temperature=%.2f "
      "temperature_inc=%.2f no_speech_thold=%.2f print=%d%d%d%d n_max_text_ctx=%d "
      "entropy_thold=%.2f",
      full_calls, n_samples, (int)p.strategy, p.n_threads, p.language ? p.language : "(null)",
      p.translate, p.no_context, p.greedy.best_of, p.max_len, p.suppress_blank, p.suppress_nst,
      (double)p.temperature, (double)p.temperature_inc, (double)p.no_speech_thold, p.print_special,
      p.print_progress, p.print_realtime, p.print_timestamps, p.n_max_text_ctx,
      (double)p.entropy_thold);
  if (full_calls == crash_call()) abort();
  return 0;
}

int whisper_full_n_segments(struct whisper_context* ctx) {
  (void)ctx;
  /* The mode is read from the environment on each call, here and in segment(), so it must stay the
     same while a caller walks the segments. */
  return fake_gpu_mode_is("many") ? kManySegments : kSegmentCount;
}

/* "many": past the limit, though all but the first are no speech and a walk
 * that does not count them first would keep only one sentence. */
static const struct fake_segment* segment(int i) {
  /* One record stands for all indexes from 1 to 1000 in "many" mode. */
  static const struct fake_segment noise = {"杂音", 0, 100, 0.9f};
  if (fake_gpu_mode_is("many")) return i == 0 ? &kSegments[0] : &noise;
  /* The index is not checked, so it must be at least 0 and below the count from
     whisper_full_n_segments. */
  return &kSegments[i];
}

int64_t whisper_full_get_segment_t0(struct whisper_context* ctx, int i) {
  (void)ctx;
  return segment(i)->t0;
}

int64_t whisper_full_get_segment_t1(struct whisper_context* ctx, int i) {
  (void)ctx;
  return segment(i)->t1;
}

const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i) {
  (void)ctx;
  /* The text is a string literal, so the pointer stays valid even after whisper_free. */
  return segment(i)->text;
}

float whisper_full_get_segment_no_speech_prob(struct whisper_context* ctx, int i) {
  (void)ctx;
  return segment(i)->no_speech_prob;
}
