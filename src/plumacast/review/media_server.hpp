#pragma once
// Serving the bound recording to the player's media element: HEAD gives the
// size, GET the range asked for with status 206, read and checked in pieces
// of at most 1 MiB, anything else a bare status. Only the program's own
// pages, the bound job, session and token, and the listener's own Host are
// served; at most four answers at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/os/semaphore.hpp"
#include "plumacast/review/media_http.hpp"

namespace plumacast::review {

inline constexpr std::string_view kMediaPathPrefix = "/review-media/";
inline constexpr std::uint64_t kMaxRangeLength = 1'048'576;
// The origin of the shell's pages; media elements send no origin at all.
inline constexpr std::string_view kPageOrigin = "plumacast://app";
inline constexpr std::string_view kDevelopmentOrigin = "http://127.0.0.1:1420";

// The page origin, and the front-end server's only when `development`.
bool accepted_origin(std::string_view origin, bool development);

// The (start, end) asked for, both inclusive, within the file; none for a
// refusal (416).
std::optional<std::pair<std::uint64_t, std::uint64_t>> requested_range(
    const std::optional<std::string_view>& range, std::uint64_t size);
// The same, cut to the 1 MiB that one piece serves.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(
    const std::optional<std::string_view>& range, std::uint64_t size);

// The status with "Cache-Control: no-store" and no body.
MediaResponse status_response(int status);

// By the lower-cased extension; "application/octet-stream" otherwise.
std::string media_content_type(const std::filesystem::path& path);

// One piece: the start of the range asked for, at most 1 MiB of it.
MediaResponse serve_media(core::CoreState& core, const MediaRequest& request);

// Serves on the calling (blocking-pool) thread, answers a GET for its whole
// range piece by piece, then returns the permit.
void media_task(std::shared_ptr<core::CoreState> core, MediaRequest request,
                MediaResponder responder, os::Semaphore::Permit permit);

// Takes a media-read permit without waiting (503 at once when none is free)
// and queues the request on the blocking pool.
void media_scheme_entry(const std::shared_ptr<core::CoreState>& core, MediaRequest request,
                        MediaResponder responder);

// The listener's port, starting it once; "播放服务无法启动".
base::Result<std::uint16_t> ensure_media_listener(const std::shared_ptr<core::CoreState>& core);

}  // namespace plumacast::review
