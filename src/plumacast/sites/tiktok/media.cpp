/*
 * Builds the ffmpeg arguments of a TikTok recording by running the general recorder builder and
 * then editing its list in place. The proxy line is looked up first and handed to the builder in a
 * copy of the settings, so the caller's settings stay unchanged. Except for mp3, the list then
 * gets wider read and probe limits and a strict video mapping.
 */
#include "plumacast/sites/tiktok/media.hpp"

#include <algorithm>

#include "plumacast/base/text.hpp"
#include "plumacast/recorder/ffmpeg_command.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/sites/tiktok/sources.hpp"

namespace plumacast::sites::tiktok {

namespace {
bool is_mp3(std::string_view format) {
  return resolve::text::ascii_lower(format) == "mp3";
}

// The argument after the first `option`, if there is one.
std::string* value_after(std::vector<std::string>& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return nullptr;
  return &*(it + 1);
}
}  // namespace

std::string recording_proxy(std::string_view stream_url, const model::Settings& settings,
                            os::Clock& clock) {
  return cached_proxy_route(stream_url, settings.proxy, clock.now());
}

std::vector<std::string> ffmpeg_args(std::string_view stream_url,
                                     const std::filesystem::path& output,
                                     const model::Settings& settings, os::Clock& clock) {
  model::Settings copy = settings;
  copy.proxy = recording_proxy(stream_url, settings, clock);
  std::vector<std::string> args = recorder::ffmpeg_args(stream_url, output, copy, site_root());
  if (!is_mp3(settings.record_format) && !args.empty()) {
    // TikTok's MP4 sources may pause twice as long before a part ends.
    if (std::string* t = value_after(args, "-rw_timeout"))
      *t = recorder::read_timeout_argument(2 * recorder::kSilentSourceLimit);
    // Both probe options apply to the input that follows, so they must stand before -i. Inserting
    // can move the strings, so pointers from value_after must not be used past this step.
    auto input = std::find(args.begin(), args.end(), "-i");
    if (input != args.end()) {
      args.insert(input, {"-probesize", "10000000", "-analyzeduration", "10000000"});
    }
    // A capital V skips attached pictures, and without the question mark ffmpeg fails on a source
    // lacking video instead of recording sound alone.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "0:v?" && args[i - 1] == "-map") args[i] = "0:V:0";
    }
  }
  if (std::string* ua = value_after(args, "-user_agent")) *ua = std::string(kUserAgent);
  return args;
}

}  // namespace plumacast::sites::tiktok
