/*
 * Checks one parsed recognizer reply and cuts its timed words into subtitle lines. Control passes
 * once through the sentences and their words: each word must begin no earlier than the one before
 * it ended, and it joins a pending line that flush turns into a segment. The finished lines are
 * compared with the reply's full text before to_simplified changes their characters, because
 * afterwards the two could differ by script alone. The caller's sequence counter is written last,
 * so the error returns before it leave it untouched.
 */
#include "plumacast/review/reply.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/text.hpp"
#include "plumacast/review/convert.hpp"

namespace plumacast::review {

namespace {

// This and the span below trigger a break and are no hard caps: the word that passes the limit
// stays in its line. A line of 68 characters plus a word of 3 is closed at 71.
constexpr std::size_t kMaxLineChars = 69;
constexpr std::uint64_t kMaxLineSpanMs = 11'999;
constexpr std::size_t kMaxWordChars = 2000;
constexpr std::size_t kMaxSegments = 1000;

// Letters and digits of `text`, lower-cased, as code points. The reply was
// parsed as JSON, so it is valid UTF-8.
std::u32string letters_and_digits(std::string_view text) {
  // Created once and kept for the life of the process. If the locale cannot be made, the calls
  // below fall back to the process locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n = std::min(n, text.size() - i);
    // The mask strips the length bits of the lead byte. E4 B8 AD has n = 3, so E4 & 0F gives 4,
    // and the two continuation bytes add six bits each to reach U+4E2D.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    const auto wc = static_cast<wint_t>(c);
    if (utf8 != static_cast<locale_t>(0) ? iswalnum_l(wc, utf8) : iswalnum(wc)) {
      out.push_back(static_cast<char32_t>(utf8 != static_cast<locale_t>(0) ? towlower_l(wc, utf8)
                                                                           : towlower(wc)));
    }
  }
  return out;
}

// A missing, fractional or negative number gives nullopt; a signed value of zero or more is
// accepted like an unsigned one.
std::optional<std::uint64_t> unsigned_field(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Just an explicit boolean false counts, so a reply that leaves the flag out passes.
bool is_false(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

base::Result<std::vector<store::ReviewSegment>> parse_reply(const base::json::Value& reply,
                                                            std::uint64_t chunk_offset_ms,
                                                            std::uint64_t chunk_ms,
                                                            std::uint32_t& next_sequence) {
  if (!reply.is_object()) return base::fail("识别结果缺少 output");
  // A non-empty string code means failure even if an output is present; the code itself is not
  // passed on to the user.
  if (auto code = reply.find("code");
      code != reply.end() && code->is_string() && !code->get<std::string>().empty()) {
    return base::fail("本地语音识别未成功，请重试或检查安装完整性");
  }
  auto output_it = reply.find("output");
  if (output_it == reply.end()) return base::fail("识别结果缺少 output");
  const base::json::Value& output = *output_it;
  if (!output.is_object()) return base::fail("识别结果格式异常");

  std::string full_text;
  if (auto t = output.find("text"); t != output.end() && t->is_string())
    full_text = t->get<std::string>();
  const bool has_full_text = !base::text::trim(full_text).empty();
  // A text key with nothing in it and no sentence keys is a valid result without lines, while an
  // output with none of the three keys is malformed.
  if (!has_full_text && !output.contains("sentence") && !output.contains("sentences")) {
    if (output.contains("text")) return std::vector<store::ReviewSegment>{};
    return base::fail("识别结果格式异常");
  }

  // The pointers refer into `reply`, which outlives them. A non-empty array takes precedence over
  // the single sentence.
  std::vector<const base::json::Value*> sentences;
  if (auto s = output.find("sentences"); s != output.end() && s->is_array() && !s->empty()) {
    for (const auto& e : *s) sentences.push_back(&e);
  } else if (auto one = output.find("sentence"); one != output.end()) {
    sentences.push_back(&*one);
  }
  if (sentences.empty()) return base::fail("识别服务未返回可核实的时间戳，不生成猜测字幕");

  // Ends may overshoot the chunk by 100 ms. In a chunk of 30000 ms an end of 30080 is accepted and
  // later cut to 30000, while 30101 is refused.
  const std::uint64_t limit = chunk_ms + 100;
  // Not reset between sentences, so times must keep their order across the whole reply.
  std::uint64_t prev_end = 0;
  std::uint32_t sequence = next_sequence;
  std::vector<store::ReviewSegment> segments;
  std::string line;
  std::uint64_t line_start = 0, line_end = 0;
  // Shifts chunk times to recording times: with an offset of 60000, a line from 1200 to 3400
  // becomes 61200 to 63400.
  auto flush = [&] {
    segments.push_back({sequence++, chunk_offset_ms + line_start, chunk_offset_ms + line_end,
                        std::string(base::text::trim(line))});
    line.clear();
  };

  for (const base::json::Value* sentence : sentences) {
    if (!sentence->is_object()) return base::fail("识别结果格式异常");
    if (is_false(*sentence, "sentence_end")) return base::fail("识别结果尚未结束");
    std::vector<const base::json::Value*> words;
    if (auto w = sentence->find("words"); w != sentence->end() && w->is_array() && !w->empty()) {
      for (const auto& e : *w) words.push_back(&e);
    } else {
      // A sentence without words stands in as its own single word and must then carry the text and
      // both times itself.
      words.push_back(sentence);
    }
    line.clear();
    for (const base::json::Value* word : words) {
      if (!word->is_object()) continue;
      auto t = word->find("text");
      // Entries without text are passed over before their times are looked at, so missing times
      // there do no harm.
      if (t == word->end() || !t->is_string() || t->get<std::string>().empty()) continue;
      const std::string word_text = t->get<std::string>();
      if (is_false(*word, "fixed")) return base::fail("词级时间戳尚未固定");
      auto begin = unsigned_field(*word, "begin_time");
      if (!begin) return base::fail("识别结果缺少开始时间");
      auto end = unsigned_field(*word, "end_time");
      if (!end) return base::fail("识别结果缺少结束时间");
      if (*end > limit || *begin >= chunk_ms || *begin >= *end || *begin < prev_end) {
        return base::fail("识别时间戳异常，不生成错位字幕");
      }
      prev_end = *end;
      if (base::text::char_count(word_text) > kMaxWordChars || segments.size() > kMaxSegments) {
        return base::fail("单段识别内容超过限制");
      }
      if (line.empty()) line_start = *begin;
      line += word_text;
      std::string punctuation;
      if (auto p = word->find("punctuation"); p != word->end() && p->is_string()) {
        punctuation = p->get<std::string>();
        line += punctuation;
      }
      line_end = std::min(chunk_ms, *end);
      // The span uses the uncut end: a line begun at 1000 closes with a word that ends at 13000,
      // since 12000 is over the limit.
      if (base::text::char_count(line) > kMaxLineChars || *end - line_start > kMaxLineSpanMs) {
        flush();
      } else if (!punctuation.empty()) {
        // Searches inside the punctuation, so a stop followed by a closing quote also ends the
        // line. The ASCII full stop is not in the list and does not break a line.
        for (std::string_view stop : {"!", "?", "。", "！", "？"}) {
          if (punctuation.find(stop) != std::string::npos) {
            flush();
            break;
          }
        }
      }
    }
    // Closes what is left, so a line does not run on into the next sentence.
    if (!line.empty()) flush();
  }

  if (has_full_text) {
    std::string joined;
    for (const auto& s : segments) joined += s.text;
    // Punctuation, spaces and case are ignored here, so "Hello, World" matches "helloworld", but a
    // word lost from the timed entries makes the reply fail.
    if (letters_and_digits(full_text) != letters_and_digits(joined)) {
      return base::fail("识别全文与时间戳内容不一致，未生成不完整字幕");
    }
  }
  for (auto& s : segments) {
    auto simplified = to_simplified(s.text);
    if (!simplified) return base::fail(std::move(simplified.error()));
    s.text = std::move(*simplified);
  }
  next_sequence = sequence;
  return segments;
}

}  // namespace plumacast::review
