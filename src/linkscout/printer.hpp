#pragma once
// The output document's text, as plumacast's reader and Python's json
// module write it: the document indented by four spaces, the status lines on
// one line with ", " and ": ". Non-ASCII text stays as it is; control
// characters other than \b \f \n \r \t become \u00XX; text that is not UTF-8
// gets U+FFFD, so the output is always valid UTF-8.

#include <ostream>
#include <string>

#include "plumacast/base/json.hpp"

namespace linkscout {

std::string pretty_text(const plumacast::base::json::Value& doc);
std::string line_text(const plumacast::base::json::Value& doc);

// The text and a line break, flushed; a closed or full output is ignored.
void print(std::ostream& out, const std::string& text);

}  // namespace linkscout
