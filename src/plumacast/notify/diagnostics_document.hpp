#pragma once
// The diagnostics document handed to support: settings, rooms and recent
// events without private data. Free texts pass the redaction and lose the
// file names the program made; folders are reduced to a volume label;
// names, sources, addresses, proxies and webhook settings are never
// exported.

#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/model/event_log.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::notify {

// Objects keep their members in ascending byte order of their names.
using Document = nlohmann::json;

Document room_entries(const std::vector<model::Room>& rooms, const model::Settings& settings);
Document event_entries(const std::vector<model::EventLog>& events);
Document build_document(const model::Settings& settings, const std::vector<model::Room>& rooms,
                        const std::vector<model::EventLog>& events, bool monitor_enabled);

}  // namespace plumacast::notify
