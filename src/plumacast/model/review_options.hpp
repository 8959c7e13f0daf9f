#pragma once
// The transcript compute options, kept in app_state under
// "review_compute_options" and sent by the page as one argument.

#include <string>

#include "plumacast/base/json.hpp"

namespace plumacast::model {

struct Options {
  std::string performance = "auto";  // "recording", "balanced", "auto" or "fast"
  bool prefer_gpu = true;

  friend bool operator==(const Options&, const Options&) = default;
};

void write(base::json::Writer& w, const Options& o);
base::Status read_into(Options& out, const base::json::Value& v);
base::Result<Options> options_from_json(const base::json::Value& v);

}  // namespace plumacast::model
