/*
 * Writes a log row as a JSON object whose keys carry the names of the record's fields, in the
 * order of their declaration.
 */
#include "plumacast/model/event_log.hpp"

namespace plumacast::model {

void write(base::json::Writer& w, const EventLog& e) {
  w.begin_object();
  w.member("id", e.id);
  w.member("timestamp", e.timestamp);
  w.member("level", e.level);
  w.member("event", e.event);
  w.member("room_id", e.room_id);
  w.member("room_name", e.room_name);
  w.member("message", e.message);
  w.member("details", e.details);
  w.end_object();
}

}  // namespace plumacast::model
