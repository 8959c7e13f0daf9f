/*
 * Turns Options into JSON and back; the one shape lists both keys and supplies "auto" and true for
 * those that are absent, so {} still reads as a full record.
 */
#include "plumacast/model/review_options.hpp"

namespace plumacast::model {

namespace {

const base::json::Shape<Options>& review_options_shape() {
  static const base::json::Shape<Options> shape{
      "Options",
      {base::json::defaulted("performance", &Options::performance,
                             [] { return std::string("auto"); }),
       base::json::defaulted("prefer_gpu", &Options::prefer_gpu, [] { return true; })}};
  return shape;
}

}  // namespace

void write(base::json::Writer& w, const Options& o) {
  w.begin_object();
  w.member("performance", o.performance);
  w.member("prefer_gpu", o.prefer_gpu);
  w.end_object();
}

base::Status read_into(Options& out, const base::json::Value& v) {
  auto r = base::json::read_record(v, review_options_shape());
  if (!r) return std::unexpected(r.error());
  // Assigned only once the whole record has read, so a failed read leaves out as it was.
  out = std::move(*r);
  return {};
}

base::Result<Options> options_from_json(const base::json::Value& v) {
  return base::json::read_record(v, review_options_shape());
}

}  // namespace plumacast::model
