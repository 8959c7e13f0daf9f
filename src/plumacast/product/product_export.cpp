#include "plumacast/product/product_export.hpp"

#include "plumacast/base/not_available.hpp"

namespace plumacast::product_export {

Result<ExportResult> export_recording(std::string_view /*recording_id*/, bool /*excel*/,
                                      bool /*csv*/) {
  return fail(std::string(kNotAvailableText));
}

SessionEnd session_end_status(const store::ProductSession& session, std::uint64_t /*events*/) {
  return {session.status, session.error_summary};
}

bool is_no_data_error(std::string_view /*error*/) {
  return false;
}

}  // namespace plumacast::product_export
