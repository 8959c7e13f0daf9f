#pragma once
// The pipe protocol between plumacast and the speech worker, and the parts
// of an audio request that need no recognition library: frames, the
// thread-count request, reply texts, WAV parsing, sample conversion, the
// silence rule and the walk that turns raw segments into sentences.
//
// Every failure here ends the worker, so errors carry only an internal reason
// that nobody shows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/text.hpp"

namespace vocalis {

inline constexpr std::uint32_t kMaxFrame = 1'100'000;
inline constexpr std::size_t kMaxPcmBytes = 960'000;  // 30 s of 16 kHz mono 16-bit
inline constexpr std::uint32_t kSampleRate = 16'000;
inline constexpr int kVersion = 2;
inline constexpr int kMinThreads = 1;
inline constexpr int kMaxThreads = 16;
inline constexpr std::size_t kMaxSentences = 1000;
inline constexpr std::size_t kMaxSentenceChars = 2000;
// The one line the worker writes when it gives up, whatever the reason.
inline constexpr std::string_view kFailureLine =
    "本地识别组件未能完成处理，请检查模型或重新安装。\n";

// ---- streams ------------------------------------------------------------------

// Buffered reading from a byte source (8 KiB at a time).
class InputReader {
 public:
  // Reads up to `out.size()` bytes; 0 means end of input.
  using Source = std::function<plumacast::base::Result<std::size_t>(std::span<std::uint8_t> out)>;

  explicit InputReader(Source source) : source_(std::move(source)) {}
  static InputReader from_fd(int fd);

  // Fills `out` unless the input ends first; returns how many bytes it got.
  plumacast::base::Result<std::size_t> read_up_to(std::span<std::uint8_t> out);

 private:
  Source source_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Buffered writing to a byte sink (8 KiB at a time).
class OutputWriter {
 public:
  // Writes all of `bytes` or fails.
  using Sink = std::function<plumacast::base::Status(std::span<const std::uint8_t> bytes)>;

  explicit OutputWriter(Sink sink) : sink_(std::move(sink)) {}
  static OutputWriter to_fd(int fd);

  plumacast::base::Status write(std::span<const std::uint8_t> bytes);
  plumacast::base::Status flush();

 private:
  Sink sink_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t used_ = 0;
};

// ---- frames -------------------------------------------------------------------

// One request payload, or nothing at the end of input (end of stream at a
// frame boundary, or a length-0 frame). A length over the limit fails before
// any payload byte is read.
plumacast::base::Result<std::optional<std::string>> read_frame(InputReader& in);

// Writes the 4 length bytes and the payload, then flushes. A payload of 0 or
// over the limit fails before any byte is written.
plumacast::base::Status write_frame(OutputWriter& out, std::string_view payload);

// ---- JSON messages ----------------------------------------------------------------

// A thread-count request: {"kind":"threads","threads":N}, N in 1..16, other
// keys ignored. Returns N.
plumacast::base::Result<int> parse_thread_request(std::string_view payload);

struct Sentence {
  std::uint64_t begin_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;

  friend bool operator==(const Sentence&, const Sentence&) = default;
};

// Replies are compact JSON with keys in ascending byte order.
std::string ready_message(std::string_view backend, int threads);
std::string thread_reply(int threads);
std::string recognition_reply(std::string_view backend, const std::vector<Sentence>& sentences,
                              bool silence_skipped);

// ---- audio ------------------------------------------------------------------------

// The samples of a 16 kHz mono 16-bit PCM WAV of at most 30 s, in any
// well-formed RIFF chunk layout.
plumacast::base::Result<std::vector<float>> parse_wav(std::span<const std::uint8_t> payload);

// Little-endian signed 16-bit samples to floats (x / 32768). `pcm` has an
// even length.
std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> pcm);

// True for digital silence: peak <= 0.0001 and RMS <= 0.00003. Empty audio
// fails.
plumacast::base::Result<bool> is_silent(std::span<const float> samples);

// floor(samples * 1000 / 16000).
std::uint64_t chunk_length_ms(std::size_t sample_count);

// ---- segments -------------------------------------------------------------------

// One segment as the recognition library reports it.
struct RawSegment {
  const char* text = nullptr;  // null when the library gave none
  std::int64_t t0 = 0;         // units of 10 ms
  std::int64_t t1 = 0;
  float no_speech_prob = 0.0f;
};

// The sentences of one chunk, in segment order. Segments that are probably
// not speech, or blank, are skipped. What a real model returns is not always
// tidy, and one odd segment must not end a transcript job: times are brought
// inside the chunk (a segment starting at or after its end is dropped, a
// segment without length gets one library unit), and a character that the
// library cut between two segments is joined again (bytes that still form no
// character are dropped). A missing text and the length limits still fail.
plumacast::base::Result<std::vector<Sentence>> collect_sentences(
    std::span<const RawSegment> segments, std::uint64_t chunk_ms);

// ---- text helpers (exposed for tests) ------------------------------------------

using plumacast::base::text::is_valid_utf8;
// The text with every byte that is not part of a well-formed character removed.
std::string drop_invalid_utf8(std::string_view text);
// Unicode white space removed at both ends (valid UTF-8 input).
std::string_view trim_unicode_space(std::string_view text);
std::size_t count_scalars(std::string_view text);

}  // namespace vocalis
