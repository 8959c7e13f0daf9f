#pragma once
// The two files of a product-event export: the CSV file and the workbook
// with its event sheet and its sheet of capture notes.

#include <filesystem>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/product/exports/export_rows.hpp"
#include "plumacast/product/exports/export_stream.hpp"

namespace plumacast::product::exports {

// Each returns the path it wrote, a free name in `folder` built from `base`,
// or the failure of the stream's reader.
base::Result<std::filesystem::path> write_csv(const std::filesystem::path& folder,
                                              std::string_view base, const RowStream& rows,
                                              const ExportTexts& texts);

base::Result<std::filesystem::path> write_xlsx(const std::filesystem::path& folder,
                                               std::string_view base, const RowStream& rows,
                                               const ExportTexts& texts);

}  // namespace plumacast::product::exports
