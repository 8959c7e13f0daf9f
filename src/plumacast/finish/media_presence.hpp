#pragma once
// Whether a recording's file is known to hold no media at all, judged from
// its container alone: a kill before ffmpeg's first packet leaves no file, an
// empty one, an FLV header with its metadata tag, or an MP4 whose index came
// before any fragment. Only what is certain counts; a file the reader cannot
// judge (another container, a cut box, an unreadable file) may hold media.

#include <filesystem>

namespace plumacast::finish {

bool holds_no_media(const std::filesystem::path& path);

}  // namespace plumacast::finish
