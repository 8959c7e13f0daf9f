#pragma once
// Exporting a recording's product-introduction events next to its files.
// This version has no product tracking: no recording gets a product
// session, so the export is never reached with events, and it answers that
// it is not available rather than writing anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/store/products.hpp"

namespace plumacast::product_export {

struct ExportResult {
  std::uint64_t exported = 0;
  std::optional<std::string> excel_path;
  std::optional<std::string> csv_path;
};

Result<ExportResult> export_recording(std::string_view recording_id, bool excel, bool csv);

struct SessionEnd {
  std::string status;
  std::string summary;
};
// The end status word and summary of a product session with `events`
// events; without tracking the session keeps what it holds.
SessionEnd session_end_status(const store::ProductSession& session, std::uint64_t events);

// Whether an export error means that no product introduction was confirmed.
bool is_no_data_error(std::string_view error);

}  // namespace plumacast::product_export
