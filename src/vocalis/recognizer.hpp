#pragma once
// whisper.cpp on the processor: one context and one state for the life of
// the worker, and one full transcription per audio request.

#include <cstdint>
#include <span>
#include <vector>

#include "plumacast/base/error.hpp"
#include "vocalis/review_protocol.hpp"

struct whisper_context;
struct whisper_state;
struct whisper_full_params;

namespace vocalis {

// Swallows every log line of whisper.cpp and ggml: standard error belongs to
// the failure line.
void silence_library_log();

// The recognition settings of every run, set on a library's default greedy
// record; everything else keeps that library's default. GPU mode applies
// them to the record of the GPU set's library.
void apply_recognition_settings(whisper_full_params& p, int threads);

class Recognizer {
 public:
  // Loads the model from memory (the caller may free the bytes afterwards)
  // and creates the recognition state. A model that is not multilingual
  // fails: the worker always recognises Chinese.
  static plumacast::base::Result<Recognizer> create(std::span<const std::uint8_t> model);
  // The same from the first `size` bytes of an open file, read straight into
  // the model's tensors. Any read error or a file shorter than `size` fails.
  static plumacast::base::Result<Recognizer> create_from_file(int fd, std::uint64_t size);

  Recognizer(Recognizer&& other) noexcept;
  Recognizer& operator=(Recognizer&&) = delete;
  Recognizer(const Recognizer&) = delete;
  ~Recognizer();

  plumacast::base::Result<std::vector<vocalis::Sentence>> transcribe(std::span<const float> samples,
                                                                     int threads);

 private:
  Recognizer(whisper_context* ctx, whisper_state* state) : ctx_(ctx), state_(state) {}
  static plumacast::base::Result<Recognizer> finish(whisper_context* ctx);

  whisper_context* ctx_;
  whisper_state* state_;
};

}  // namespace vocalis
