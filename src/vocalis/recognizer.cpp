/*
 * Runs whisper.cpp on the processor: a model loaded from memory or through a buffered file reader
 * becomes one context plus a separate state, which later transcriptions reuse. Both loading paths
 * end in finish, which takes over the context, rejects an unsuitable model and creates the state.
 * A transcription builds new parameters, runs the library and passes the raw segments to
 * collect_sentences together with the audio length. Because the state is shared, transcribe calls
 * on one object must not overlap.
 */
#include "vocalis/recognizer.hpp"

#include <whisper.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vocalis {

namespace {

// An empty function is needed here: given a null callback, whisper_log_set goes back to its
// default logger, which writes to standard error.
void swallow_log(ggml_log_level, const char*, void*) {}

// With use_gpu false the device index has no effect, and with dtw_token_timestamps false the other
// dtw values stay unused.
whisper_context_params context_params() {
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  cparams.gpu_device = 0;
  cparams.dtw_token_timestamps = false;
  cparams.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  cparams.dtw_n_top = -1;
  cparams.dtw_aheads = {0, nullptr};
  cparams.dtw_mem_size = std::size_t{128} * 1024 * 1024;
  return cparams;
}

// whisper.cpp asks for its header and vocabulary a few bytes at a time and
// for each tensor's data in one piece: small reads go through a buffer, large
// ones straight into the tensor.
class FileSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size), buf_(kBufferSize) {}

  // Returns fewer than `want` bytes only at size_ or after a failure. With 100 bytes buffered, a
  // request for 70000 copies those 100, then reads the other 69900 directly because they reach the
  // 65536 limit; if that read stops short and less than 65536 is left, the rest comes through the
  // buffer.
  std::size_t read(void* output, std::size_t want) {
    auto* out = static_cast<std::uint8_t*>(output);
    std::size_t done = 0;
    while (done < want && !failed_) {
      if (buf_pos_ < buf_len_) {
        std::size_t n = std::min(want - done, buf_len_ - buf_pos_);
        std::memcpy(out + done, buf_.data() + buf_pos_, n);
        buf_pos_ += n;
        done += n;
        continue;
      }
      if (file_pos_ >= size_) break;
      const std::uint64_t left_in_file = size_ - file_pos_;
      if (want - done >= kBufferSize) {
        std::size_t got =
            pread_some(out + done, std::min<std::uint64_t>(want - done, left_in_file));
        done += got;
      } else {
        buf_len_ = pread_some(buf_.data(), std::min<std::uint64_t>(kBufferSize, left_in_file));
        buf_pos_ = 0;
      }
    }
    return done;
  }

  // Where the next byte would come from, as whisper.cpp's own buffer reader
  // answers it.
  bool eof() const { return file_pos_ - (buf_len_ - buf_pos_) >= size_; }
  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;

  // pread takes an explicit offset, so the load starts at byte 0 wherever the descriptor's own
  // position stands, and leaves that position alone.
  std::size_t pread_some(std::uint8_t* out, std::uint64_t n) {
    for (;;) {
      ssize_t got = ::pread(fd_, out, static_cast<std::size_t>(n), static_cast<off_t>(file_pos_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {  // an error, or the file shrank
        failed_ = true;
        return 0;
      }
      file_pos_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }

  int fd_;
  std::uint64_t size_;
  // Counts bytes fetched, not bytes delivered: after a 65536-byte fill of which 4 were consumed,
  // eof subtracts the 65532 unread ones and gets position 4.
  std::uint64_t file_pos_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
  bool failed_ = false;
};

}  // namespace

void apply_recognition_settings(whisper_full_params& p, int threads) {
  p.greedy.best_of = 1;
  p.n_threads = threads;
  p.language = "zh";
  p.translate = false;
  // The state outlives a request, so this keeps text from an earlier recording from prompting the
  // next one.
  p.no_context = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.max_len = 70;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = 0.0f;
  // A zero step leaves a single decoding pass at temperature 0, without retries at higher
  // temperatures.
  p.temperature_inc = 0.0f;
  p.no_speech_thold = 0.6f;
}

void silence_library_log() {
  whisper_log_set(swallow_log, nullptr);
}

plumacast::base::Result<Recognizer> Recognizer::create(std::span<const std::uint8_t> model) {
  // whisper.cpp takes a mutable pointer but only reads the buffer.
  return finish(whisper_init_from_buffer_with_params_no_state(
      const_cast<std::uint8_t*>(model.data()), model.size(), context_params()));
}

plumacast::base::Result<Recognizer> Recognizer::create_from_file(int fd, std::uint64_t size) {
  FileSource source(fd, size);
  whisper_model_loader loader{};
  loader.context = &source;
  loader.read = [](void* ctx, void* output, std::size_t n) {
    return static_cast<FileSource*>(ctx)->read(output, n);
  };
  loader.eof = [](void* ctx) { return static_cast<FileSource*>(ctx)->eof(); };
  // The descriptor stays the caller's to close.
  loader.close = [](void*) {};
  whisper_context* ctx = whisper_init_with_params_no_state(&loader, context_params());
  // whisper.cpp does not look at what a read returned.
  if (ctx != nullptr && source.failed()) {
    whisper_free(ctx);
    return plumacast::base::fail("model unreadable");
  }
  return finish(ctx);
}

// Owns `ctx` from here on: each failure frees it, and success moves it into the Recognizer.
plumacast::base::Result<Recognizer> Recognizer::finish(whisper_context* ctx) {
  if (ctx == nullptr) return plumacast::base::fail("model load failed");
  if (whisper_is_multilingual(ctx) == 0) {
    whisper_free(ctx);
    return plumacast::base::fail("model is not multilingual");
  }
  whisper_state* state = whisper_init_state(ctx);
  if (state == nullptr) {
    whisper_free(ctx);
    return plumacast::base::fail("recognition state creation failed");
  }
  return Recognizer(ctx, state);
}

Recognizer::Recognizer(Recognizer&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}

Recognizer::~Recognizer() {
  // The state was created from the context, so it goes first; a moved-from object holds two nulls
  // and frees nothing.
  if (state_ != nullptr) whisper_free_state(state_);
  if (ctx_ != nullptr) whisper_free(ctx_);
}

plumacast::base::Result<std::vector<vocalis::Sentence>> Recognizer::transcribe(
    std::span<const float> samples, int threads) {
  // Fresh every request.
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  apply_recognition_settings(p, threads);

  if (whisper_full_with_state(ctx_, state_, p, samples.data(), static_cast<int>(samples.size())) !=
      0)
    return plumacast::base::fail("transcription failed");

  const int n = whisper_full_n_segments_from_state(state_);
  std::vector<vocalis::RawSegment> segments;
  segments.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    // The text pointers still belong to state_, so they must be turned into sentences before the
    // next run overwrites them.
    segments.push_back(
        vocalis::RawSegment{whisper_full_get_segment_text_from_state(state_, i),
                            whisper_full_get_segment_t0_from_state(state_, i),
                            whisper_full_get_segment_t1_from_state(state_, i),
                            whisper_full_get_segment_no_speech_prob_from_state(state_, i)});
  }
  return vocalis::collect_sentences(segments, vocalis::chunk_length_ms(samples.size()));
}

}  // namespace vocalis
