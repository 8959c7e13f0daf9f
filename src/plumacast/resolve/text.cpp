/*
 * Decodes, re-encodes and case-folds text that may hold broken UTF-8, and makes hexadecimal
 * digests. next_code_point is the one decoder: valid_utf8, code_point_count and unicode_lower call
 * it until their view is empty, and they end because it consumes at least one byte of a non-empty
 * view even when it fails. append_utf8 is the reverse step. The ASCII helpers compare single bytes
 * and leave those from 0x80 up alone. Both digest functions go through one table of libcrypto
 * functions, filled on the first use and kept from then on.
 */
#include "plumacast/resolve/text.hpp"

#include <locale.h>
#include <openssl/evp.h>
#include <wctype.h>

#include <cstdio>
#include <cstdlib>

#include "plumacast/os/shared_library.hpp"

namespace plumacast::resolve::text {

// An empty view gives nothing and consumes nothing, so a loop has to test for emptiness itself:
// the result alone cannot tell the end from a bad byte.
std::optional<char32_t> next_code_point(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    s.remove_prefix(1);
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest value that needs this length. C0 80 decodes to 0, which is below 0x80, and is
  // refused as an overlong form.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // 80 to BF are continuation bytes and F8 to FF have no meaning in UTF-8, so neither can start
    // a sequence.
    s.remove_prefix(1);
    return std::nullopt;
  }
  if (s.size() < len) {
    // Just the lead byte goes, so the bytes behind it are tried again as starts: E4 followed by a
    // final "a" gives one failure and then "a".
    s.remove_prefix(1);
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      s.remove_prefix(1);
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // The bit pattern can also spell surrogates and values above U+10FFFF, which UTF-8 does not
  // allow.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    s.remove_prefix(1);
    return std::nullopt;
  }
  s.remove_prefix(len);
  return cp;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// Takes the value as it is, without a range check. U+4E2D is split into 4, 38 and 2D (hexadecimal)
// and gives E4 B8 AD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto cp = next_code_point(s);
    append_utf8(out, cp ? *cp : char32_t{0xFFFD});
  }
  return out;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    next_code_point(s);
    ++n;
  }
  return n;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // find() would match an empty pattern at pos again and again without moving on.
  if (from.empty()) return std::string(s);
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    // The search goes on behind the match in the input, so inserted text is not searched: "a" to
    // "aa" ends, and "aaa" with "aa" to "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Both limits are inclusive.
bool is_id_text(std::string_view s, std::size_t min_len, std::size_t max_len) {
  if (s.size() < min_len || s.size() > max_len) return false;
  for (char c : s) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view s) {
  // Opened on the first call and kept, so the result does not depend on the locale the process has
  // set. If the system lacks it, the loop below folds A-Z alone.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  while (!s.empty()) {
    std::string_view before = s;
    auto cp = next_code_point(s);
    if (!cp) {
      // The view shrank by what the decoder consumed; that difference is the bad byte, copied as
      // it was.
      out.append(before.substr(0, before.size() - s.size()));
      continue;
    }
    char32_t c = *cp;
    if (utf8 != static_cast<locale_t>(nullptr)) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    } else if (c >= 'A' && c <= 'Z') {
      c = c - 'A' + 'a';
    }
    append_utf8(out, c);
  }
  return out;
}

namespace {

// libcrypto's digests, loaded on the first: most runs of the stream helper
// sign nothing, and linking the library was a third of what such a run
// cost. It cannot be missing where the program runs (libcurl needs it and
// the program links it), so a failure to load it ends the process with the
// loader's reason rather than let a wrong signature be sent.
struct DigestCalls {
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_md5) md5 = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
};

DigestCalls load_digests() {
  DigestCalls calls;
  auto library = os::SharedLibrary::open("libcrypto.so.3");
  base::Status bound = library ? library->bind("EVP_Digest", calls.digest)
                               : base::Status(base::fail(std::move(library.error())));
  // Each bind runs only if the one before it succeeded, so `bound` still holds the first error
  // when it is printed.
  if (bound) bound = library->bind("EVP_md5", calls.md5);
  if (bound) bound = library->bind("EVP_sha256", calls.sha256);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().message.c_str());
    std::abort();
  }
  return calls;
}

const DigestCalls& digests() {
  // A local static is initialised once, even if several threads make the first call together.
  static const DigestCalls calls = load_digests();
  return calls;
}

std::string hex_digest(std::string_view bytes, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  digests().digest(bytes.data(), bytes.size(), digest, &size, kind, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  return hex_digest(bytes, digests().sha256());
}

std::string md5_hex(std::string_view bytes) {
  return hex_digest(bytes, digests().md5());
}

}  // namespace plumacast::resolve::text
