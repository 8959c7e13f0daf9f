/*
 * Implements the worker's length-prefixed pipe protocol and the data preparation around
 * recognition. Requests pass from a byte source through InputReader and read_frame to a payload,
 * which is then parsed as a JSON thread count or as a WAV that yields float samples; replies pass
 * from JSON text through write_frame to OutputWriter. Between the two, collect_sentences turns raw
 * segments into sentences with repaired text and bounded times. Errors travel up as Result values,
 * and a frame that broke off halfway cannot be resumed.
 */
#include "vocalis/review_protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "plumacast/base/json.hpp"

namespace vocalis {

namespace {

// No bounds check: the caller guarantees that `at + 1` lies inside `b`. The same holds for the
// four bytes of u32_at and id_is.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The array type admits only four-character literals; the fifth element is the terminator and is
// not compared.
bool id_is(std::span<const std::uint8_t> b, std::size_t at, const char (&id)[5]) {
  return std::memcmp(b.data() + at, id, 4) == 0;
}

// One strictly decoded character: its code point and byte length, or nothing
// when the bytes at `pos` start no well-formed character.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// The lead byte fixes the length and, for some values, narrows the second byte's range; C0, C1 and
// anything above F4 start no character. For E4 BD A0 the lead gives 4, then (4 << 6) | 0x3D is
// 0x13D, and (0x13D << 6) | 0x20 is U+4F60. `pos` must lie inside `s`.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) return Decoded{c, 1};
  std::size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return std::nullopt;
  }
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, len};
}

// The bytes at the end of `s` that begin a character the text ends before
// finishing; empty when the text ends on a character boundary.
std::size_t unfinished_tail(std::string_view s) {
  // Three steps back are enough, since a character has at most four bytes and an unfinished one at
  // most three. For a text ending in E4 BD, the lead is found at back = 2 and needs 3 bytes, so
  // the tail is 2; with E4 BD A0 it is found at back = 3 and the result is 0.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return (c >= 0xC2 && c <= 0xF4 && need > back) ? back : 0;
  }
  return 0;
}

// Library time units (10 ms) to ms, saturating.
std::uint64_t units_to_ms(std::int64_t units) {
  // A negative input would become a huge unsigned value and saturate, so collect_sentences raises
  // t0 to 0 before converting.
  const auto u = static_cast<std::uint64_t>(units);
  return u > UINT64_MAX / 10 ? UINT64_MAX : u * 10;
}

}  // namespace

// ---- streams ------------------------------------------------------------------

InputReader InputReader::from_fd(int fd) {
  return InputReader([fd](std::span<std::uint8_t> out) -> plumacast::base::Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return plumacast::base::fail("read error on standard input");
    }
  });
}

// Loops because a source may deliver less than asked. Once the source reports its end, eof_ keeps
// it from being called again, and a short count is then the caller's only sign of the end.
plumacast::base::Result<std::size_t> InputReader::read_up_to(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (pos_ == end_) {
      if (eof_) break;
      std::size_t want = out.size() - got;
      // The buffer is empty at this point, so bypassing it cannot put bytes out of order.
      if (want >= buffer_.size()) {
        // A large payload goes straight to its destination.
        auto n = source_(out.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) eof_ = true;
        got += *n;
        continue;
      }
      auto n = source_(buffer_);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        eof_ = true;
        break;
      }
      pos_ = 0;
      end_ = *n;
    }
    std::size_t take = std::min(end_ - pos_, out.size() - got);
    std::memcpy(out.data() + got, buffer_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  return got;
}

OutputWriter OutputWriter::to_fd(int fd) {
  return OutputWriter([fd](std::span<const std::uint8_t> bytes) -> plumacast::base::Status {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return plumacast::base::fail("write error on standard output");
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  });
}

plumacast::base::Status OutputWriter::write(std::span<const std::uint8_t> bytes) {
  // Pending bytes must leave before a direct write, or the order would break. With 4 bytes
  // pending, a payload of 8190 does not fit in 8192: the 4 are flushed and the 8190 are buffered.
  // A payload of 9000 would go straight to the sink.
  if (used_ + bytes.size() > buffer_.size()) {
    if (auto st = flush(); !st) return st;
    if (bytes.size() >= buffer_.size()) return sink_(bytes);
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

plumacast::base::Status OutputWriter::flush() {
  if (used_ == 0) return {};
  std::size_t n = used_;
  // Cleared before the sink runs, so a failed write is not sent again by a later flush.
  used_ = 0;
  return sink_(std::span<const std::uint8_t>(buffer_.data(), n));
}

// ---- frames -------------------------------------------------------------------

plumacast::base::Result<std::optional<std::string>> read_frame(InputReader& in) {
  std::array<std::uint8_t, 4> head{};
  auto got = in.read_up_to(head);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return std::nullopt;
  if (*got < head.size()) return plumacast::base::fail("end of input inside a frame length");
  // The length is little-endian: 2C 01 00 00 means 300.
  std::uint32_t length = u32_at(head, 0);
  if (length == 0) return std::nullopt;
  if (length > kMaxFrame) return plumacast::base::fail("request frame over the limit");
  std::string payload(length, '\0');
  auto body = in.read_up_to(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));
  if (!body) return std::unexpected(body.error());
  if (*body < length) return plumacast::base::fail("end of input inside a frame payload");
  return payload;
}

plumacast::base::Status write_frame(OutputWriter& out, std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxFrame)
    return plumacast::base::fail("reply does not fit a frame");
  auto n = static_cast<std::uint32_t>(payload.size());
  std::array<std::uint8_t, 4> head{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 24)};
  if (auto st = out.write(head); !st) return st;
  if (auto st = out.write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      !st)
    return st;
  return out.flush();
}

// ---- JSON messages ----------------------------------------------------------------

plumacast::base::Result<int> parse_thread_request(std::string_view payload) {
  auto doc = plumacast::base::json::parse(payload, plumacast::base::json::Repeats::last_wins);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return plumacast::base::fail("thread-count request is not an object");
  auto threads = doc->find("threads");
  if (threads == doc->end()) return plumacast::base::fail("thread count missing");
  std::int64_t value;
  // Signed and unsigned integers are read separately, so that a value above INT64_MAX is refused
  // instead of turning negative. Negative numbers get through here and fail the range check.
  if (threads->is_number_integer() && !threads->is_number_unsigned()) {
    value = threads->get<std::int64_t>();
  } else if (threads->is_number_unsigned() &&
             threads->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    value = static_cast<std::int64_t>(threads->get<std::uint64_t>());
  } else {
    return plumacast::base::fail("thread count is not an integer");
  }
  auto kind = doc->find("kind");
  if (kind == doc->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "threads")
    return plumacast::base::fail("request kind is not threads");
  // Checked in 64 bits before narrowing: 4294967297 cast to int first would pass as 1.
  if (value < kMinThreads || value > kMaxThreads)
    return plumacast::base::fail("thread count out of range");
  return static_cast<int>(value);
}

std::string ready_message(std::string_view backend, int threads) {
  std::string out;
  // The calls below follow the ascending key order of the replies, so a new member belongs at its
  // sorted place.
  plumacast::base::json::Writer w(out);
  w.begin_object();
  w.member("backend", backend);
  w.member("ready", true);
  w.member("threads", static_cast<std::int64_t>(threads));
  w.member("version", static_cast<std::int64_t>(kVersion));
  w.end_object();
  return out;
}

std::string thread_reply(int threads) {
  std::string out;
  plumacast::base::json::Writer w(out);
  w.begin_object();
  w.member("configured", true);
  w.member("threads", static_cast<std::int64_t>(threads));
  w.end_object();
  return out;
}

std::string recognition_reply(std::string_view backend, const std::vector<Sentence>& sentences,
                              bool silence_skipped) {
  std::string out;
  plumacast::base::json::Writer w(out);
  w.begin_object();
  w.member("backend", backend);
  w.key("output");
  w.begin_object();
  // Without sentences, `output` holds a `text` member and no `sentences` array, so a reader must
  // accept both shapes.
  if (sentences.empty()) {
    w.member("text", std::string_view{});
  } else {
    w.key("sentences");
    w.begin_array();
    for (const auto& s : sentences) {
      w.begin_object();
      w.member("begin_time", s.begin_ms);
      w.member("end_time", s.end_ms);
      w.member("text", s.text);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  w.member("silence_skipped", silence_skipped);
  w.end_object();
  return out;
}

// ---- audio ------------------------------------------------------------------------

plumacast::base::Result<std::vector<float>> parse_wav(std::span<const std::uint8_t> b) {
  const std::size_t length = b.size();
  if (length < 12 || length > kMaxFrame || !id_is(b, 0, "RIFF") || !id_is(b, 8, "WAVE"))
    return plumacast::base::fail("invalid audio format");
  if (length < 20) return plumacast::base::fail("no PCM data");
  bool format_ok = false;
  std::size_t header = 12;
  // Walks the chunks by their 8-byte headers. In the common layout the fmt chunk at 12 has size
  // 16, so its data starts at 20 and the next header is at 36, with samples from 44. Unknown
  // chunks are stepped over, but fmt must come before data, because the first data chunk decides
  // the result.
  while (header + 8 <= length) {
    const std::uint32_t size = u32_at(b, header + 4);
    const std::size_t data = header + 8;
    if (id_is(b, header, "fmt ") && size >= 16 && header + 24 <= length) {
      format_ok = u16_at(b, data) == 1 && u16_at(b, data + 2) == 1 &&
                  u32_at(b, data + 4) == kSampleRate && u16_at(b, data + 14) == 16;
    } else if (id_is(b, header, "data")) {
      // A declared size beyond the end of the payload is cut to the bytes present; the limit and
      // evenness checks then apply to the cut length.
      const std::size_t n = std::min<std::size_t>(size, length - data);
      if (n > kMaxPcmBytes || n % 2 != 0 || !format_ok)
        return plumacast::base::fail("not 16 kHz mono 16-bit PCM of at most 30 s");
      return pcm16_to_f32(b.subspan(data, n));
    }
    // Chunks are padded to an even size. Computed in 64 bits: a huge size
    // ends the walk instead of wrapping around.
    const std::uint64_t next =
        static_cast<std::uint64_t>(data) + size + static_cast<std::uint64_t>(size % 2);
    if (next > length) break;
    header = static_cast<std::size_t>(next);
  }
  return plumacast::base::fail("no PCM data");
}

std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> pcm) {
  std::vector<float> samples(pcm.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The cast restores the sign: bytes 00 80 give -32768 and so -1.0, while FF 7F gives 32767,
    // just below 1.0.
    auto v = static_cast<std::int16_t>(u16_at(pcm, 2 * i));
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  return samples;
}

plumacast::base::Result<bool> is_silent(std::span<const float> samples) {
  if (samples.empty()) return plumacast::base::fail("empty audio chunk");
  float peak = 0.0f;
  double sum = 0.0;
  for (float s : samples) {
    // NaN is left out of the peak but still reaches the sum; the RMS is then NaN, its comparison
    // is false and the audio counts as not silent.
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    sum += static_cast<double>(s) * static_cast<double>(s);
  }
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  return peak <= 0.0001f && rms <= 0.00003;
}

std::uint64_t chunk_length_ms(std::size_t sample_count) {
  // Multiplies before dividing to keep the milliseconds: 8015 samples give 500, and the full
  // 480000 give 30000.
  return static_cast<std::uint64_t>(sample_count) * 1000u / kSampleRate;
}

// ---- segments -------------------------------------------------------------------

plumacast::base::Result<std::vector<Sentence>> collect_sentences(
    std::span<const RawSegment> segments, std::uint64_t chunk_ms) {
  std::vector<Sentence> out;
  // The start of a character whose remaining bytes the library put at the
  // front of the next segment.
  std::string carry;
  for (const auto& seg : segments) {
    if (seg.text == nullptr) {
      if (seg.no_speech_prob > 0.6f) {
        carry.clear();
        continue;
      }
      return plumacast::base::fail("segment text missing");
    }
    std::string raw = std::move(carry) + seg.text;
    carry.clear();
    // Done before the speech check below, so that even a skipped segment can pass the start of a
    // split character on. A tail left after the last segment is dropped.
    if (std::size_t tail = unfinished_tail(raw); tail > 0) {
      carry = raw.substr(raw.size() - tail);
      raw.resize(raw.size() - tail);
    }
    if (seg.no_speech_prob > 0.6f) continue;
    const std::string text =
        plumacast::base::text::is_valid_utf8(raw) ? raw : drop_invalid_utf8(raw);
    const std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) continue;

    // Example for a chunk of 1500 ms: t0 = 148 and t1 = 160 give 1480 and 1600, and the end is cut
    // to 1500. With t1 = 148 the end would be 1490. A start of 150 is dropped, which keeps begin
    // below end in each sentence.
    const std::int64_t t0 = std::max<std::int64_t>(seg.t0, 0);
    const std::uint64_t begin = units_to_ms(t0);
    if (begin >= chunk_ms) continue;  // starts where the audio has ended
    const std::uint64_t raw_end = seg.t1 > t0 ? units_to_ms(seg.t1) : begin + 10u;
    const std::uint64_t end = std::min(chunk_ms, raw_end);

    // Skipped segments never get here, so they do not count towards the sentence limit.
    if (count_scalars(trimmed) > kMaxSentenceChars || out.size() >= kMaxSentences)
      return plumacast::base::fail("segment over the limit");
    out.push_back(Sentence{begin, end, std::string(trimmed)});
  }
  return out;
}

// ---- text helpers ---------------------------------------------------------------

std::string drop_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto d = decode_at(text, pos)) {
      out.append(text.substr(pos, d->len));
      pos += d->len;
    } else {
      // Advances by one byte only, so that a valid character right after a broken lead survives:
      // 41 E4 42 becomes 41 42.
      ++pos;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  return plumacast::base::text::trim(text);
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only for
// valid UTF-8; collect_sentences cleans the text first.
std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace vocalis
