#pragma once
// The built-in recording templates and the options that apply to one room:
// the global Settings overridden by the room's own policy.

#include <cstdint>
#include <string>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::model {

struct RoomTemplate {
  std::string id;  // what a room stores in template_id
  std::string name;
  std::string description;
  std::string quality;
  std::string record_format;
  bool segment_enabled = false;
  std::uint64_t segment_seconds = 0;
  // Recording length the disk-space prediction assumes.
  double expected_hours = 0.0;

  friend bool operator==(const RoomTemplate&, const RoomTemplate&) = default;
};

void write(base::json::Writer& w, const RoomTemplate& t);

// "short", "long", "low-space", in that order; built afresh on each call.
std::vector<RoomTemplate> room_templates();

// The Settings that apply to `room`: its non-empty options and active mode
// words over a copy of `global`, the expected hours of its template, then
// normalised. Pure.
Settings effective_settings(const Settings& global, const Room& room);

}  // namespace plumacast::model
