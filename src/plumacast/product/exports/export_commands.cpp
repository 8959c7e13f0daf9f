/*
 * Answers two requests on one recording's product events as JSON text: listing the stored events
 * and exporting them again. The second reads the settings, runs the export and, on most failures,
 * notes the error in the product session, taking the store's lock separately for the first and
 * last of these steps.
 */
#include "plumacast/product/exports/export_commands.hpp"

#include <exception>

#include "plumacast/base/json.hpp"
#include "plumacast/product/exports/product_export.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/product_delivery.hpp"

namespace plumacast::product::exports {

base::Result<std::string> get_product_events_command(core::CoreState& core,
                                                     std::string_view recording_id) {
  auto store = core.store.lock();
  auto events = store::list_product_events(*store, recording_id);
  if (!events) return std::unexpected(events.error());
  return base::json::to_string(*events);
}

base::Result<std::string> reexport_product_events_command(core::CoreState& core,
                                                          std::string_view recording_id) {
  // Starts as a failure only so that it can be declared outside the lock's block; the load always
  // overwrites it. The lock ends before the export, which is handed the store itself and not a
  // held lock.
  base::Result<model::Settings> settings = base::fail("");
  {
    auto store = core.store.lock();
    settings = store::load_settings(*store);
  }
  if (!settings) return std::unexpected(settings.error());
  base::Result<model::ProductExportResult> exported = base::fail("");
  try {
    exported = export_recording(core.store, recording_id, settings->product_export_excel,
                                settings->product_export_csv);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  if (exported) return model::product_export_result_to_json(std::move(*exported));
  const std::string& error = exported.error().message;
  // Having nothing to export leaves the session as it was.
  if (is_no_data_error(error)) return std::unexpected(exported.error());
  {
    auto store = core.store.lock();
    auto session = store::find_product_session(*store, recording_id);
    // The outer test is for a failed lookup, the inner one for a recording without a session. Both
    // just skip the note, and the caller still gets the export's own error. The old file paths are
    // passed back in, so the record of an earlier export is kept.
    if (session && *session)
      (void)store::set_product_session_export(
          *store, (*session)->id, "export_failed", "商品记录已保存，但导出失败：" + error,
          (*session)->export_excel_path, (*session)->export_csv_path);
  }
  return std::unexpected(exported.error());
}

}  // namespace plumacast::product::exports
