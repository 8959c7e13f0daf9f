#pragma once
// Reading an HLS master playlist into stream variants, for the platforms
// whose play call answers with one (Twitch's usher, YouTube's manifest).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "linkscout/streams/stream.hpp"

namespace linkscout::streams::hls {

// The value of ATTR="…" or ATTR=… in a playlist tag line.
std::string attribute(std::string_view line, std::string_view name);

// The variant's name from its #EXT-X-STREAM-INF line and the NAME of the
// #EXT-X-MEDIA of its VIDEO group ("" when there is none); an empty name
// leaves the variant out.
using Namer = std::function<std::string(std::string_view stream_inf, const std::string& media)>;

// The variants of a master playlist, highest bandwidth first (equal ones in
// playlist order), each with its one HLS line.
std::vector<Variant> playlist_variants(std::string_view playlist, const Namer& name);

// "<height>p", with the frame rate rounded up after it when above 30
// ("1080p60"); "" without a resolution.
std::string pixels_name(std::string_view stream_inf);

}  // namespace linkscout::streams::hls
