/*
 * Walks byte strings one UTF-8 sequence at a time, and builds repair, trimming, counting and name
 * cleaning on that walk. decode_at yields either a code point with its length or the length of a
 * bad prefix, so a loop that adds the length moves on even over broken input. The validity check
 * repeats the same range table by hand, so a change to one must be made in the other. The views
 * returned by trim and take_chars point into their argument, which must outlive them.
 */
#include "plumacast/base/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace plumacast::base::text {

namespace {

// Decodes the sequence at `pos`. Without a value, `length` is how many bytes
// form the invalid prefix to replace (at least 1).
struct Step {
  std::optional<char32_t> code;
  std::size_t length;
};

// `pos` must be below s.size(), as the lead byte is read unchecked. Each later byte adds six bits:
// E4 BD A0 starts with code 4, becomes 0x13D, then 0x4F60, with length 3.
Step decode_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  // The second byte's range excludes overlong forms, surrogates and values
  // past U+10FFFF; later bytes are plain continuation bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t code;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    // E0 80..9F would encode values below U+0800, which fit in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0..BF would encode the surrogates U+D800..U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or a byte that can start nothing, is stepped over alone.
    return {std::nullopt, 1};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    // Text cut short: a final E4 BD gives length 2, so lossy_utf8 writes one U+FFFD for both
    // bytes.
    if (i >= s.size()) return {std::nullopt, i - pos};
    const unsigned char b = byte(i);
    const unsigned char min = k == 0 ? lo : 0x80;
    const unsigned char max = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, since it may start a sequence of its own: E4 41 gives
    // length 1 and "A" is decoded next.
    if (b < min || b > max) return {std::nullopt, i - pos};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need + 1};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    // Most text is ASCII: skip it eight bytes at a time.
    std::uint64_t word;
    while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) p += 8;
    if (p == end) break;
    // Fewer than eight bytes are left, or one of the next eight is not ASCII, so go on singly
    // until it is reached.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // The same ranges as decode_at, without building the code point.
    const unsigned char b0 = *p;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test must come first, as it guards the reads of p[1] and beyond: with need 2 and
    // two bytes left, 2 <= 2 rejects the text.
    if (static_cast<std::size_t>(end - p) <= need || p[1] < lo || p[1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a replacement takes three bytes, so broken input can outgrow it.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step step = decode_at(bytes, pos);
    if (step.code) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Step step = decode_at(text, begin);
    if (!step.code || !is_unicode_space(*step.code)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Find the start of the last sequence: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Step step = decode_at(text, start);
    // The sequence must end exactly at `end`. For "A" and a stray 0x80, the search backs up to
    // "A", whose length 1 falls short of `end`, so trimming stops.
    if (!step.code || start + step.length != end || !is_unicode_space(*step.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    const Step step = decode_at(text, pos);
    // Steps one byte over invalid input, not the whole prefix: a final E4 BD counts as 2 here.
    pos += step.code ? step.length : 1;
  }
  return n;
}

std::string_view take_chars(std::string_view text, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < text.size(); ++n) {
    const Step step = decode_at(text, pos);
    pos += step.code ? step.length : 1;
  }
  return text.substr(0, pos);
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

namespace {

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool is_forbidden_in_file_name(char32_t c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
         c == '?' || c == '*';
}

// `text` (valid UTF-8) with each character kept, dropped or replaced by "_".
template <class Drop, class Replace>
std::string map_chars(std::string_view text, Drop drop, Replace replace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = decode_at(text, pos);
    const char32_t c = step.code.value_or(0xFFFD);
    // `replace` is asked first, so a character that both tests match becomes "_".
    if (replace(c)) {
      out.push_back('_');
    } else if (!drop(c)) {
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace

std::string clean_display_text(std::string_view text, std::size_t max_chars) {
  const std::string kept = map_chars(
      lossy_utf8(text), [](char32_t c) { return is_control(c) || is_bidi_control(c); },
      [](char32_t) { return false; });
  // Trimmed before the cut, so leading white space uses up none of `max_chars`.
  return std::string(take_chars(trim(kept), max_chars));
}

std::string file_name_part(std::string_view text, std::size_t max_chars,
                           std::string_view fallback) {
  // Trimmed first: white space at the ends (a tab too) is not kept as "_".
  const std::string valid = lossy_utf8(text);
  const std::string mapped = map_chars(
      trim(valid), [](char32_t c) { return is_bidi_control(c); },
      [](char32_t c) { return is_control(c) || is_forbidden_in_file_name(c); });
  // White space, dots and spaces in any mix at either end.
  const auto strip = [](std::string_view v) {
    // Starts one above the size so that the loop runs at least once, and ends when a pass removes
    // nothing. A dot, U+3000, a dot and "a" need two passes to reach "a", because each half of the
    // pass uncovers work for the other.
    for (std::size_t before = v.size() + 1; before != v.size();) {
      before = v.size();
      v = trim(v);
      while (!v.empty() && (v.front() == '.' || v.front() == ' ')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.remove_suffix(1);
    }
    return v;
  };
  // Stripped before the cut so that leading dots do not use up the limit, and again after it
  // because the cut can uncover one: "ab.cd" with a limit of 3 gives "ab.", then "ab".
  const std::string_view s = strip(take_chars(strip(mapped), max_chars));
  // A name such as "..." ends here. The fallback is returned as given, without any cleaning.
  if (s.empty()) return std::string(fallback);
  return std::string(s);
}

}  // namespace plumacast::base::text
