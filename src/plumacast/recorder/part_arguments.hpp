#pragma once
// The ffmpeg arguments of one recording part, for the first part and every
// later one alike. Platforms with options of their own (their modules live
// above the recorder) install a builder at start-up; every other platform
// gets the general builder.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::recorder {

struct PartArguments {
  std::vector<std::string> args;
  // The proxy setting text ffmpeg gets in its environment.
  std::string proxy;
};

using PlatformArguments = std::function<base::Result<PartArguments>(
    std::string_view stream_url, const std::filesystem::path& output,
    const model::Settings& settings)>;

// An empty builder takes the platform's out again.
void install_platform_arguments(std::string_view platform, PlatformArguments build);

// The platform's builder, else the general one with `referer` and the
// settings' proxy. A builder's error stops the start of the part.
base::Result<PartArguments> part_arguments(std::string_view platform, std::string_view stream_url,
                                           const std::filesystem::path& output,
                                           const model::Settings& settings,
                                           std::string_view referer);

}  // namespace plumacast::recorder
