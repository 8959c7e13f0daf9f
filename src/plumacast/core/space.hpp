#pragma once
// The estimate of the disk space a recording will need, shown before a
// recording starts and used by the start rule.

#include <cstdint>
#include <functional>
#include <string>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::core {

using model::SpacePrediction;

// Free bytes of the volume holding a folder, as available to this user.
using FreeBytes = std::function<Result<std::uint64_t>(const std::string& folder)>;

// A byte count from a double: negative or NaN gives 0, too large the u64
// maximum.
std::uint64_t saturate_u64(double value);

std::string format_size(std::uint64_t bytes);

SpacePrediction space_prediction_text(const model::Settings& effective, bool will_switch,
                                      const FreeBytes& free_bytes);

}  // namespace plumacast::core
