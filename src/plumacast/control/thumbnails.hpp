#pragma once
// The picture of a room card: the avatar or cover whose address is known,
// a picture named by the room's page, a fresh resolution's pictures, and
// last a single frame of the live stream. Every picture is downloaded and
// checked here and handed to the page as a data URL, so the page never
// loads a remote address itself.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/net.hpp"

namespace plumacast::control {

inline constexpr std::size_t kPictureLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kPageLimit = 6 * 1024 * 1024;
inline constexpr std::size_t kSmallestPicture = 64;
inline constexpr std::size_t kSmallestFrame = 256;
inline constexpr std::string_view kThumbnailTimeoutText = "获取直播缩略图超时";

// A data URL, nothing when no picture could be made, or an error.
using Thumbnail = base::Result<std::optional<std::string>>;

Thumbnail live_thumbnail(const std::shared_ptr<core::CoreState>& core, const std::string& room_id);

// The client of every picture and page download: 12 s, the browser user
// agent, the user's proxy, redirects over http(s) only.
base::Result<resolve::net::HttpClient> thumbnail_http_client(const model::Settings& settings);

// One picture, checked by its bytes; nothing when it cannot be had.
std::optional<std::string> fetch_cover_image(const resolve::net::HttpClient& client,
                                             std::string_view url);

// One JPEG frame, 480 pixels wide, of the stream. `platform` says whose
// address it is, as for a recording: anything but a pasted ("direct")
// address is reached through the connection guard.
Thumbnail grab_stream_frame(core::CoreState& core, const model::Settings& settings,
                            std::string_view url, std::string_view platform = "direct");

// The picture type by its first bytes.
std::optional<std::string> image_mime_type(std::string_view bytes);

// The picture address a room page names (its og:image or twitter:image, or
// an avatar or cover field of its embedded data), cleaned of escapes.
std::optional<std::string> page_picture_address(std::string_view page);

std::string data_url(std::string_view mime, std::string_view bytes);

}  // namespace plumacast::control
