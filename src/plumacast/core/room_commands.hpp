#pragma once
// What the room cards change on one room: automatic recording, the recording
// mode, quality and format, name, group and tags, a built-in template, and
// the disk-space estimate of a recording of the room.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/space.hpp"

namespace plumacast::core {

// Switching automatic recording either way starts the room afresh: no
// duration-limit flag, no stop hold, no schedule entry. A room that does not
// exist changes nothing and is no error.
base::Status set_room_auto(CoreState& core, const std::string& room_id, bool enabled);

// "manual", "all" or "timed" (exact words).
base::Status set_room_mode(CoreState& core, const std::string& room_id, std::string_view mode);

base::Status set_room_options(CoreState& core, const std::string& room_id, std::string_view quality,
                              std::string_view record_format);

base::Status set_room_metadata(CoreState& core, const std::string& room_id, std::string_view name,
                               std::string_view group_name, const std::vector<std::string>& tags);

base::Status apply_room_template(CoreState& core, const std::string& room_id,
                                 std::string_view template_id);

// The room dialog's unsaved choices that change an estimate; each one given
// stands in for the stored value.
struct SpaceDraft {
  std::optional<std::string> quality;
  std::optional<std::string> record_format;
  std::optional<std::string> record_dir;
  std::optional<std::string> segment_mode;
  std::optional<std::uint64_t> segment_seconds;
  std::optional<std::string> max_duration_mode;
  std::optional<std::uint64_t> max_recording_seconds;
  std::optional<std::string> template_id;
};

// Estimates from the stored room with `draft` laid over it; saves nothing.
base::Result<SpacePrediction> predict_room_space(CoreState& core, const std::string& room_id,
                                                 const FreeBytes& free_bytes,
                                                 const SpaceDraft& draft = {});

// The pieces of the rules above that do not touch the database.

// Drops control characters (C0, DEL and C1) and bidi controls, trims white
// space at both ends and keeps the first `max_chars` characters (code
// points, not bytes).
std::string clean_room_text(std::string_view text, std::size_t max_chars);
// "UHD", "HD", "SD" in any ASCII case; everything else "OD".
std::string normalize_room_quality(std::string_view quality);
// Each tag cleaned to 18 characters, empty ones dropped, at most 12 kept,
// then sorted without repeats.
std::vector<std::string> clean_room_tags(const std::vector<std::string>& tags);
// The mode a room's two columns stand for.
std::string room_recording_mode(const model::Room& room);

}  // namespace plumacast::core
