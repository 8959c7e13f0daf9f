#pragma once
// The JSON layer every record of plumacast is written and read through.
//
// Writing: members in the record's declared order, every key every time,
// compact (or pretty for the backup file), UTF-8 unescaped, floats as the
// shortest text that reads back with a ".0" when integral, null when not
// finite.
//
// Reading: strict. A record is an object or an array of its field values in
// order; unknown keys are skipped, a repeated known key, a missing required
// key, null for a non-optional field, a wrong kind and an integer outside its
// width each fail the whole read. The error texts follow fixed templates
// ("missing field `x`", "invalid type: ..., expected ...", ...) because
// callers show and compare them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/base/error.hpp"

namespace plumacast::base::json {

using Value = nlohmann::ordered_json;

// What a repeated key in one object means while parsing text.
enum class Repeats {
  keep,       // keep every member, so record readers can refuse repeated fields
  last_wins,  // an ordinary parsed value: the last member of a key counts
};

// Parses one JSON value from text: white space only around it, nesting at
// most 128 deep. Errors carry the parser's own text.
Result<Value> parse(std::string_view text, Repeats repeats = Repeats::keep);

// JSON text with every u-escape of a lone surrogate (a high one without its
// low half, or a low one alone) turned into the escape of U+FFFD; nullopt
// when there is none, so the common case copies nothing. Browsers'
// JSON.stringify writes such escapes for a string cut inside a pair, which
// the parser refuses.
std::optional<std::string> replace_lone_surrogates(std::string_view text);

// Where a record's input came from: text and values differ only in the error
// for an over-long array form.
enum class Source { text, value };

// ---- writing --------------------------------------------------------------

// The shortest text that reads back to the same double, always with a
// fraction or an exponent; "null" when not finite.
std::string format_f64(double value);

// `text` as a quoted JSON string: the short escapes, \u00XX for other
// control bytes, everything else as it is.
void append_escaped(std::string& out, std::string_view text);

// An object key written in the code: checked when compiled to be plain
// printable ASCII that needs no escaping, so writing it is one copy. Keys
// that come from data go through Writer::text_key.
class Key {
 public:
  template <std::size_t N>
  consteval Key(const char (&text)[N]) : text_(text, N - 1) {
    for (char c : text_) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') throw "a key needs escaping";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(Key name);
  // A key from data: checked and escaped like any text.
  void text_key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void null();
  // A value that is already compact JSON text (written by another writer).
  void raw(std::string_view json_text);
  // Writes a parsed value (object keys in their stored order).
  void value(const Value& value);

  template <class T>
  void member(Key name, const T& v) {
    key(name);
    write(*this, v);
  }

  bool pretty() const { return pretty_; }

  // The first key or string that was not well-formed UTF-8, as an error:
  // such text would be written but could never be read back, so callers that
  // store the text refuse it. The bytes are still written as they are.
  Status status() const;

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  // One entry per open container: how many values it holds so far.
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
  // The last key, for error texts: a constant key's own text, or
  // text_key_copy_.
  std::string_view last_key_;
  std::string text_key_copy_;
  std::optional<Error> error_;
};

// Overloads picked by Writer::member; records add their own `write`
// overloads in their namespace.
void write(Writer& w, std::string_view v);
inline void write(Writer& w, const std::string& v) {
  w.string(v);
}
inline void write(Writer& w, const char* v) {
  w.string(v);
}
inline void write(Writer& w, bool v) {
  w.boolean(v);
}
inline void write(Writer& w, double v) {
  w.f64(v);
}
inline void write(Writer& w, std::uint8_t v) {
  w.u64(v);
}
inline void write(Writer& w, std::uint16_t v) {
  w.u64(v);
}
inline void write(Writer& w, std::uint32_t v) {
  w.u64(v);
}
inline void write(Writer& w, std::uint64_t v) {
  w.u64(v);
}
inline void write(Writer& w, std::int32_t v) {
  w.i64(v);
}
inline void write(Writer& w, std::int64_t v) {
  w.i64(v);
}
inline void write(Writer& w, const Value& v) {
  w.value(v);
}

template <class T>
void write(Writer& w, const std::optional<T>& v) {
  if (v) {
    write(w, *v);
  } else {
    w.null();
  }
}

template <class T>
void write(Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) write(w, item);
  w.end_array();
}

// Compact JSON text of anything that has a `write` overload.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}

// ---- reading --------------------------------------------------------------

// The reader's error texts.
std::string describe(const Value& v);  // "integer `3`", "string \"a\"", "null", "map", ...
Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown field `x`, expected one of `a`, `b`, `c`" (or "expected `a` or `b`").
Error unknown_field(std::string_view key, const std::vector<std::string_view>& expected);

// Readers of plain values. Records add `read_into` overloads for their own
// types in their namespace; Field helpers below find them.
Status read_into(bool& out, const Value& v);
Status read_into(std::string& out, const Value& v);
Status read_into(std::uint8_t& out, const Value& v);
Status read_into(std::uint16_t& out, const Value& v);
Status read_into(std::uint32_t& out, const Value& v);
Status read_into(std::uint64_t& out, const Value& v);
Status read_into(std::int32_t& out, const Value& v);
Status read_into(std::int64_t& out, const Value& v);
Status read_into(double& out, const Value& v);
Status read_into(Value& out, const Value& v);

template <class T>
Status read_into(std::optional<T>& out, const Value& v) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = read_into(inner, v); !st) return st;
  out = std::move(inner);
  return {};
}

template <class T>
Status read_into(std::vector<T>& out, const Value& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    if (auto st = read_into(item, element); !st) return st;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// One field of a record shape.
template <class T>
struct Field {
  std::string_view key;
  std::function<Status(T&, const Value&)> read;
  // Fills the field when its key or array element is absent; empty when the
  // field is required.
  std::function<void(T&)> absent;
};

// What an object key that names no field of a record means.
enum class Unknown {
  skip,    // skipped with its value
  reject,  // fails the read, naming the key and listing the record's keys
};

template <class T>
struct Shape {
  std::string_view name;  // "Settings" gives the expectation text "struct Settings"
  std::vector<Field<T>> fields;
  Unknown unknown = Unknown::skip;
};

// A required field read with the read_into overload of its member type.
template <class T, class M>
Field<T> required(std::string_view key, M T::*member) {
  return {key, [member](T& r, const Value& v) { return read_into(r.*member, v); }, {}};
}

// A field whose absent key takes the value `make()` returns.
template <class T, class M, class Make>
Field<T> defaulted(std::string_view key, M T::*member, Make make) {
  return {key, [member](T& r, const Value& v) { return read_into(r.*member, v); },
          [member, make](T& r) { r.*member = make(); }};
}

// An optional field: absent and null both give nothing.
template <class T, class M>
Field<T> optional(std::string_view key, std::optional<M> T::*member) {
  return {key, [member](T& r, const Value& v) { return read_into(r.*member, v); },
          [member](T& r) { (r.*member).reset(); }};
}

namespace detail {
Status read_record_object(const Value& v, std::size_t field_count,
                          const std::function<std::optional<std::size_t>(std::string_view)>& index,
                          const std::function<Status(std::size_t, const Value&)>& read_field,
                          const std::function<Status(std::size_t)>& absent_field,
                          const std::function<Status(std::string_view)>& unknown_key = {});
std::string expected_struct(std::string_view name);
std::string expected_struct_elements(std::string_view name, std::size_t count);
}  // namespace detail

// Reads a record of `shape` from an object or an array value.
template <class T>
Result<T> read_record(const Value& v, const Shape<T>& shape, Source source = Source::value) {
  T record{};
  const auto& fields = shape.fields;
  if (v.is_array()) {
    std::size_t i = 0;
    for (; i < fields.size(); ++i) {
      if (i < v.size()) {
        if (auto st = fields[i].read(record, v[i]); !st) return std::unexpected(st.error());
      } else if (fields[i].absent) {
        fields[i].absent(record);
      } else {
        return std::unexpected(
            invalid_length(i, detail::expected_struct_elements(shape.name, fields.size())));
      }
    }
    if (v.size() > fields.size()) {
      if (source == Source::text) return fail("trailing characters");
      return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    }
    return record;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, detail::expected_struct(shape.name)));
  auto st = detail::read_record_object(
      v, fields.size(),
      [&](std::string_view key) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < fields.size(); ++i)
          if (fields[i].key == key) return i;
        return std::nullopt;
      },
      [&](std::size_t i, const Value& fv) { return fields[i].read(record, fv); },
      [&](std::size_t i) -> Status {
        if (!fields[i].absent) return fail(missing_field(fields[i].key));
        fields[i].absent(record);
        return {};
      },
      [&](std::string_view key) -> Status {
        if (shape.unknown == Unknown::skip) return {};
        std::vector<std::string_view> keys;
        keys.reserve(fields.size());
        for (const auto& f : fields) keys.push_back(f.key);
        return fail(unknown_field(key, keys));
      });
  if (!st) return std::unexpected(st.error());
  return record;
}

// Reads a record from JSON text (repeated keys refused per field).
template <class T>
Result<T> read_record_text(std::string_view text, const Shape<T>& shape) {
  auto parsed = parse(text, Repeats::keep);
  if (!parsed) return std::unexpected(parsed.error());
  return read_record(*parsed, shape, Source::text);
}

}  // namespace plumacast::base::json
