#pragma once
// Exporting a recording's confirmed product events beside its files as a
// workbook and/or a CSV file, and the status its product session ends with.

#include <cstdint>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/store/products.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::product::exports {

inline constexpr std::string_view kNoDataMessage =
    "本场未确认到商品讲解数据，未生成空文档；请检查商品监听状态，不是切换 Excel/CSV 就能补回数据";

// Writes the requested files (never over an existing one) and stores the
// session's status, summary and export paths. Blocks; takes the store lock
// for its reads and again for the update, never while writing. Two exports
// of one recording run one after the other.
base::Result<model::ProductExportResult> export_recording(store::SharedStore& store,
                                                          std::string_view recording_id, bool excel,
                                                          bool csv);

struct SessionEnd {
  std::string status;
  std::string summary;
};
// The status word and summary a session with `events` events ends with.
SessionEnd session_end_status(const store::ProductSession& session, std::uint64_t events);

// Whether an export failed because no product presentation was confirmed.
bool is_no_data_error(std::string_view error);

}  // namespace plumacast::product::exports
