#pragma once
// The estimate of the disk space a recording will need, shown before a
// recording starts and used by the start rule.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::core {

using model::SpacePrediction;

// Free bytes of the volume holding a folder, as available to this user.
using FreeBytes = std::function<base::Result<std::uint64_t>(const std::string& folder)>;

// A byte count from a double: negative or NaN gives 0, too large the u64
// maximum.
std::uint64_t saturate_u64(double value);

std::string format_size(std::uint64_t bytes);

SpacePrediction space_prediction_text(const model::Settings& effective, bool will_switch,
                                      const FreeBytes& free_bytes);

// What a recording writing into `folder` must do about free space: go on,
// switch to the fallback folder (the action asks for it and the fallback,
// another folder, is above the line), or stop. An unreadable volume stops.
enum class SpaceAction : std::uint8_t { enough, switch_folder, stop };
struct SpaceVerdict {
  SpaceAction action = SpaceAction::enough;
  std::optional<std::uint64_t> free;  // nothing when it could not be read
  std::string error;                  // why it could not be read
  bool fallback_usable = false;       // switching is wanted and would help
};
using FolderFreeBytes = std::function<base::Result<std::uint64_t>(const std::filesystem::path&)>;
SpaceVerdict space_verdict(const FolderFreeBytes& free_space, const model::Settings& effective,
                           const std::filesystem::path& folder);

}  // namespace plumacast::core
