/*
 * Turns a JSON value into text by walking it recursively and appending to one string. The same
 * walk serves both layouts: an indent above zero puts each member on its own line, and zero keeps
 * everything on one line. Floats are laid out by hand from their shortest digits, because the
 * standard conversions choose between positional and exponent form by other rules. Printing is a
 * separate last step that leaves the stream usable even after a failed write.
 */
#include "linkscout/printer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "plumacast/base/json.hpp"
#include "plumacast/base/text.hpp"

namespace linkscout {

namespace {

void write_string(std::string& out, std::string_view raw) {
  // The bytes are repaired before escaping, so keys and string values get the same treatment.
  plumacast::base::json::append_escaped(out, plumacast::base::text::lossy_utf8(raw));
}

// The shortest digits that read back to `v`, laid out as Python's repr of a
// float: positional for exponents -4 to 15 (with ".0" when integral),
// otherwise d.ddde+XX.
void write_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly. A double needs
  // at most 24 characters in this form, so the buffer cannot run out.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits, with the exponent counting from the first one: 1234.5
  // is 1.2345e+03, so digits is "12345" and exponent is 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus has to be stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // 0.00012 is 1.2e-04: three zeros follow "0." and then the digits "12".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      // All digits lie before the point: 1500 has digits "15" and exponent 3, so 3 + 1 - 2 = 2
      // zeros are added, giving "1500.0".
      out += digits;
      out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: "12345" with exponent 3 splits after four, giving
      // "1234.5".
      out += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp[16];
  // The exponent has at least two digits and grows when needed: 1.5e-07, 1e+16, 1e+100.
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp;
}

void write_value(std::string& out, const plumacast::base::json::Value& v, int indent, int level) {
  const auto newline = [&](int at) {
    out += '\n';
    out.append(static_cast<std::size_t>(at * indent), ' ');
  };
  switch (v.type()) {
    case plumacast::base::json::Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        // With an indent the line break separates the members, so a space after the comma would be
        // left trailing.
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(level + 1);
        write_string(out, key);
        out += ": ";
        write_value(out, member, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out += '}';
      return;
    }
    case plumacast::base::json::Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(level + 1);
        write_value(out, element, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out += ']';
      return;
    }
    case plumacast::base::json::Value::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case plumacast::base::json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case plumacast::base::json::Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case plumacast::base::json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case plumacast::base::json::Value::value_t::number_float:
      write_float(out, v.get<double>());
      return;
    default:
      out += "null";
  }
}

}  // namespace

std::string pretty_text(const plumacast::base::json::Value& doc) {
  std::string out;
  write_value(out, doc, 4, 0);
  return out;
}

std::string line_text(const plumacast::base::json::Value& doc) {
  std::string out;
  write_value(out, doc, 0, 0);
  return out;
}

void print(std::ostream& out, const std::string& text) {
  out << text << '\n';
  out.flush();
  // Clears the error bits, so a failed write does not make later writes to this stream do nothing.
  out.clear();
}

}  // namespace linkscout
