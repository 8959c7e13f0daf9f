#include "plumacast/model/review_options.hpp"

namespace plumacast::model {

namespace {

const json::Shape<Options>& review_options_shape() {
  static const json::Shape<Options> shape{
      "Options",
      {json::defaulted("performance", &Options::performance, [] { return std::string("auto"); }),
       json::defaulted("prefer_gpu", &Options::prefer_gpu, [] { return true; })}};
  return shape;
}

}  // namespace

void write(json::Writer& w, const Options& o) {
  w.begin_object();
  w.member("performance", o.performance);
  w.member("prefer_gpu", o.prefer_gpu);
  w.end_object();
}

Status read_into(Options& out, const json::Value& v) {
  auto r = json::read_record(v, review_options_shape());
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

Result<Options> options_from_json(const json::Value& v) {
  return json::read_record(v, review_options_shape());
}

}  // namespace plumacast::model
