#pragma once
// The ffmpeg every part of the program starts: the one the settings name, or
// the one shipped beside the application.

#include <filesystem>

#include "plumacast/base/error.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::core {

// A set path has no fall-back: when it names no file, the user must see that
// rather than get another ffmpeg silently.
base::Result<std::filesystem::path> ffmpeg_path(const model::Settings& settings);

}  // namespace plumacast::core
