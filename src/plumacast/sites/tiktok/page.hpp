#pragma once
// What one TikTok check learns about a streamer from the room page and the
// live APIs, and the rules every TikTok reply passes: the walkers trust a
// record only when it names the target streamer, a room shown live by one
// record and offline by another is a conflict, and every stream address
// passes the media-address check before it is kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plumacast/resolve/site_links.hpp"

namespace plumacast::sites::tiktok {

enum class TikTokFailureCategory : std::uint8_t {
  network = 0,
  timeout = 1,
  rate_limited = 2,
  access_denied = 3,
  login_required = 4,
  api_refused = 5,
  invalid_response = 6,
  cannot_check = 7,
};

struct TikTokFailure {
  std::string message;
  TikTokFailureCategory category = TikTokFailureCategory::network;

  friend bool operator==(const TikTokFailure&, const TikTokFailure&) = default;
};

struct StreamCandidate {
  std::string url;
  std::uint64_t bitrate = 0;
  bool is_hls = false;
  bool is_h264 = true;
  int rank = 0;

  friend bool operator==(const StreamCandidate&, const StreamCandidate&) = default;
};

struct TikTokPageState {
  std::string room_id;
  std::string user_id;
  std::string nickname;
  std::string avatar_url;
  std::vector<StreamCandidate> candidates;
  bool live_seen = false;
  bool offline_seen = false;
  std::size_t visits = 0;

  bool conflict() const { return live_seen && offline_seen; }
};

inline constexpr std::size_t kMaxPageBytes = 3 * 1024 * 1024;
inline constexpr std::size_t kMaxCandidates = 64;

// ---- addresses --------------------------------------------------------------

// The canonical live address of a room link; nothing for a link that is not
// a TikTok room (a share link, another site).
std::optional<std::string> canonical_room_url(std::string_view link);

// "https://<main web host>/": the referer of every TikTok request.
std::string site_root();

// The text of the dispatcher's answer for a link that is not a room.
std::string invalid_room_link_text();

// The input unchanged when it is an http(s) address on a public named host
// (a dot in the name, port 80 or 443 when written, no user information);
// nothing otherwise.
std::optional<std::string> accept_media_address(std::string_view address);

// ---- readers ------------------------------------------------------------------

std::optional<TikTokFailure> read_page_state(std::string_view page, std::string_view target,
                                             TikTokPageState& state);
void walk_state(TikTokPageState& state, const nlohmann::json& value, std::string_view target,
                int depth);
void apply_user_info(TikTokPageState& state, const nlohmann::json& user, std::string_view target);
void apply_room_record(TikTokPageState& state, const nlohmann::json& room,
                       const nlohmann::json* user, std::string_view target,
                       std::optional<std::string_view> requested_room_id);
void add_stream_candidate(TikTokPageState& state, const nlohmann::json& value,
                          std::string_view quality, std::uint64_t bitrate, bool is_hls,
                          bool is_h264);

int quality_rank(std::string_view quality_name);
int quality_preference(std::string_view quality_word);
std::vector<StreamCandidate> order_candidates(const TikTokPageState& state,
                                              std::string_view quality_word);
// The addresses a recording may use in order; none in video mode, where
// every address must first pass the video probe.
std::vector<std::string> stream_candidates(const TikTokPageState& state,
                                           std::string_view quality_word, bool video);

// A decimal id of 1 to 20 digits other than "0", from a JSON string or a
// non-negative integer; empty otherwise.
std::string id_text(const nlohmann::json* value);
std::string unique_id_of(const nlohmann::json& value);

// ---- walls and texts ----------------------------------------------------------

std::optional<TikTokFailure> detect_wall(std::string_view text);
std::string login_required_message(const TikTokFailure& failure);

// ---- live APIs ----------------------------------------------------------------

enum class TikTokRequestKind : std::uint8_t {
  page = 0,
  backup_user_api = 1,
  live_detail_api = 2,
  live_source = 3,
};
std::string_view request_label(TikTokRequestKind kind);

struct RequestPlan {
  std::string address;
  TikTokRequestKind kind = TikTokRequestKind::page;
  std::string room_id;  // the requested room id of the live detail API
};

RequestPlan room_info_request(std::string_view room_id);
RequestPlan user_room_request(std::string_view unique_id);

// The unique id of the owner of a room-info reply about `room_id` (its
// "data" names that room); empty for any other reply.
std::string share_room_owner(std::string_view reply, std::string_view room_id);

std::optional<TikTokFailure> read_api_reply(std::string_view reply, const RequestPlan& plan,
                                            std::string_view target, TikTokPageState& state);

}  // namespace plumacast::sites::tiktok
