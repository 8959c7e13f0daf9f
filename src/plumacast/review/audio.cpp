/*
 * Runs ffmpeg as a child process, cuts its PCM output into WAV chunks and hands them to a consumer
 * through a one-place slot. spawn_decoder starts the child and a reader thread; read_loop fills
 * the slot, AudioDecoder::next empties it, and reader_body adds a last item, either an error or a
 * header-only WAV. Both sides share one Channel, whose mutex guards the slot and the plain flags.
 * check_wav and track_chunk are the consumer's half: one measures a chunk, the other checks that
 * chunks arrive in order and add up to the recording's length.
 */
#include "plumacast/review/audio.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "plumacast/os/child_process.hpp"
#include "plumacast/os/thread.hpp"
#include "plumacast/review/timecode.hpp"

namespace plumacast::review {

namespace {

using namespace std::chrono_literals;

// Only local files in the container formats the recorder writes: a
// playlist given a media name must not make ffmpeg open other files.
constexpr const char* kFormatWhitelist = "mov,matroska,flv,mpegts,mp3,aac,wav";

// Writes the low byte first whatever the host's byte order, as WAV needs: 16000 (0x3E80) becomes
// 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Does no bounds check: the caller must know that four bytes exist from `at`. The cast to unsigned
// char keeps bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Discards everything up to end of file or an error, so that ffmpeg cannot block on a full stderr
// pipe.
void drain(os::Fd fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

// The one-place channel between the reader and the runner, with the flags
// both sides watch.
struct Channel {
  std::mutex mutex;
  std::condition_variable cv;
  // Empty means the reader may deliver. The reader fills it, next() takes from it and stop()
  // discards what is left.
  std::optional<base::Result<std::string>> slot;
  bool reserved = false;
  bool closed = false;        // the receiver is gone
  bool reader_done = false;   // the reader has returned
  bool reader_clean = false;  // and ran to its end
  // Atomic because halted() reads it without holding the mutex.
  std::atomic<bool> stop{false};
  std::atomic<int> pid{0};
  core::CancelFlag cancel;
  os::Thread reader;
};

namespace {

constexpr std::size_t kWavHeaderBytes = 44;

// `chunk` holds kWavHeaderBytes of room, then the PCM: the header is written
// into that room, so a chunk read from the pipe is never copied again.
base::Status fill_wav_header(std::string& chunk) {
  // A chunk shorter than the header makes this subtraction wrap to a huge number, which the size
  // check below then rejects.
  const std::size_t pcm = chunk.size() - kWavHeaderBytes;
  if (pcm > kChunkBytes || pcm % 2 != 0) return base::fail("连续音频分段格式异常");
  const auto n = static_cast<std::uint32_t>(pcm);
  std::string header;
  header.reserve(kWavHeaderBytes);
  header += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 = 36 plus the PCM: 960036 for
  // a full chunk.
  put_u32(header, n + 36);
  header += "WAVEfmt ";
  put_u32(header, 16);
  // Format 1 is plain PCM, followed by one channel, 16000 samples a second, 32000 bytes a second
  // (16000 * 2), 2 bytes a frame and 16 bits a sample. check_wav insists on the same format, so
  // the two must change together.
  put_u16(header, 1);
  put_u16(header, 1);
  put_u32(header, 16000);
  put_u32(header, 32000);
  put_u16(header, 2);
  put_u16(header, 16);
  header += "data";
  put_u32(header, n);
  // The header is exactly as long as the room it replaces, so the PCM behind it does not move.
  chunk.replace(0, kWavHeaderBytes, header);
  return {};
}

}  // namespace

base::Result<std::string> wrap_wav(std::string_view pcm) {
  std::string out;
  out.reserve(kWavHeaderBytes + pcm.size());
  out.resize(kWavHeaderBytes);
  out.append(pcm);
  if (auto st = fill_wav_header(out); !st) return base::fail(std::move(st.error()));
  return out;
}

std::vector<std::string> input_whitelist_arguments() {
  return {"-protocol_whitelist", "file,pipe", "-format_whitelist", kFormatWhitelist};
}

std::vector<std::string> decoder_arguments(const std::string& file) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel",
                                   "error",    "-threads",     "1"};
  for (auto& a : input_whitelist_arguments()) args.push_back(std::move(a));
  // ffmpeg applies options to the next file named, so those before "-i" govern the input and those
  // after it the output. That is why "-threads 1" appears twice.
  args.emplace_back("-i");
  args.push_back(file);
  // One resampler both keeps the timeline (gaps filled, overlaps dropped)
  // and goes to 16 kHz: with the timing pass on its own, every sample went
  // through a second resampler at the source's rate that changed nothing.
  for (const char* a :
       {"-map", "0:a:0", "-vn", "-sn", "-dn", "-af", "aresample=16000:async=1:first_pts=0", "-ac",
        "1", "-ar", "16000", "-c:a", "pcm_s16le", "-threads", "1", "-f", "s16le", "pipe:1"}) {
    args.emplace_back(a);
  }
  return args;
}

namespace {

bool halted(Channel& ch) {
  return ch.stop.load() || ch.cancel->load();
}

// The loop of one decoding run; its error, or none at the end of the audio.
std::optional<base::Error> read_loop(Channel& ch, const os::Fd& out) {
  // The slot must be free before the next chunk is read. With a slow consumer the pipe fills up
  // and ffmpeg waits, so memory use stays at about one chunk.
  for (;;) {
    {
      std::unique_lock lock(ch.mutex);
      for (;;) {
        // Checked before the slot, because stop() also empties the slot and the reader would
        // otherwise go on to read another chunk.
        if (ch.closed) return base::Error{"音频读取已结束"};
        if (!ch.slot) break;
        if (halted(ch)) return base::Error{"逐字稿已取消"};
        // The wait is timed because setting the cancel flag does not notify this condition
        // variable.
        ch.cv.wait_for(lock, 100ms);
      }
      ch.reserved = true;
    }
    std::string wav(kWavHeaderBytes + kChunkBytes, '\0');
    char* const pcm = wav.data() + kWavHeaderBytes;
    std::size_t filled = 0;
    // The 90 seconds cover one chunk and start only once the slot is free, so time spent by the
    // consumer does not count.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    bool ended = false;
    while (filled < kChunkBytes) {
      if (halted(ch)) return base::Error{"逐字稿已取消"};
      if (std::chrono::steady_clock::now() > deadline) return base::Error{"音频读取超时"};
      pollfd p{out.get(), POLLIN, 0};
      // The short timeout brings the loop back to the cancel and deadline checks even when ffmpeg
      // writes nothing.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) return base::Error{"连续音频读取失败"};
      if (r <= 0) continue;
      ssize_t n = ::read(out.get(), pcm + filled, kChunkBytes - filled);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return base::Error{"连续音频读取失败"};
      if (n == 0) {
        ended = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    // Audio that ends exactly on a chunk boundary leaves nothing to send here; the end marker
    // comes from reader_body.
    if (ended && filled == 0) {
      std::lock_guard lock(ch.mutex);
      ch.reserved = false;
      return std::nullopt;
    }
    // The last chunk may be shorter: 65 s of audio is 2,080,000 bytes, sent as 960,000, 960,000
    // and 160,000.
    wav.resize(kWavHeaderBytes + filled);
    if (auto st = fill_wav_header(wav); !st) return st.error();
    {
      std::lock_guard lock(ch.mutex);
      ch.reserved = false;
      ch.slot.emplace(std::move(wav));
    }
    ch.cv.notify_all();
    if (ended) return std::nullopt;
  }
}

void reader_body(std::shared_ptr<Channel> ch, os::Child child) {
  os::Fd out = std::move(child.stdout_pipe());
  // Must run beside the stdout loop: if stderr filled up, ffmpeg would stall and stdout would go
  // quiet too.
  os::Thread drainer("review-ffm-err", [err = std::move(child.stderr_pipe())](
                                           std::stop_token) mutable { drain(std::move(err)); });
  std::optional<base::Error> error = read_loop(*ch, out);
  // After an error ffmpeg may still have audio to write, so it is killed rather than left to
  // finish.
  if (error) child.kill();
  out.reset();
  auto status = child.wait_for(3s);
  if (!status) status = child.kill_and_wait();
  ch->pid.store(0);
  // The drainer returns when stderr closes, so it is joined after the child has ended.
  drainer.join();

  base::Result<std::string> last = std::string();
  // A read error takes precedence over the exit status, since the kill above would itself make
  // that status a failure. Without a read error, a failed exit still replaces the end marker, so
  // truncated audio does not pass as complete.
  if (error) {
    last = base::fail(std::move(*error));
  } else if (!status->success()) {
    last = base::fail("音轨未能完整读取，文件可能损坏或没有音轨");
  } else {
    last = wrap_wav({});
  }
  std::unique_lock lock(ch->mutex);
  // The final item must not overwrite a chunk that is still waiting, so this holds until next()
  // takes it or stop() closes the channel.
  ch->cv.wait(lock, [&] { return ch->closed || !ch->slot; });
  if (!ch->closed) ch->slot.emplace(std::move(last));
  ch->reader_done = true;
  // Means that the thread got this far, not that the audio was good: it is also set after a read
  // error.
  ch->reader_clean = true;
  lock.unlock();
  ch->cv.notify_all();
}

}  // namespace

base::Result<AudioDecoder> spawn_decoder(const std::filesystem::path& ffmpeg,
                                         const std::string& file, core::CancelFlag cancel) {
  os::Command cmd(ffmpeg.string());
  cmd.args(decoder_arguments(file))
      .stdin_mode(os::Stdio::null)
      .stdout_mode(os::Stdio::pipe)
      .stderr_mode(os::Stdio::pipe)
      .below_normal_priority();
  auto child = cmd.spawn();
  if (!child) return base::fail("无法启动连续音频读取");
  if (!child->stdout_pipe()) return base::fail("音频输出不可用");
  if (!child->stderr_pipe()) return base::fail("音频诊断不可用");
  auto ch = std::make_shared<Channel>();
  ch->cancel = std::move(cancel);
  // Stored before the thread starts, so the reader's later 0 cannot be overwritten by this value.
  ch->pid.store(child->pid());
  ch->reader = os::Thread("review-audio", [ch, c = std::move(*child)](std::stop_token) mutable {
    try {
      reader_body(ch, std::move(c));
    } catch (...) {
      // reader_done releases a next() that would otherwise wait for ever, and reader_clean stays
      // false, so stop() reports false.
      std::lock_guard lock(ch->mutex);
      ch->reader_done = true;
    }
    ch->cv.notify_all();
  });
  AudioDecoder decoder;
  decoder.channel_ = std::move(ch);
  return decoder;
}

std::optional<base::Result<std::string>> AudioDecoder::next() {
  if (!channel_) return std::nullopt;
  Channel& ch = *channel_;
  std::unique_lock lock(ch.mutex);
  // An item in the slot is returned even when the reader is done; only an empty slot with a
  // finished reader yields nothing.
  ch.cv.wait(lock, [&] { return ch.slot.has_value() || ch.reader_done; });
  if (!ch.slot) return std::nullopt;
  auto item = std::move(*ch.slot);
  ch.slot.reset();
  lock.unlock();
  ch.cv.notify_all();
  return item;
}

// Closing and emptying the slot under the lock releases the reader from either of its waits, and
// only then is it joined. A second call, or one on an empty or moved-from decoder, finds no
// channel and returns true.
bool AudioDecoder::stop() {
  if (!channel_) return true;
  auto ch = std::move(channel_);
  ch->stop.store(true);
  {
    std::lock_guard lock(ch->mutex);
    ch->closed = true;
    ch->slot.reset();
  }
  ch->cv.notify_all();
  ch->reader.join();
  std::lock_guard lock(ch->mutex);
  return ch->reader_clean;
}

AudioDecoder::~AudioDecoder() {
  (void)stop();
}

int AudioDecoder::ffmpeg_pid() const {
  return channel_ ? channel_->pid.load() : 0;
}

}  // namespace plumacast::review

namespace plumacast::review {

using review::get_u16;
using review::get_u32;

// Walks the RIFF chunks, skipping unknown ones, and needs a matching "fmt " chunk before "data".
base::Result<std::uint64_t> check_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return base::fail("音频组件未返回有效 WAV");
  }
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const std::uint64_t size = get_u32(b, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= b.size()) {
      if (get_u16(b, body) != 1 || get_u16(b, body + 2) != 1 || get_u32(b, body + 4) != 16000 ||
          get_u16(b, body + 14) != 16) {
        return base::fail("音频格式不符合识别要求");
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return base::fail("音频缺少格式信息");
      // The declared size is capped at the bytes really there. A full chunk gives 960000 * 1000 /
      // 32000 = 30000 ms, and the end marker gives 0.
      const std::uint64_t present = std::min<std::uint64_t>(size, b.size() - body);
      const std::uint64_t ms = present * 1000 / 32000;
      if (ms > 30'020) return base::fail("音频片段时长超过限制");
      return ms;
    }
    // RIFF chunks are padded to an even length: a 5-byte body moves on by 8 + 5 + 1 = 14 bytes.
    const std::uint64_t next = body + size + (size % 2);
    if (next > b.size()) break;
    at = static_cast<std::size_t>(next);
  }
  return base::fail("音频缺少数据块");
}

// Anything of 20 ms or more is audio and advances the tracker; anything shorter is the end marker,
// and only then is the total length judged.
base::Result<bool> track_chunk(ChunkTracker& t, std::uint64_t start_ms, std::uint64_t duration_ms) {
  if (duration_ms > 30'020 || start_ms != t.next_start_ms) {
    return base::fail("逐字稿音频分段顺序或时长异常");
  }
  if (duration_ms >= 20) {
    if (start_ms > 86'399'999) return base::fail("单次逐字稿最长24小时，请使用较短的录像文件");
    t.processed_ms = start_ms + duration_ms;
    // Advances by a full 30 s even after a short chunk, so only the marker can follow one. A 5000
    // ms chunk at 60000 sets processed_ms to 65000 and expects the marker at 90000; a total of
    // 65400 then passes with a difference of 400.
    t.next_start_ms = start_ms + 30'000;
    return false;
  }
  const std::uint64_t diff =
      t.processed_ms > t.total_ms ? t.processed_ms - t.total_ms : t.total_ms - t.processed_ms;
  // A zero on either side counts as unfinished, so an unknown length or a recording without audio
  // does not complete.
  if (t.processed_ms != 0 && t.total_ms != 0 && diff <= 1000) return true;
  return base::fail(fmt::format(
      "音轨提前结束或未完整读取：已处理 {}，录像时长 {}；未标记完成，请检查原片音轨后重试",
      format_clock(t.processed_ms), format_clock(t.total_ms)));
}

bool same_completed_job(const store::ReviewJob& job, const std::optional<store::ReviewJob>& other) {
  return job.status == "completed" && other && job == *other;
}

}  // namespace plumacast::review
