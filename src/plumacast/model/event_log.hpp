#pragma once
// One row of the table event_logs, as the page's log view reads it.

#include <cstdint>
#include <string>

#include "plumacast/base/json.hpp"

namespace plumacast::model {

struct EventLog {
  std::int64_t id = 0;  // the row id
  std::string timestamp;
  std::string level;
  std::string event;
  std::string room_id;
  std::string room_name;
  std::string message;
  std::string details;

  friend bool operator==(const EventLog&, const EventLog&) = default;
};

void write(base::json::Writer& w, const EventLog& e);

}  // namespace plumacast::model
