#pragma once
// The page's commands on a recording's product events: read them, and
// export them again.

#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"

namespace plumacast::product::exports {

// The recording's events as a JSON list.
base::Result<std::string> get_product_events_command(core::CoreState& core,
                                                     std::string_view recording_id);

// Exports with the current settings and answers the result as JSON. A
// failure other than the no-data case is recorded in the session
// ("export_failed") before its text is returned.
base::Result<std::string> reexport_product_events_command(core::CoreState& core,
                                                          std::string_view recording_id);

}  // namespace plumacast::product::exports
