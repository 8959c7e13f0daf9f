#pragma once
// The audio of a recording in 30-second WAV chunks for the speech worker:
// ffmpeg decodes the first audio track to 16 kHz mono PCM on a pipe, a
// reader task cuts it into chunks and hands them over one at a time, then an
// empty WAV marks the end. Beside it, the checks every received chunk
// passes, and the test that a job is unchanged.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/review_state.hpp"
#include "plumacast/store/review_store.hpp"

namespace plumacast::review {

inline constexpr std::size_t kChunkBytes = 960'000;  // 30 s of 16-bit 16 kHz mono

// The 44-byte header and the PCM; more than a chunk or an odd count fails
// with "连续音频分段格式异常". No bytes give the end marker.
base::Result<std::string> wrap_wav(std::string_view pcm);

// The input restrictions every ffmpeg reading a recording gets before "-i":
// local files only, and only the container formats the recorder writes.
std::vector<std::string> input_whitelist_arguments();

// The exact ffmpeg arguments (after the program) for one recording file.
std::vector<std::string> decoder_arguments(const std::string& file);

struct Channel;

// One decoding run; dropping it stops the reader and ffmpeg.
class AudioDecoder {
 public:
  AudioDecoder() = default;
  AudioDecoder(AudioDecoder&&) noexcept = default;
  AudioDecoder& operator=(AudioDecoder&&) noexcept = default;
  ~AudioDecoder();

  // The next item: WAV bytes or the error that ended the audio; none when
  // the reader ended without a final item. The reader's own waits are
  // bounded and watch the cancel flag, so this wait is too.
  std::optional<base::Result<std::string>> next();
  // Sets the stop flag, drops any waiting chunk and waits for the reader.
  // False when the reader did not run to its end.
  bool stop();
  // ffmpeg's process id while it runs (tests).
  int ffmpeg_pid() const;

 private:
  friend base::Result<AudioDecoder> spawn_decoder(const std::filesystem::path&, const std::string&,
                                                  core::CancelFlag);
  std::shared_ptr<Channel> channel_;
};

// Starts ffmpeg ("无法启动连续音频读取" …) and the reader task.
base::Result<AudioDecoder> spawn_decoder(const std::filesystem::path& ffmpeg,
                                         const std::string& file, core::CancelFlag cancel);

}  // namespace plumacast::review

namespace plumacast::review {

// The duration of a received chunk in ms, from its format and data chunks.
base::Result<std::uint64_t> check_wav(std::string_view bytes);

struct ChunkTracker {
  std::uint64_t total_ms = 0;
  std::uint64_t processed_ms = 0;
  std::uint64_t next_start_ms = 0;
};

// True at the end of the audio (a chunk under 20 ms) when the processed
// length is within 1000 ms of the recording's length.
base::Result<bool> track_chunk(ChunkTracker& tracker, std::uint64_t start_ms,
                               std::uint64_t duration_ms);

// True when `job` is completed and `other` exists and equals it in every field.
bool same_completed_job(const store::ReviewJob& job, const std::optional<store::ReviewJob>& other);

}  // namespace plumacast::review
