#include "vocalis/recognizer.hpp"

#include <whisper.h>

#include <utility>

namespace plumacast::vocalis_main {

namespace {

void swallow_log(ggml_log_level, const char*, void*) {}

}  // namespace

void silence_library_log() {
  whisper_log_set(swallow_log, nullptr);
}

Result<Recognizer> Recognizer::create(std::span<const std::uint8_t> model) {
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  cparams.gpu_device = 0;
  cparams.dtw_token_timestamps = false;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  cparams.dtw_n_top = -1;
  cparams.dtw_aheads = {0, nullptr};
  cparams.dtw_mem_size = std::size_t{128} * 1024 * 1024;

  // whisper.cpp takes a mutable pointer but only reads the buffer.
  whisper_context* ctx = whisper_init_from_buffer_with_params_no_state(
      const_cast<std::uint8_t*>(model.data()), model.size(), cparams);
  if (ctx == nullptr) return fail("model load failed");
  if (whisper_is_multilingual(ctx) == 0) {
    whisper_free(ctx);
    return fail("model is not multilingual");
  }
  whisper_state* state = whisper_init_state(ctx);
  if (state == nullptr) {
    whisper_free(ctx);
    return fail("recognition state creation failed");
  }
  return Recognizer(ctx, state);
}

Recognizer::Recognizer(Recognizer&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}

Recognizer::~Recognizer() {
  if (state_ != nullptr) whisper_free_state(state_);
  if (ctx_ != nullptr) whisper_free(ctx_);
}

Result<std::vector<review_protocol::Sentence>> Recognizer::transcribe(
    std::span<const float> samples, int threads) {
  // Fresh every request; everything not set here keeps the library default.
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = threads;
  p.language = "zh";
  p.translate = false;
  p.no_context = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.max_len = 70;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  p.temperature_inc = 0.0f;
  p.no_speech_thold = 0.6f;

  if (whisper_full_with_state(ctx_, state_, p, samples.data(), static_cast<int>(samples.size())) !=
      0)
    return fail("transcription failed");

  const int n = whisper_full_n_segments_from_state(state_);
  std::vector<review_protocol::RawSegment> segments;
  segments.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    segments.push_back(
        review_protocol::RawSegment{whisper_full_get_segment_text_from_state(state_, i),
                                    whisper_full_get_segment_t0_from_state(state_, i),
                                    whisper_full_get_segment_t1_from_state(state_, i),
                                    whisper_full_get_segment_no_speech_prob_from_state(state_, i)});
  }
  return review_protocol::collect_sentences(segments,
                                            review_protocol::chunk_length_ms(samples.size()));
}

}  // namespace plumacast::vocalis_main
