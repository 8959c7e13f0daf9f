/*
 * Feeds hand-built bytes to the worker's framing, JSON, WAV, silence and segment functions and
 * compares what comes back. The helpers build input from the bottom up: le16 and le32 make
 * little-endian fields, fmt_body and riff join them into WAV files, and ChunkSource plays strings
 * out in reads whose borders a test chooses. The larger tests are tables in which an empty
 * optional as the expected value means that the call must fail, not that it returns nothing. Each
 * test builds its own source, sink or table, so no state passes between them and they can run in
 * any order.
 */
#include "vocalis/review_protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace rp = vocalis;

namespace {

// Shifts the lowest byte out first, so the result does not depend on the byte order of the host:
// le32(5) gives 05 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string le16(std::uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// A byte source that hands out its chunks one read at a time and remembers
// how many reads it served, so a test sees whether the reader went on.
struct ChunkSource {
  // A chunk longer than the span of one read stays at the front and is served over several reads.
  // An empty string in here would be served as a read of 0 bytes, which stands for the end of
  // input.
  std::deque<std::string> chunks;
  int reads = 0;

  // The reader holds a pointer to this source, so the source must outlive it and must not be moved
  // while the reader is in use.
  rp::InputReader reader() {
    return rp::InputReader(
        [this](std::span<std::uint8_t> out) -> plumacast::base::Result<std::size_t> {
          ++reads;
          // Once the chunks are used up, every further read returns 0 again, so asking twice for
          // the end gives the same answer. Such reads are counted too.
          if (chunks.empty()) return std::size_t{0};
          std::string& front = chunks.front();
          std::size_t n = std::min(out.size(), front.size());
          std::memcpy(out.data(), front.data(), n);
          front.erase(0, n);
          if (front.empty()) chunks.pop_front();
          return n;
        });
  }
};

struct Chunk {
  std::string id;
  std::string body;
  // When this is set, even to the true length, riff() also leaves out the pad byte, so that the
  // file ends exactly where the test wants it to.
  std::optional<std::uint32_t> size;  // declared size when it differs from the body
};

// The 16 bytes of a fmt chunk, with byte rate and block size derived from the other values. For 1
// channel, 16000 Hz and 16 bits they are 16000 * 1 * 16 / 8 = 32000 and 1 * 16 / 8 = 2.
std::string fmt_body(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits) {
  return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
         le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
}

std::string riff(const std::vector<Chunk>& chunks) {
  // The form type is part of the body, so the size in the RIFF header counts these 4 bytes and the
  // chunks, but not the 8 bytes of the header itself.
  std::string body = "WAVE";
  for (const auto& c : chunks) {
    body += c.id + le32(c.size.value_or(static_cast<std::uint32_t>(c.body.size()))) + c.body;
    // RIFF chunks start at even offsets. The pad byte is not counted in the chunk's own size:
    // "abc" is declared as 3 but takes up 4 bytes, while the RIFF size does count it.
    if (c.body.size() % 2 == 1 && !c.size) body.push_back('\0');
  }
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string canonical_wav(const std::string& pcm) {
  return riff({{"fmt ", fmt_body(1, 1, 16000, 16), {}}, {"data", pcm, {}}});
}

// The span does not own its bytes. Passing a temporary string works inside a single call
// expression, since the temporary lives until that expression ends, but a span kept in a variable
// would be left dangling.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string pcm_of(const std::vector<std::int16_t>& samples) {
  std::string out;
  // The cast keeps the two's complement bits, so -32768 becomes 0x8000 and is stored as 00 80.
  for (auto s : samples) out += le16(static_cast<std::uint16_t>(s));
  return out;
}

}  // namespace

// ---- frames ---------------------------------------------------------------------

TEST(ReadFrame, LengthsAndEndsOfInput) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // Three outcomes are told apart: a frame, an orderly end (a successful result that holds no
    // frame) and a failure. payload_size is looked at for the first one only.
    enum { payload, end, failure } expect;
    std::size_t payload_size = 0;
  };
  const std::string big(rp::kMaxFrame, 'x');
  // Input that stops before the first length byte is an orderly end, while a stop inside the
  // length or the payload is a failure. A length of 0 ends the stream as well, even though a
  // complete frame of 3 bytes follows it here.
  const std::vector<Case> cases = {
      {"nothing at all", {}, Case::end},
      {"one length byte", {"\x05"}, Case::failure},
      {"three length bytes", {std::string("\x05\0\0", 3)}, Case::failure},
      {"length 0 ends even with bytes after it", {le32(0) + le32(3) + "abc"}, Case::end},
      {"five bytes", {le32(5) + "hello"}, Case::payload, 5},
      {"payload split over reads", {le32(5), "he", "llo"}, Case::payload, 5},
      {"payload cut short", {le32(5) + "hell"}, Case::failure},
      {"largest frame", {le32(rp::kMaxFrame), big}, Case::payload, rp::kMaxFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The source eats its chunks while serving them, so it gets a copy and the table stays as it
    // is.
    ChunkSource src{{c.chunks.begin(), c.chunks.end()}};
    auto in = src.reader();
    auto frame = rp::read_frame(in);
    switch (c.expect) {
      case Case::payload:
        ASSERT_TRUE(frame.has_value());
        // The outer has_value() says whether reading worked, the inner one whether there was a
        // frame.
        ASSERT_TRUE(frame->has_value());
        EXPECT_EQ((*frame)->size(), c.payload_size);
        break;
      case Case::end:
        ASSERT_TRUE(frame.has_value());
        EXPECT_FALSE(frame->has_value());
        break;
      case Case::failure:
        EXPECT_FALSE(frame.has_value());
        break;
    }
  }
}

TEST(ReadFrame, OverLimitFailsBeforeThePayloadIsRead) {
  // Length and payload are separate chunks, so one read can deliver the 4 length bytes at most.
  // One read and one remaining chunk therefore prove that the length was refused before the
  // payload was asked for.
  ChunkSource src{{le32(rp::kMaxFrame + 1), std::string(rp::kMaxFrame + 1, 'x')}};
  auto in = src.reader();
  EXPECT_FALSE(rp::read_frame(in).has_value());
  EXPECT_EQ(src.reads, 1);
  EXPECT_EQ(src.chunks.size(), 1u);  // the payload is still unread
}

TEST(ReadFrame, ConsecutiveFramesAcrossBufferBoundaries) {
  const std::string a(10000, 'a'), b = "{}", c(8190, 'c');
  // All three frames lie in one chunk of 4 + 10000 + 4 + 2 + 4 + 8190 = 18204 bytes, so the span
  // the reader offers decides where a read stops, not the frame borders. Bytes of a later frame
  // that were fetched early must survive until the next call, which is why the same reader serves
  // all four calls.
  ChunkSource src{{le32(10000) + a + le32(2) + b + le32(8190) + c}};
  auto in = src.reader();
  EXPECT_EQ(**rp::read_frame(in), a);
  EXPECT_EQ(**rp::read_frame(in), b);
  EXPECT_EQ(**rp::read_frame(in), c);
  auto end = rp::read_frame(in);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

// An error from the source has to come out as a failure. Taken for the end of input, it would look
// like an orderly shutdown.
TEST(ReadFrame, SourceErrorFails) {
  rp::InputReader in([](std::span<std::uint8_t>) -> plumacast::base::Result<std::size_t> {
    return plumacast::base::fail("boom");
  });
  EXPECT_FALSE(rp::read_frame(in).has_value());
}

TEST(WriteFrame, WritesLengthPayloadAndFlushes) {
  std::string sink;
  int writes = 0;
  rp::OutputWriter out([&](std::span<const std::uint8_t> b) -> plumacast::base::Status {
    ++writes;
    sink.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  ASSERT_TRUE(rp::write_frame(out, "{\"a\":1}").has_value());
  // The sink is compared while the writer is still alive, so the bytes must have been flushed by
  // write_frame itself and not by a destructor.
  EXPECT_EQ(sink, le32(7) + "{\"a\":1}");
  const std::string big(20000, 'z');
  ASSERT_TRUE(rp::write_frame(out, big).has_value());
  EXPECT_EQ(sink, le32(7) + "{\"a\":1}" + le32(20000) + big);
}

// An empty payload would be sent as length 0, which read_frame takes for the end of the stream.
// The sink must stay empty because a length written before the refusal would leave the other side
// waiting for a payload.
TEST(WriteFrame, RefusesEmptyAndOversizedPayloadsWithoutWriting) {
  std::string sink;
  rp::OutputWriter out([&](std::span<const std::uint8_t> b) -> plumacast::base::Status {
    sink.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  EXPECT_FALSE(rp::write_frame(out, "").has_value());
  EXPECT_FALSE(rp::write_frame(out, std::string(rp::kMaxFrame + 1, 'x')).has_value());
  EXPECT_TRUE(sink.empty());
  EXPECT_TRUE(rp::write_frame(out, std::string(rp::kMaxFrame, 'x')).has_value());
  // The limit applies to the payload alone; the 4 length bytes come on top of it.
  EXPECT_EQ(sink.size(), rp::kMaxFrame + 4);
}

TEST(WriteFrame, SinkErrorFails) {
  rp::OutputWriter out([](std::span<const std::uint8_t>) -> plumacast::base::Status {
    return plumacast::base::fail("closed");
  });
  EXPECT_FALSE(rp::write_frame(out, "x").has_value());
}

// ---- JSON messages ----------------------------------------------------------------

TEST(ThreadRequest, AcceptedAndRefusedForms) {
  struct Case {
    std::string payload;
    std::optional<int> threads;
  };
  // The count must be a JSON integer from 1 to 16, so 4.0 and 4e0 are refused although they equal
  // 4. Key order is free, unknown keys are ignored and the last of two equal keys wins (3, then 5,
  // gives 5). Whitespace may surround the object, but other text after it is refused, and so is
  // invalid UTF-8 even inside an ignored key.
  const std::vector<Case> cases = {
      {R"({"kind":"threads","threads":4})", 4},
      {R"({"threads":4,"kind":"threads"})", 4},
      {R"({"kind":"threads","threads":4,"x":[1,{"y":null}]})", 4},
      {" {\"kind\":\"threads\",\"threads\":16}\n\t ", 16},
      {R"({"kind":"threads","threads":1})", 1},
      {R"({"kind":"threads","threads":3,"threads":5})", 5},
      {R"({"kind":"threads","threads":0})", std::nullopt},
      {R"({"kind":"threads","threads":17})", std::nullopt},
      {R"({"kind":"threads","threads":-1})", std::nullopt},
      {R"({"kind":"threads","threads":4.0})", std::nullopt},
      {R"({"kind":"threads","threads":4e0})", std::nullopt},
      {R"({"kind":"threads","threads":"4"})", std::nullopt},
      {R"({"kind":"threads","threads":null})", std::nullopt},
      {R"({"kind":"threads","threads":9223372036854775807})", std::nullopt},
      {R"({"kind":"threads","threads":18446744073709551616})", std::nullopt},
      {R"({"kind":"threads"})", std::nullopt},
      {R"({"kind":"other","threads":4})", std::nullopt},
      {R"({"kind":"Threads","threads":4})", std::nullopt},
      {R"({"kind":1,"threads":4})", std::nullopt},
      {R"({"threads":4})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"kind":"threads","threads":4})"
       " x",
       std::nullopt},
      {R"({"kind":"threads","threads":4})"
       "{}",
       std::nullopt},
      {R"({"kind":"threads","threads":4)", std::nullopt},
      {"{", std::nullopt},
      {"[4]", std::nullopt},
      {"4", std::nullopt},
      {"{\"kind\":\"threads\",\"threads\":4,\"x\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = rp::parse_thread_request(c.payload);
    if (c.threads) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.threads);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// Compares whole strings, so key order (alphabetical) and the absence of spaces are part of what
// is fixed here. Without sentences the output holds an empty "text" in place of an empty
// "sentences" list, whether or not silence was the reason.
TEST(Replies, ExactBytes) {
  EXPECT_EQ(rp::ready_message("cpu", 2),
            R"({"backend":"cpu","ready":true,"threads":2,"version":2})");
  EXPECT_EQ(rp::ready_message("cuda", 16),
            R"({"backend":"cuda","ready":true,"threads":16,"version":2})");
  EXPECT_EQ(rp::thread_reply(4), R"({"configured":true,"threads":4})");
  EXPECT_EQ(rp::recognition_reply("cpu", {}, true),
            R"({"backend":"cpu","output":{"text":""},"silence_skipped":true})");
  EXPECT_EQ(rp::recognition_reply("cpu", {}, false),
            R"({"backend":"cpu","output":{"text":""},"silence_skipped":false})");
  EXPECT_EQ(rp::recognition_reply(
                "cpu", {{0, 1500, "你好，世界"}, {1500, 3000, "say \"hi\"\\\n\t\x01/é"}}, false),
            R"({"backend":"cpu","output":{"sentences":[)"
            R"({"begin_time":0,"end_time":1500,"text":"你好，世界"},)"
            R"({"begin_time":1500,"end_time":3000,"text":"say \"hi\"\\\n\t\u0001/é"}]},)"
            R"("silence_skipped":false})");
}

// ---- audio ------------------------------------------------------------------------

TEST(ParseWav, Layouts) {
  // Format 1 (PCM), mono, 16000 Hz, 16 bits: the cases below that change one of these values are
  // refused.
  const std::string fmt_ok = fmt_body(1, 1, 16000, 16);
  // 320 bytes at 2 bytes per sample are the 160 samples expected below.
  const std::string pcm320(320, '\x01');
  struct Case {
    std::string name;
    std::string payload;
    std::optional<std::size_t> samples;  // nothing: refused
  };
  // The longest accepted audio is 30 s, or 480000 samples in 960000 bytes. A data size beyond the
  // end is cut to what is there: 0xFFFFFFFF over 320 bytes gives 160 samples, whereas 1000 over
  // 321 bytes leaves an odd length and fails. An empty data chunk is a success with 0 samples. The
  // fmt chunk that counts is the last one of at least 16 bytes before the data.
  const std::vector<Case> cases = {
      {"canonical 30 s", canonical_wav(std::string(960000, '\0')), 480000},
      {"30 s and one sample", canonical_wav(std::string(960002, '\0')), std::nullopt},
      {"odd data length", canonical_wav(std::string(959999, '\0')), std::nullopt},
      {"LIST between fmt and data",
       riff({{"fmt ", fmt_ok, {}}, {"LIST", "INFOISFT\x04\0\0\0abc", {}}, {"data", pcm320, {}}}),
       160},
      {"data size all 0xFF", riff({{"fmt ", fmt_ok, {}}, {"data", pcm320, 0xFFFFFFFFu}}), 160},
      {"data size larger than what follows, cut length odd",
       riff({{"fmt ", fmt_ok, {}}, {"data", std::string(321, '\0'), 1000u}}), std::nullopt},
      {"odd-sized chunk skips its pad byte",
       riff({{"fmt ", fmt_ok, {}}, {"junk", "abc", {}}, {"data", pcm320, {}}}), 160},
      {"fmt of 18 bytes", riff({{"fmt ", fmt_ok + le16(0), {}}, {"data", pcm320, {}}}), 160},
      {"empty data chunk", riff({{"fmt ", fmt_ok, {}}, {"data", "", {}}}), 0},
      {"stereo", riff({{"fmt ", fmt_body(1, 2, 16000, 16), {}}, {"data", pcm320, {}}}),
       std::nullopt},
      {"44.1 kHz", riff({{"fmt ", fmt_body(1, 1, 44100, 16), {}}, {"data", pcm320, {}}}),
       std::nullopt},
      {"8-bit", riff({{"fmt ", fmt_body(1, 1, 16000, 8), {}}, {"data", pcm320, {}}}), std::nullopt},
      {"float format", riff({{"fmt ", fmt_body(3, 1, 16000, 16), {}}, {"data", pcm320, {}}}),
       std::nullopt},
      {"data before fmt", riff({{"data", pcm320, {}}, {"fmt ", fmt_ok, {}}}), std::nullopt},
      {"a later fmt replaces an earlier bad one",
       riff({{"fmt ", fmt_body(1, 2, 16000, 16), {}}, {"fmt ", fmt_ok, {}}, {"data", pcm320, {}}}),
       160},
      {"a later bad fmt replaces a good one",
       riff({{"fmt ", fmt_ok, {}}, {"fmt ", fmt_body(1, 1, 8000, 16), {}}, {"data", pcm320, {}}}),
       std::nullopt},
      {"fmt shorter than 16 bytes is skipped",
       riff({{"fmt ", fmt_ok.substr(0, 14), {}}, {"data", pcm320, {}}}), std::nullopt},
      {"no data chunk", riff({{"fmt ", fmt_ok, {}}}), std::nullopt},
      {"chunk size past the end", riff({{"fmt ", fmt_ok, {}}, {"junk", "ab", 0xFFFFFFF0u}}),
       std::nullopt},
      {"fmt cut off by the end", riff({{"fmt ", fmt_ok.substr(0, 10), 16u}}), std::nullopt},
      {"only RIFF and WAVE", "RIFF" + le32(4) + "WAVE", std::nullopt},
      {"19 bytes", "RIFF" + le32(11) + "WAVEfmt " + "abc", std::nullopt},
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), std::nullopt},
      {"RIFX", "RIFX" + canonical_wav(pcm320).substr(4), std::nullopt},
      {"not WAVE", canonical_wav(pcm320).replace(8, 4, "AVI "), std::nullopt},
      {"payload over the frame limit",
       riff({{"fmt ", fmt_ok, {}},
             {"pad ", std::string(1'100'000, '\0'), {}},
             {"data", pcm320, {}}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rp::parse_wav(bytes(c.payload));
    if (c.samples) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Only the number of samples is checked here; their values are the subject of the next test.
      EXPECT_EQ(got->size(), *c.samples);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(ParseWav, ConvertsTheDataChunk) {
  auto got = rp::parse_wav(bytes(canonical_wav(pcm_of({-32768, 32767, 1, -1, 0}))));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 5u);
  // Samples are divided by 32768, so -32768 gives exactly -1 while 32767 stays just below 1. Exact
  // comparison works because a 16-bit integer divided by a power of two has an exact float value.
  EXPECT_EQ((*got)[0], -1.0f);
  EXPECT_EQ((*got)[1], 32767.0f / 32768.0f);
  EXPECT_EQ((*got)[2], 1.0f / 32768.0f);
  EXPECT_EQ((*got)[3], -1.0f / 32768.0f);
  EXPECT_EQ((*got)[4], 0.0f);
}

TEST(Silence, PeakAndRms) {
  struct Case {
    std::string name;
    std::vector<float> samples;
    // Nothing means that the call must fail: an empty list is an error, not silence.
    std::optional<bool> silent;
  };
  std::vector<float> zeros(16000, 0.0f);
  std::vector<float> one_four = zeros;
  // 4 / 32768 is about 0.000122, so this one sample is enough to make the list count as sound.
  one_four[8000] = 4.0f / 32768.0f;  // peak above 0.0001
  std::vector<float> one_three = zeros;
  // The peak is about 0.0000916, and spread over 16000 samples the RMS is that divided by about
  // 126, far below its limit. The same sample alone has an RMS equal to its peak, which is why "a
  // lone 3" is not silent.
  one_three[8000] = 3.0f / 32768.0f;               // peak and RMS below the limits
  // 1 / 32768 is about 0.0000305, only just above the RMS limit.
  std::vector<float> hum(16000, 1.0f / 32768.0f);  // peak low, RMS above 0.00003
  std::vector<float> with_nan = zeros;
  // Comparisons with NaN are false, so it never raises the peak, but it turns the sum of squares
  // into NaN, which is not below the limit either.
  with_nan[10] = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"one zero sample", {0.0f}, true},
      {"zeros", zeros, true},
      {"a single 4 among zeros", one_four, false},
      {"a single 3 among zeros", one_three, true},
      {"a lone 3", {3.0f / 32768.0f}, false},
      {"constant low hum", hum, false},
      {"NaN does not count as a peak but spoils the RMS", with_nan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rp::is_silent(c.samples);
    if (c.silent) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.silent);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// At 16000 Hz a millisecond is 16 samples, so 15 samples count as 0 ms and the longest audio,
// 480000 samples, as 30000 ms.
TEST(ChunkLength, RoundsDown) {
  EXPECT_EQ(rp::chunk_length_ms(0), 0u);
  EXPECT_EQ(rp::chunk_length_ms(15), 0u);
  EXPECT_EQ(rp::chunk_length_ms(16), 1u);
  EXPECT_EQ(rp::chunk_length_ms(48000), 3000u);
  EXPECT_EQ(rp::chunk_length_ms(480000), 30000u);
}

// ---- segments -------------------------------------------------------------------

TEST(CollectSentences, FilterClampAndMend) {
  // Owns its text, unlike the raw segment it is turned into. Times are in units of 10 ms, so 290
  // means 2900 ms, whereas chunk_ms and the expected sentences are in milliseconds. The default
  // nsp lies well under the limit of 0.6, so cases that do not set it are not filtered by it.
  struct Seg {
    std::optional<std::string> text;
    std::int64_t t0, t1;
    float nsp = 0.1f;
  };
  struct Case {
    std::string name;
    std::vector<Seg> segs;
    std::uint64_t chunk_ms;
    std::optional<std::vector<rp::Sentence>> expect;
  };
  // Three bytes, so substr(0, 2) and substr(2) split the character between two segments.
  const std::string hao = "好";  // E5 A5 BD
  // The no-speech filter comes before the look at the text, so a missing text fails the whole call
  // only if its segment is kept. A segment that ends at or before its start gets 10 ms, and
  // clamping follows: 299 gives 2990 to 3000, cut to 2995. Times must not wrap when multiplied by
  // 10: INT64_MAX / 5 would become -6, then 0, and the segment would wrongly be kept. A character
  // completed by the next segment belongs to that segment.
  const std::vector<Case> cases = {
      {"end clamped to the chunk", {{"一", 290, 310}}, 3000, {{{2900, 3000, "一"}}}},
      {"start at the chunk end is dropped",
       {{"一", 0, 100}, {"二", 300, 310}},
       3000,
       {{{0, 1000, "一"}}}},
      {"no-speech probability 0.6 is kept, 0.61 skipped",
       {{"留", 0, 10, 0.6f}, {"跳", 10, 20, 0.61f}},
       3000,
       {{{0, 100, "留"}}}},
      {"blank text skipped, order kept",
       {{"甲", 0, 10}, {"  \t\u3000 ", 10, 20}, {" 乙\u00a0", 20, 30}},
       3000,
       {{{0, 100, "甲"}, {200, 300, "乙"}}}},
      {"no segments", {}, 3000, std::vector<rp::Sentence>{}},
      {"a missing text fails", {{std::nullopt, 0, 10}}, 3000, std::nullopt},
      {"a missing text of a skipped segment does not",
       {{std::nullopt, 0, 10, 0.9f}, {"有", 10, 20}},
       3000,
       {{{100, 200, "有"}}}},
      {"a segment without length gets one unit",
       {{"短", 100, 100}, {"反", 120, 110}},
       3000,
       {{{1000, 1010, "短"}, {1200, 1210, "反"}}}},
      {"one unit still ends inside the chunk", {{"尾", 299, 299}}, 2995, {{{2990, 2995, "尾"}}}},
      {"a negative start becomes 0", {{"负", -5, 20}}, 3000, {{{0, 200, "负"}}}},
      {"times near the int64 limit",
       {{"大", INT64_MAX, INT64_MAX}, {"末", 10, INT64_MAX}, {"溢", INT64_MAX / 5, INT64_MAX}},
       3000,
       {{{100, 3000, "末"}}}},
      {"a character cut between segments is joined",
       {{"你" + hao.substr(0, 2), 0, 50}, {hao.substr(2) + "吗", 50, 100}},
       3000,
       {{{0, 500, "你"}, {500, 1000, "好吗"}}}},
      {"a cut character with no rest is dropped",
       {{"你" + hao.substr(0, 2), 0, 50}, {"吗", 50, 100}},
       3000,
       {{{0, 500, "你"}, {500, 1000, "吗"}}}},
      {"stray bytes are dropped",
       {{"a\xff"
         "b\xc0\xaf"
         "c\xed\xa0\x80"
         "d",
         0, 10}},
       3000,
       {{{0, 100, "abcd"}}}},
      {"only invalid bytes is blank", {{"\xff\xfe", 0, 10}}, 3000, std::vector<rp::Sentence>{}},
      {"2000 characters",
       {{std::string(2000, 'x'), 0, 10}},
       3000,
       {{{0, 100, std::string(2000, 'x')}}}},
      {"2001 characters fail", {{std::string(2001, 'x'), 0, 10}}, 3000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<rp::RawSegment> raw;
    // The raw segments point into the strings of c.segs, so the loop must take references;
    // pointers into a copy would dangle after each round.
    for (const auto& s : c.segs)
      raw.push_back({s.text ? s.text->c_str() : nullptr, s.t0, s.t1, s.nsp});
    auto got = rp::collect_sentences(raw, c.chunk_ms);
    if (c.expect) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.expect);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(CollectSentences, AtMostAThousandSentences) {
  // Filled before any pointer is taken, since a vector that grew later would move its strings and
  // leave the raw segments pointing at old memory.
  std::vector<std::string> texts(1001, "字");
  std::vector<rp::RawSegment> raw;
  for (std::size_t i = 0; i < 1000; ++i)
    raw.push_back(
        {texts[i].c_str(), static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1)});
  // Segment 999 ends at 10000 ms, well inside the chunk, so none is dropped and the count reaches
  // the limit exactly. One more makes the whole call fail; the list is not cut to 1000.
  auto ok = rp::collect_sentences(raw, 30000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1000u);
  raw.push_back({texts[1000].c_str(), 1000, 1001});
  EXPECT_FALSE(rp::collect_sentences(raw, 30000).has_value());
}

TEST(Utf8, CheckTrimCount) {
  EXPECT_TRUE(rp::is_valid_utf8("中文 abc \xf0\x9f\x98\x80"));
  EXPECT_FALSE(rp::is_valid_utf8("\xc0\x80"));          // overlong
  EXPECT_FALSE(rp::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(rp::is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(rp::is_valid_utf8("\xe4\xb8"));          // cut short
  // Only the ends are trimmed; the space between the two characters stays.
  EXPECT_EQ(rp::trim_unicode_space("\u3000\t 中 文\u2003\n"), "中 文");
  EXPECT_EQ(rp::trim_unicode_space("\u200b中"), "\u200b中");  // zero width space is no space
  EXPECT_EQ(rp::trim_unicode_space(" \u0085 "), "");
  // Counts code points, not bytes: 2 + 2 + 1 = 5, although the string is 12 bytes long.
  EXPECT_EQ(rp::count_scalars("中文ab\xf0\x9f\x98\x80"), 5u);
}
