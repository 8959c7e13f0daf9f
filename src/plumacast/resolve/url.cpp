/*
 * Parses, edits and writes URLs with the state machine of the WHATWG URL Standard. Both Url::parse
 * overloads end in Parser::run, which trims the input and walks it through the states, filling a
 * Url piece by piece. Hosts go through parse_host; credentials, path, query and fragment are
 * percent-encoded as they are stored, so serialize can join the parts without escaping again.
 * States that read the base URL either test for it or are reached only when there is one. The
 * query functions translate between the stored string and decoded pairs in form encoding, where a
 * space is written as a plus sign.
 */
#include "plumacast/resolve/url.hpp"

#include <idn2.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve::url {

namespace {

// The end of the input has a value of its own, so the states can handle it in the same conditions
// as the delimiters.
constexpr int kEof = -1;

// A scheme without a default gives nothing, which compares unequal to every port, so the parser
// then keeps an explicit port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// For these schemes the parser takes a backslash for a slash, reads the host as a domain name or
// IP address, and turns a missing path after the host into "/". The comparison is case-sensitive;
// the parser lower-cases the scheme before it asks.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller has to test with is_hex first: whatever is not a digit or a-f is treated as A-F.
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

enum class Set { c0, fragment, query, special_query, path, userinfo };

// Tells whether a byte must be escaped in the given part of a URL. The sets build on each other:
// userinfo contains path, which contains query. "%" is in none of them, so escapes already in the
// input stay as they are instead of turning into "%25".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::c0:
      return false;
    case Set::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query:
      return in_set(c, Set::query) || c == '\'';
    case Set::path:
      return in_set(c, Set::query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::userinfo:
      return in_set(c, Set::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// Works on bytes, not characters: "é" arrives as C3 A9 and leaves as "%C3%A9" after two calls.
void encode_into(std::string& out, unsigned char c, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

std::string encode(std::string_view s, Set set) {
  std::string out;
  for (char c : s) encode_into(out, static_cast<unsigned char>(c), set);
  return out;
}

// ---- hosts ------------------------------------------------------------------

std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // Nothing means "not a number", which callers keep apart from zero. It is the answer for an
  // empty part and for a digit outside the radix, such as the 8 in "08", which is read as octal.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A prefix with no digits behind it counts as zero, so "0x" is a number. A lone "0" never gets
  // here, since it is too short to have a prefix.
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : s) {
    int d = 0;
    if (radix == 16) {
      if (!is_hex(ch)) return std::nullopt;
      d = hex_value(ch);
    } else if (radix == 10) {
      if (!is_digit(ch)) return std::nullopt;
      d = ch - '0';
    } else {
      if (ch < '0' || ch > '7') return std::nullopt;
      d = ch - '0';
    }
    // `value` is at most 2^40 before this step, so even times 16 it fits into 64 bits.
    value = value * radix + d;
    // Anything this large fails the range checks anyway.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Gives at least one part even for an empty string, so callers may use back() without a test. "a."
// gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = s.find('.', pos);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      break;
    }
    parts.push_back(s.substr(pos, dot - pos));
    pos = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address, by its last part alone; one trailing dot is
// ignored.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // Digits are enough even if they are no valid number: "a.09" counts as numeric here, then
    // fails in parse_ipv4 and is refused instead of passing as a name.
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t limit = 1;
  // With n parts the last one covers 5 - n bytes: four parts leave it a limit of 256, a single
  // part 256^4.
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return std::to_string((ipv4 >> 24) & 255) + "." + std::to_string((ipv4 >> 16) & 255) + "." +
         std::to_string((ipv4 >> 8) & 255) + "." + std::to_string(ipv4 & 255);
}

// Reads the text between the brackets into eight 16-bit pieces and writes them back in the
// shortest form, brackets included. Pieces are filled from the left; where "::" stood is only
// remembered, and the pieces after it move to the right end once the input is read.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? in[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes up one piece itself, so it stands for at least one zero, and `compress` is
    // the index of the first piece after it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal belong to a dotted IPv4 tail. Going back over them
      // lets the loop below read them as decimal.
      p -= length;
      // The tail needs two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1) {
            // A first digit of 0 may stand alone but not be followed by another: "0" passes, "01"
            // is refused.
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece, the first as its high byte: 1 and 2 give 0x0102.
        // `piece` therefore moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that does not come. In "1::" the
      // next character is the second colon, which the top of the loop handles.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Swaps the pieces after "::" to the end, last one first, and the zeros take their place. For
    // "::1" the 1 is in piece 1 with `compress` 1 and `piece` 2, so one swap moves it to piece 7.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins; starting from a length of 1 leaves a
    // single zero written as "0".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After an earlier piece its own ":" is already written, so one more completes the "::"; at
      // the very start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    std::uint16_t v = address[i];
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Characters that would end or split the host if the URL were parsed again. parse_host adds
// further ones for domain names.
bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Gives the host in the form it is stored in, or nothing if it is not valid. Brackets mean IPv6
// for any scheme. An opaque host, used for schemes that are not special, keeps its case and its
// escapes; any other host is decoded, converted to lower-case ASCII and then checked for IPv4.
std::optional<std::string> parse_host(std::string_view in, bool opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    for (char c : in) {
      if (forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return encode(in, Set::c0);
  }
  // Decoding comes before the character check, so "a%2Fb" is refused for its slash instead of
  // hiding it in the name.
  const std::string domain = percent_decode(in);
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string host;
  if (ascii) {
    host = text::ascii_lower(domain);
  } else {
    char* out = nullptr;
    // libidn2 turns an international name into its "xn--" form. The string it allocates has to be
    // released with idn2_free on every way out.
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || out == nullptr) {
      if (out != nullptr) idn2_free(out);
      return std::nullopt;
    }
    host = text::ascii_lower(out);
    idn2_free(out);
  }
  if (host.empty()) return std::nullopt;
  for (char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F || c >= 0x80) {
      return std::nullopt;
    }
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// ---- the parser ---------------------------------------------------------------

bool is_single_dot(std::string_view s) {
  return s == "." || text::iequals_ascii(s, "%2e");
}
// Escaped dots count as dots, in either case, so "%2E%2e" goes up a level like "..".
bool is_double_dot(std::string_view s) {
  return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
         text::iequals_ascii(s, "%2e%2e");
}

// The normalized form is a letter and a colon. Input may also have "|" in place of the colon,
// which the path state rewrites.
bool is_drive_letter(std::string_view s, bool normalized_only) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

}  // namespace

// One object serves one parse: run builds it, parse fills url_, and on success the result is moved
// out. A failure gives no partial Url.
class Parser {
 public:
  static std::optional<Url> run(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere go.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string in;
    for (std::size_t i = b; i < e; ++i) {
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in.push_back(raw[i]);
    }
    Parser p(in, base);
    if (!p.parse()) return std::nullopt;
    return std::move(p.url_);
  }

 private:
  // Each state handles the character at p. A state that changes over without using its character
  // does --p, which cancels the loop's ++p, so the next state sees the same character again.
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  Parser(const std::string& in, const Url* base) : in_(in), base_(base) {}

  // Bytes come back as 0 to 255, so none of them can be mistaken for kEof. Indexes on either side
  // of the input give kEof, which lets the states look ahead without bounds checks.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size()
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  bool special() const { return special_scheme(url_.scheme_); }
  // The letter and its colon or bar have to be a whole segment: "C:/x" matches, "C:x" does not.
  bool starts_with_drive_letter(std::ptrdiff_t i) const {
    if (at(i) == kEof || at(i + 1) == kEof) return false;
    if (!is_alpha(at(i)) || (at(i + 1) != ':' && at(i + 1) != '|')) return false;
    int c = at(i + 2);
    return c == kEof || c == '/' || c == '\\' || c == '?' || c == '#';
  }
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }

  bool parse() {
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::scheme_start:
          if (is_alpha(c)) {
            buffer.push_back(static_cast<char>(std::tolower(c)));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p;
          }
          break;
        case State::scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer.push_back(static_cast<char>(std::tolower(c)));
          } else if (c == ':') {
            url_.scheme_ = buffer;
            buffer.clear();
            // "file" is itself special, so it has to be tested before the general cases.
            if (url_.scheme_ == "file") {
              state = State::file;
            } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
              state = State::special_relative_or_authority;
            } else if (special()) {
              state = State::special_authority_slashes;
            } else if (at(p + 1) == '/') {
              state = State::path_or_authority;
              // Skips the slash just looked at. If another follows, an authority begins; otherwise
              // the path does.
              ++p;
            } else {
              url_.opaque_path_ = std::string();
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            // What looked like a scheme was not one, as in "a/b:c", so reading starts over at
            // index 0 after the ++p.
            p = -1;
          }
          break;
        case State::no_scheme:
          // Without a base a relative reference has no meaning. A base with an opaque path has no
          // segments to resolve against, so a bare fragment is all it can take.
          if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) return false;
          if (base_->has_opaque_path() && c == '#') {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = base_->opaque_path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (base_->scheme_ != "file") {
            state = State::relative;
            --p;
          } else {
            state = State::file;
            --p;
          }
          break;
        // Handles "http:x" with an http base as relative to it; with two slashes the input brings
        // its own authority.
        case State::special_relative_or_authority:
          if (c == '/' && at(p + 1) == '/') {
            state = State::special_authority_ignore_slashes;
            ++p;
          } else {
            state = State::relative;
            --p;
          }
          break;
        case State::path_or_authority:
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p;
          }
          break;
        case State::relative:
          url_.scheme_ = base_->scheme_;
          if (c == '/') {
            state = State::relative_slash;
          } else if (special() && c == '\\') {
            state = State::relative_slash;
          } else {
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            } else if (c != kEof) {
              // A new path drops the query of the base and its last segment: "c" against "/a/b?q"
              // gives "/a/c". An empty reference keeps both.
              url_.query_.reset();
              shorten_path();
              state = State::path;
              --p;
            }
          }
          break;
        case State::relative_slash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::special_authority_ignore_slashes;
          } else if (c == '/') {
            state = State::authority;
          } else {
            // One slash replaces the whole path but stays on the base's host, with its credentials
            // and port.
            url_.username_ = base_->username_;
            url_.password_ = base_->password_;
            url_.host_ = base_->host_;
            url_.port_ = base_->port_;
            state = State::path;
            --p;
          }
          break;
        case State::special_authority_slashes:
          state = State::special_authority_ignore_slashes;
          if (c == '/' && at(p + 1) == '/') {
            ++p;
          } else {
            --p;
          }
          break;
        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
          }
          break;
        case State::authority:
          if (c == '@') {
            // An "@" after the first belongs to the credentials, since the last one ends them. For
            // "a@b@h" the second round encodes "%40b", so the user name becomes "a%40b".
            if (at_sign_seen) buffer = "%40" + buffer;
            at_sign_seen = true;
            for (char ch : buffer) {
              // The first colon alone separates name from password; later ones are escaped as part
              // of the password.
              if (ch == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              encode_into(password_token_seen ? url_.password_ : url_.username_,
                          static_cast<unsigned char>(ch), Set::userinfo);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return false;
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::host:
          // Colons inside brackets belong to an IPv6 address and do not start a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return false;
            auto host = parse_host(buffer, !special());
            if (!host) return false;
            url_.host_ = std::move(host);
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p;
            if (special() && buffer.empty()) return false;
            auto host = parse_host(buffer, !special());
            if (!host) return false;
            url_.host_ = std::move(host);
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::port:
          if (is_digit(c)) {
            buffer.push_back(static_cast<char>(c));
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer.empty()) {
              unsigned long port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<unsigned long>(d - '0');
                // Checked at each digit, so a long row of digits fails before it can overflow.
                if (port > 65535) return false;
              }
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::path_start;
            --p;
          } else {
            return false;
          }
          break;
        case State::file:
          url_.scheme_ = "file";
          url_.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            } else if (c != kEof) {
              url_.query_.reset();
              // A path that names its own drive replaces the base's path completely instead of its
              // last segment.
              if (!starts_with_drive_letter(p)) {
                shorten_path();
              } else {
                url_.path_.clear();
              }
              state = State::path;
              --p;
            }
          } else {
            state = State::path;
            --p;
          }
          break;
        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            if (base_ != nullptr && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              if (!starts_with_drive_letter(p) && !base_->path_.empty() &&
                  is_drive_letter(base_->path_[0], true)) {
                url_.path_.push_back(base_->path_[0]);
              }
            }
            state = State::path;
            --p;
          }
          break;
        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_drive_letter(buffer, false)) {
              state = State::path;
            } else if (buffer.empty()) {
              url_.host_ = std::string();
              state = State::path_start;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return false;
              if (*host == "localhost") host = std::string();
              url_.host_ = std::move(host);
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::path_start:
          if (special()) {
            state = State::path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            state = State::path;
            if (c != '/') --p;
          }
          break;
        case State::path:
          if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path();
              // Dots at the end still name a directory, so an empty segment keeps the trailing
              // slash: "/a/b/.." becomes "/a/". If a slash follows, the next segment supplies it.
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              // Only the first segment of a file path can be a drive; its "|" becomes ":" so that
              // shorten_path recognises it later.
              if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer, false)) {
                buffer[1] = ':';
              }
              url_.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            } else if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            encode_into(buffer, static_cast<unsigned char>(c), Set::path);
          }
          break;
        case State::opaque_path:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            encode_into(*url_.opaque_path_, static_cast<unsigned char>(c), Set::c0);
          }
          break;
        case State::query:
          // The query is collected raw and encoded once it is complete. Special schemes also have
          // the apostrophe escaped.
          if (c == '#' || c == kEof) {
            *url_.query_ += encode(buffer, special() ? Set::special_query : Set::query);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            buffer.push_back(static_cast<char>(c));
          }
          break;
        case State::fragment:
          if (c != kEof) encode_into(*url_.fragment_, static_cast<unsigned char>(c), Set::fragment);
          break;
      }
      // A state that did --p at the end has moved p back below the size, so the loop goes round
      // again and the next state sees the end as well. It stops once a state has used up kEof.
      if (c == kEof && p >= static_cast<std::ptrdiff_t>(in_.size())) break;
    }
    return true;
  }

  // Refers to the string local to run, which outlives the parser.
  const std::string& in_;
  // Null if there is no base.
  const Url* base_;
  Url url_;
};

std::optional<Url> Url::parse(std::string_view input) {
  return Parser::run(input, nullptr);
}

std::optional<Url> Url::parse(std::string_view input, const Url& base) {
  return Parser::run(input, &base);
}

bool Url::is_special() const {
  return special_scheme(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query_) return pairs;
  std::string_view q = *query_;
  std::size_t pos = 0;
  // `pos` may equal the size after a trailing "&"; the piece is then empty and skipped, and the
  // following step goes past the end.
  while (pos <= q.size()) {
    std::size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view piece = q.substr(pos, amp - pos);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Only the first "=" separates, so "a=b=c" has the value "b=c". Without one, the whole piece
      // is the name and the value is empty.
      std::string_view name = piece.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    pos = amp + 1;
  }
  return pairs;
}

// Refuses changes that would leave the other parts invalid for the new scheme, and then changes
// nothing: between special and other schemes, to "file" with credentials or a port, and from
// "file" with an empty host.
bool Url::set_scheme(std::string_view scheme) {
  if (special_scheme(scheme_) != special_scheme(scheme)) return false;
  if (scheme == "file" && (has_credentials() || port_)) return false;
  if (scheme_ == "file" && host_ && host_->empty()) return false;
  scheme_ = std::string(scheme);
  // A port can become the default through the change: 443 is kept for http but dropped on the
  // switch to https.
  if (port_ && default_port(scheme_) == *port_) port_.reset();
  return true;
}

bool Url::set_host(std::string_view host) {
  if (opaque_path_ || host.empty()) return false;
  host_ = text::ascii_lower(host);
  return true;
}

// The segments are joined with "/" exactly as given, so they have to be percent-encoded already. A
// URL with an opaque path stays as it is.
void Url::set_path_segments(std::vector<std::string> segments) {
  if (opaque_path_) return;
  path_ = std::move(segments);
}

void Url::set_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string q;
  for (const auto& [name, value] : pairs) {
    if (!q.empty()) q += '&';
    q += form_encode(name);
    q += '=';
    q += form_encode(value);
  }
  // No pairs means no query at all, so serialize writes no lone "?".
  if (q.empty()) {
    query_.reset();
  } else {
    query_ = std::move(q);
  }
}

std::string Url::serialize() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without a host, a path that starts with an empty segment would read as "//x", and a new
    // parse would take x for a host. The "/." prevents that and disappears as a dot segment when
    // parsed.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hexadecimal digits behind it is kept as plain text: "100%" and "%zz" come
    // out unchanged.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  // Plus signs go first: after decoding, a real plus written as "%2B" could not be told from one
  // that stands for a space. UTF-8 is repaired last, since only the decoded bytes show whether it
  // is valid.
  std::string plus = text::replace_all(s, "+", " ");
  return text::valid_utf8(percent_decode(plus));
}

}  // namespace plumacast::resolve::url
