#pragma once
// The stream-resolver helper program linkscout: one run per check, and the
// reading of the one JSON document it prints into a `ResolveResult`.
//
// Documents are walked with their object members in ascending byte order of
// the keys (nlohmann::json keeps them sorted), whatever order the helper
// printed them in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"
#include "plumacast/model/room.hpp"
#include "plumacast/model/settings.hpp"

namespace plumacast::resolve {

using HelperJson = nlohmann::json;

inline constexpr std::string_view kHelperProgram = "linkscout";
inline constexpr std::chrono::seconds kHelperTimeout{45};

// Runs linkscout with the platform word, the room's source, the settings'
// quality and "1", the settings' proxy in its environment, for at most 45 s,
// and maps its document. A stop request kills and reaps the helper at once.
base::Result<model::ResolveResult> run_stream_resolver(const model::Room& room,
                                                       const model::Settings& settings,
                                                       std::string_view platform_word,
                                                       std::stop_token stop = {});

// The second reading of a helper document about a Douyin profile room: the
// profile decision (which lives above stream resolution) over the same
// document, for the room's profile id and name. Its live flag, or nothing
// when the decision failed.
using DouyinCrossCheck = std::function<std::optional<bool>(
    const HelperJson& document, std::string_view anchor, std::string_view room_name)>;
// Installed once at start-up; without one no helper answer is confirmed.
void install_douyin_cross_check(DouyinCrossCheck check);

// The document of one output stream: the whole text as one JSON object;
// else the last run from a line "{" to the next line "}" (both unindented)
// that is one object, as a pretty-printed document between log lines; else
// the last line that is an object on its own. Scalars and arrays are never
// documents.
std::optional<HelperJson> parse_helper_output(std::string_view text);

// The text's words joined by single spaces, at most 240 characters.
std::string output_excerpt(std::string_view text);

// The result a document describes, or the failure it reports. `exited_ok`:
// the helper ended with exit code 0.
base::Result<model::ResolveResult> resolve_result_from_helper_json(const HelperJson& document,
                                                                   bool exited_ok,
                                                                   std::string_view platform_word,
                                                                   std::string_view fallback_name);

// The mapped answer without the stream addresses whose host is a name that
// resolves to this machine or a private network (the written-out ones are
// gone already); with none left the room is taken as not live, as when
// every address named such a host as written.
void drop_streams_on_local_names(model::ResolveResult& result);

// FLV and H.264 first, HEVC last, https a little ahead: -30 to 75.
std::int32_t stream_url_score(std::string_view address);
// Appends every stream address found in `value` (depth first, members in
// key order): rtmp(s) links, and http(s) links that name .flv, .m3u8, .mp4
// or .ts. An address on this machine or a private network is left out and
// counted in `refused` when given.
void collect_stream_urls(const HelperJson& value, std::vector<std::string>& out,
                         std::size_t* refused = nullptr);
// The first http(s) address under a member named like one of `keys`
// (ASCII case ignored), an object's own members before its nested ones.
std::optional<std::string> find_url_in_json(const HelperJson& value,
                                            const std::vector<std::string_view>& keys);
// "{platform}:{id}" for an id of 1 to 128 letters, digits, "_", "-" or ":"
// (a text, or a positive integer; ":" only between non-empty parts), the
// id's own "{platform}:" in front read once; empty otherwise, and for "0".
std::string live_session_key(std::string_view platform_word, const HelperJson* value);

enum class Tristate : std::uint8_t { no, yes, unknown };
Tristate json_tristate_bool(const HelperJson* value);
// Whether the value holds anything: non-zero numbers, texts that are not
// blank, containers with such an element.
bool json_has_content(const HelperJson* value);

}  // namespace plumacast::resolve
