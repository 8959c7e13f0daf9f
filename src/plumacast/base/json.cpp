/*
 * Turns JSON text into a value tree, writes values back as text, and converts tree nodes to C++
 * types with errors that name what was found and what was expected. Parsing feeds the library's
 * events to a builder that attaches each value to the innermost open container. The Writer appends
 * straight to the caller's string and tracks open containers to place commas and indentation, so
 * begin, key, value and end calls must come in document order. It holds back bad UTF-8 as an error
 * until status() is asked. Reading stops at the first failure.
 */
#include "plumacast/base/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "plumacast/base/text.hpp"

namespace plumacast::base::json {

namespace {

// Counts open containers: 128 nested arrays are accepted, and opening one more fails the parse.
constexpr std::size_t kMaxDepth = 128;

// Builds a DOM like nlohmann's own parser, but can keep repeated keys (the
// ordered map is a vector underneath) and bounds the nesting depth.
class DomBuilder {
 public:
  // Root is held by reference, so it must outlive the builder; a scalar document ends up there
  // without touching the stack.
  DomBuilder(Value& root, Repeats repeats) : root_(root), repeats_(repeats) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  // One pending key is enough even for nested objects, because a container is inserted under its
  // key when it opens, before its own keys arrive.
  bool key(std::string& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  // Returning false stops the parse, and the first text recorded is the one kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail_with(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Returns the address of the stored value so open() can push it. Those addresses stay valid
  // although arrays and objects are vectors that move their elements when they grow: only the
  // innermost container receives values, so the parent of an open container cannot grow until that
  // container closes.
  Value* insert(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto& members = parent.get_ref<Value::object_t&>();
    // The value is replaced in place, so the key keeps its first position: {"a":1,"b":2,"a":3}
    // becomes a=3, b=2. With keep, both a members stay for the record reader to find.
    if (repeats_ == Repeats::last_wins) {
      for (auto& m : members) {
        if (m.first == pending_key_) {
          m.second = std::move(v);
          return &m.second;
        }
      }
    }
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }

  bool put(Value v) {
    insert(std::move(v));
    return true;
  }

  bool open(Value container) {
    // Checked before inserting, so a refused container is not added to the tree.
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    stack_.push_back(insert(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  Repeats repeats_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
};

// The range is tested at 64 bits before narrowing. For u8, 255 is stored, 256 and -1 give "invalid
// value", and 3.0 gives "invalid type" because a float is not converted. The target is written
// only on success.
template <class Int>
Status read_unsigned(Int& out, const Value& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<Int>::max()) return fail(invalid_value(v, expected));
    out = static_cast<Int>(n);
    return {};
  }
  if (v.is_number_integer()) return fail(invalid_value(v, expected));  // negative
  return fail(invalid_type(v, expected));
}

// Parsed non-negative integers are stored as unsigned, so both kinds must be handled. The first
// comparison is made in unsigned 64-bit: for i64, 9223372036854775808 is refused there, where a
// cast first would have turned it negative.
template <class Int>
Status read_signed(Int& out, const Value& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return fail(invalid_value(v, expected));
    out = static_cast<Int>(n);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
      return fail(invalid_value(v, expected));
    out = static_cast<Int>(n);
    return {};
  }
  return fail(invalid_type(v, expected));
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  // Plain runs are copied whole; only the bytes that need an escape stop
  // the scan.
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass for
    // control bytes and be escaped, breaking UTF-8 text.
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the plain bytes before this one and restarts the run after it, so the byte itself
    // appears only as its escape.
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

Result<Value> parse(std::string_view text, Repeats repeats) {
  Value root;
  DomBuilder builder(root, repeats);
  bool ok = false;
  // Exceptions thrown while reading become the error value, so callers have one failure path to
  // handle.
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  // The reader takes a NUL for the end of input; a value it accepted can
  // only be followed by one where the document would have ended, so any NUL
  // left is text after the value.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(fmt::format("syntax error at byte {}: unexpected NUL; expected end of input", nul));
  return root;
}

namespace {

// The value of the u-escape starting at `at` (its backslash).
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
  // The length test comes first because the caller also probes six bytes past a high surrogate,
  // which may be at or beyond the end of the text.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    v = v * 16 + d;
  }
  return v;
}

// The two halves of a UTF-16 pair have separate ranges, so one unit alone tells which half it is.
bool is_high(unsigned v) {
  return v >= 0xD800 && v <= 0xDBFF;
}
bool is_low(unsigned v) {
  return v >= 0xDC00 && v <= 0xDFFF;
}

}  // namespace

std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  // Backslashes only occur inside strings in valid JSON, so a flat scan that
  // steps over each escape as a whole sees every escape exactly once.
  std::optional<std::string> out;
  // Everything before this offset is already in out; it moves only when an escape is replaced.
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    auto v = unicode_escape(text, i);
    if (!v) {
      i += 2;  // any other escape, or a broken one the parser will judge
      continue;
    }
    if (is_high(*v)) {
      if (auto next = unicode_escape(text, i + 6); next && is_low(*next)) {
        i += 12;
        continue;
      }
    } else if (!is_low(*v)) {
      i += 6;
      continue;
    }
    if (!out) out.emplace();
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    i += 6;
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  std::string text = fmt::format("{}", value);
  // fmt writes exponents as "e+20" / "e-07"; the record form is "e20" / "e-7".
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  // Keeps an integral double a float when read back: 3 is written as 3.0. Exponent forms such as
  // 1e20 have already returned and need no fraction.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// ---- Writer ---------------------------------------------------------------

void Writer::newline_indent() {
  out_.push_back('\n');
  // Two spaces per open container. The end calls pop their entry first, which lines the closing
  // bracket up with the line that opened it.
  out_.append(counts_.size() * 2, ' ');
}

// Must run before anything is written for a key or value. In an object the key does the counting
// and the value after it only clears after_key_, so {"a":1,"b":2} gets its one comma before "b"
// and none after a colon. At the top level nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

// Needs a matching begin_object, since it reads the innermost count. An empty object stays {} even
// when pretty.
void Writer::end_object() {
  bool had_members = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && had_members) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::end_array() {
  bool had_items = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_.push_back(']');
}

void Writer::key(Key name) {
  before_value();
  // A view is enough here: a Key is built at compile time from text with static storage.
  last_key_ = name.text();
  out_.push_back('"');
  out_ += name.text();
  out_ += pretty_ ? "\": " : "\":";
  after_key_ = true;
}

void Writer::text_key(std::string_view name) {
  before_value();
  if (!text::is_valid_utf8(name) && !error_)
    error_ = Error{"字段名不是有效的 UTF-8 文字，无法保存"};
  // The name may belong to a temporary of the caller, so the error text must refer to a copy that
  // lives as long as the writer.
  text_key_copy_.assign(name);
  last_key_ = text_key_copy_;
  append_escaped(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  if (!text::is_valid_utf8(text) && !error_) {
    // An array element has no key of its own, so the error names the last key written before it.
    // Without a usable key the general text is used. A later bad string does not replace the first
    // error.
    error_ = Error{last_key_.empty() || !text::is_valid_utf8(last_key_)
                       ? std::string("文字不是有效的 UTF-8，无法保存")
                       : fmt::format("{} 的文字不是有效的 UTF-8，无法保存", last_key_)};
  }
  append_escaped(out_, text);
}

Status Writer::status() const {
  if (error_) return fail(*error_);
  return {};
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::u64(std::uint64_t value) {
  before_value();
  // Room for the longest result: 20 digits for the largest u64, or a sign and 19 digits for the
  // smallest i64.
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void Writer::i64(std::int64_t value) {
  before_value();
  char digits[24];
  out_.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void Writer::f64(double value) {
  before_value();
  out_ += format_f64(value);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

// Counts as one value for the commas, but the text is neither checked nor indented, even in pretty
// mode.
void Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      null();
      break;
    case Value::value_t::boolean:
      boolean(v.get<bool>());
      break;
    case Value::value_t::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case Value::value_t::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case Value::value_t::number_float:
      f64(v.get<double>());
      break;
    case Value::value_t::string:
      string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::array:
      begin_array();
      for (const auto& item : v) value(item);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      // Repeated keys kept by the parser are written out again, each with its own value.
      for (const auto& [k, item] : v.items()) {
        text_key(k);
        value(item);
      }
      end_object();
      break;
    default:
      null();
      break;
  }
}

void write(Writer& w, std::string_view v) {
  w.string(v);
}

// ---- reading --------------------------------------------------------------

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_f64(v.get<double>()));
    // Strings are quoted in full in the error, while arrays and objects are named by kind only.
    case Value::value_t::string: {
      std::string out = "string ";
      append_escaped(out, v.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Value& v, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

Error invalid_value(const Value& v, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(v), expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

Error missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key)};
}

Error duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}

Error unknown_field(std::string_view key, const std::vector<std::string_view>& expected) {
  std::string text = fmt::format("unknown field `{}`, ", key);
  if (expected.empty()) {
    text += "there are no fields";
  } else if (expected.size() == 1) {
    text += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    text += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    text += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) text += ", ";
      text += fmt::format("`{}`", expected[i]);
    }
  }
  return {std::move(text)};
}

Status read_into(bool& out, const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_into(std::string& out, const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Status read_into(std::uint8_t& out, const Value& v) {
  return read_unsigned(out, v, "u8");
}
Status read_into(std::uint16_t& out, const Value& v) {
  return read_unsigned(out, v, "u16");
}
Status read_into(std::uint32_t& out, const Value& v) {
  return read_unsigned(out, v, "u32");
}
Status read_into(std::uint64_t& out, const Value& v) {
  return read_unsigned(out, v, "u64");
}
Status read_into(std::int32_t& out, const Value& v) {
  return read_signed(out, v, "i32");
}
Status read_into(std::int64_t& out, const Value& v) {
  return read_signed(out, v, "i64");
}

// Integers are accepted for a double, and those beyond 2^53 may be rounded. Null is refused, so a
// non-finite double, written as null, can be read back only into an optional.
Status read_into(double& out, const Value& v) {
  if (v.is_number_float()) {
    out = v.get<double>();
  } else if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<double>(v.get<std::int64_t>());
  } else {
    return fail(invalid_type(v, "f64"));
  }
  return {};
}

Status read_into(Value& out, const Value& v) {
  out = v;
  return {};
}

namespace detail {

// Needs an object value, and index must return positions below field_count. Members are handled in
// stored order and absent fields afterwards in field order, so with a and b required,
// {"b":1,"b":2} reports the duplicate b and not the missing a.
Status read_record_object(const Value& v, std::size_t field_count,
                          const std::function<std::optional<std::size_t>(std::string_view)>& index,
                          const std::function<Status(std::size_t, const Value&)>& read_field,
                          const std::function<Status(std::size_t)>& absent_field,
                          const std::function<Status(std::string_view)>& unknown_key) {
  std::vector<bool> seen(field_count, false);
  for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
    auto i = index(key);
    if (!i) {
      // Without a callback an unknown key is skipped, and since it has no slot in seen, its
      // repeats go unnoticed.
      if (unknown_key) {
        if (auto st = unknown_key(key); !st) return st;
      }
      continue;
    }
    if (seen[*i]) return fail(duplicate_field(key));
    seen[*i] = true;
    if (auto st = read_field(*i, member); !st) return st;
  }
  for (std::size_t i = 0; i < field_count; ++i) {
    if (seen[i]) continue;
    if (auto st = absent_field(i); !st) return st;
  }
  return {};
}

std::string expected_struct(std::string_view name) {
  return fmt::format("struct {}", name);
}

// The count is that of the whole record, while invalid_length adds the length found: one element
// for three required fields gives "invalid length 1, expected struct X with 3 elements" for a
// shape named X.
std::string expected_struct_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} elements", name, count);
}

}  // namespace detail

}  // namespace plumacast::base::json
