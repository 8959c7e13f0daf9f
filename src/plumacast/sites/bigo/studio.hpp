#pragma once
// BIGO rooms are read from the answer the room's own page gets from the
// studio-info endpoint: this turns that answer into a verdict, and holds
// the address rules of the BIGO windows and the BIGO recording options.
// A room is declared offline only on an explicit alive value of a reply
// that names this very room.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/settings.hpp"
#include "plumacast/resolve/page_cache.hpp"
#include "plumacast/resolve/site_links.hpp"

namespace plumacast::sites::bigo {

using BigoProbeOutcome = resolve::BigoOutcome;

inline constexpr std::string_view kInvalidLinkText =
    "BIGO链接无效：请粘贴主播网页地址或包含 h 参数的完整分享链接";
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

std::string_view outcome_message(BigoProbeOutcome outcome);

// "https://www.<site>/".
std::string site_root();

std::variant<model::ResolveResult, BigoProbeOutcome> parse_studio_info(
    std::string_view body, std::string_view expected_room_id);

// The trimmed address of an .m3u8 or .flv stream on a public named host;
// nothing for anything else.
std::optional<std::string> accept_stream_url(const nlohmann::json& value);

// The short room-list word for a failed BIGO check.
std::string_view room_state_message(std::string_view failure_message);

// The complete ffmpeg arguments of one BIGO recording part, on the BIGO
// proxy route; fails only through that route. The proxy itself reaches
// ffmpeg through `recording_settings(...).proxy` in its environment.
base::Result<std::vector<std::string>> ffmpeg_args(std::string_view stream_url,
                                                   const std::filesystem::path& output,
                                                   const model::Settings& settings);
// The settings a BIGO recording runs with: the proxy field holds the route.
base::Result<model::Settings> recording_settings(const model::Settings& settings);

}  // namespace plumacast::sites::bigo

namespace plumacast::sites::bigo {

// The 64-byte address of the studio-info request.
std::string studio_info_address();

// The navigation filter of every BIGO window: about:blank and https pages of
// the site's bare, m. and www. hosts only.
bool is_allowed_navigation(std::string_view address);

bool is_studio_info_request(std::string_view address, std::string_view method,
                            std::string_view body, std::string_view room_id);

}  // namespace plumacast::sites::bigo
