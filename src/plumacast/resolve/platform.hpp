#pragma once
// Platform words and the address rules every part of the program applies to
// a room's source: normalisation, direct streams, platform detection, display
// names, Douyin and Kuaishou link kinds, canonical room addresses and the
// identity keys by which the same streamer is recognised behind different
// links. All of it is pure: no settings, no state, no logging, no failure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

enum class PlatformId : std::uint8_t {
  douyin,
  kuaishou,
  bilibili,
  wechat,
  douyu,
  huya,
  twitch,
  tiktok,
  acfun,
  yy,
  weibo,
  zhihu,
  rednote,
  taobao,
  pinduoduo,
  bigo,
  youtube,
  direct,
  unknown,
};

std::string_view platform_word(PlatformId id);
std::optional<PlatformId> platform_from_word(std::string_view word);
std::span<const PlatformId> all_platforms();

enum class DouyinUrlKind : std::uint8_t {
  account_link = 0,
  profile = 1,
  live_room = 2,
  share_link = 3,
  other = 4,
};

enum class KuaishouUrlKind : std::uint8_t {
  live_page = 0,
  profile = 1,
  share_link = 2,
  other = 3,
};

// ---- general rules ------------------------------------------------------------

// Trimmed; "https://" in front unless the text has a scheme or is a Douyin
// account link; empty stays empty.
std::string normalize_room_url(std::string_view text);
bool is_direct_stream_url(std::string_view text);
std::string detect_platform(std::string_view text);
std::string_view display_name(std::string_view word);

// `host` is already lower case: a Douyin site domain or a subdomain of one.
bool is_douyin_site_host(std::string_view host);
inline bool host_has_suffix(std::string_view host) {
  return is_douyin_site_host(host);
}
bool is_douyin_https_url(const url::Url& u);
bool is_kuaishou_https_url(const url::Url& u);

DouyinUrlKind douyin_url_kind(std::string_view text);
KuaishouUrlKind kuaishou_url_kind(std::string_view text);

// ---- Douyin ---------------------------------------------------------------------

std::optional<std::string> validate_douyin_account_id(std::string_view text);
std::optional<std::string> douyin_account_link(std::string_view account_id);
std::optional<std::string> douyin_account_link_id(std::string_view text);
std::optional<std::string> douyin_account_id_from_query(std::string_view value);
std::optional<std::string> douyin_live_room_url(std::string_view text);
std::string douyin_sec_uid(std::string_view text);
// The account segment (<id> of /user/<id> or /share/user/<id>) of a Douyin
// profile link, not a URL; empty for anything else. The store keeps it as a
// room's stable account id.
std::string douyin_profile_url(std::string_view source);
// "https://" + Douyin web site + "/user/" + piece, nothing checked.
std::string douyin_url_from_path(std::string_view piece);

// ---- Kuaishou -------------------------------------------------------------------

std::optional<std::string> kuaishou_live_page_url(std::string_view text);
inline std::optional<std::string> kuaishou_user_id(std::string_view text) {
  return kuaishou_live_page_url(text);
}

// ---- BIGO and Taobao ------------------------------------------------------------

std::optional<std::string> normalize_https_url(std::string_view text);
std::optional<std::string> normalize_bigo_room_url(std::string_view text);
std::string taobao_source_key(std::string_view text);
inline std::string source_key_text(std::string_view text) {
  return taobao_source_key(text);
}

// ---- canonical addresses and identity keys --------------------------------------

std::string canonical_room_url(std::string_view text);
bool is_share_link(std::string_view text);
std::string identity_key_for_source(std::string_view source);

// The facts of a room and its resolve result that identity keys are built
// from.
struct IdentityFacts {
  std::string_view room_platform;
  std::string_view room_source;
  std::string_view result_platform;
  std::string_view account_id;
  std::string_view live_page_url;
  std::string_view stream_url;
};
std::vector<std::string> identity_keys_for_facts(const IdentityFacts& facts);

template <class RoomT, class ResultT>
std::vector<std::string> identity_keys_for_result(const RoomT& room, const ResultT& result) {
  return identity_keys_for_facts({room.platform, room.source, result.platform, result.account_id,
                                  result.live_page_url, result.stream_url});
}

}  // namespace plumacast::resolve
