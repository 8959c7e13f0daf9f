/*
 * Turns TikTok pages and JSON replies into one TikTokPageState and sorts the stream addresses
 * found there. read_page_state and read_api_reply are the entry points: both bound the input size,
 * look for wall texts, and pass records through walk_state or apply_room_record, which check that
 * a record belongs to the target before writing names, ids, status flags or addresses. The state
 * is only added to, so its visit count and candidate limit span all reader calls that share it.
 * order_candidates then ranks a copy of the addresses; the remaining functions build request
 * addresses and user-facing texts.
 */
#include "plumacast/sites/tiktok/page.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/json_fields.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/regex.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::tiktok {

namespace {

using json = nlohmann::json;
using Cat = TikTokFailureCategory;

// Deeper values are skipped without an error, which bounds the recursion of walk_state on nested
// input.
constexpr int kMaxDepth = 32;
// Counted in the state itself, so several scripts or replies read into one state share this
// budget.
constexpr std::size_t kMaxVisits = 30000;
constexpr std::size_t kMaxScripts = 100;
constexpr std::size_t kMaxStreamMembers = 64;

using resolve::json_fields::first_member;
using resolve::json_fields::integer_value;
using resolve::json_fields::member;

// A JSON pointer given as its pieces; array pieces are decimal indexes.
const json* at_path(const json& value, std::initializer_list<std::string_view> pieces) {
  // A piece is an index only while the current value is an array; on an object, "0" is looked up
  // as a key. A scalar met before the last piece ends the search with null.
  const json* v = &value;
  for (std::string_view piece : pieces) {
    if (v->is_object()) {
      v = resolve::json_fields::member(*v, piece);
    } else if (v->is_array()) {
      std::size_t i = 0;
      for (char c : piece) i = i * 10 + static_cast<std::size_t>(c - '0');
      v = i < v->size() ? &(*v)[i] : nullptr;
    } else {
      return nullptr;
    }
    if (!v) return nullptr;
  }
  return v;
}

// The first `limit` code points of `s`.
std::string cut_code_points(std::string_view s, std::size_t limit) {
  // Each step takes a whole code point off `rest`, and the consumed prefix is what remains of `s`,
  // so the cut does not split a multi-byte character.
  std::string_view rest = s;
  std::size_t n = 0;
  while (!rest.empty() && n < limit) {
    resolve::text::next_code_point(rest);
    ++n;
  }
  return std::string(s.substr(0, s.size() - rest.size()));
}

// A positive bitrate from a JSON integer or a signed decimal text.
std::uint64_t bitrate_of(const json* v) {
  if (!v) return 0;
  if (auto i = resolve::json_fields::integer_value(v))
    return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
  if (!v->is_string()) return 0;
  std::string_view s = v->get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits, so the
  // loop below cannot overflow. "+800000" gives 800000, while "-5", "" and "12k" all give 0.
  if (s.empty() || s.size() > 19) return 0;
  std::uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return negative ? 0 : out;
}

// A missing, non-text or empty codec counts as H.264, so an address without codec details is not
// pushed behind the others; only a different name, such as "h265", answers false.
bool is_h264_codec(const json* codec) {
  if (!codec || !codec->is_string()) return true;
  const std::string lower = resolve::text::ascii_lower(codec->get_ref<const std::string&>());
  return lower.empty() || lower == "avc" || lower == "h264";
}

const resolve::regex::Regex& script_pattern() {
  // Group 1 is the attribute text and group 2 the body. The body match is lazy, so it ends at the
  // first closing tag and does not swallow the scripts that follow.
  static const resolve::regex::Regex r =
      resolve::regex::Regex::must("(?is)<script\\b([^>]*)>(.*?)</script\\s*>");
  return r;
}

const resolve::regex::Regex& state_script_pattern() {
  static const resolve::regex::Regex r = resolve::regex::Regex::must(
      "(?i)\\bid\\s*=\\s*[\"'](SIGI_STATE|sigi-persisted-data|__UNIVERSAL_DATA_FOR_REHYDRATION__|"
      "__NEXT_DATA__)[\"']");
  return r;
}

// Collects addresses from every layout present, not just the first one found. A repeated address
// is dropped by add_stream_candidate, which keeps the earlier entry, so the order of the blocks
// here decides whose quality and bitrate survive.
void add_stream_map(TikTokPageState& state, const json& room) {
  for (auto pieces :
       {std::initializer_list<std::string_view>{"streamData", "pull_data", "stream_data"},
        std::initializer_list<std::string_view>{"streamData", "pullData", "streamData"},
        std::initializer_list<std::string_view>{"stream_url", "live_core_sdk_data", "pull_data",
                                                "stream_data"}}) {
    const json* found = at_path(room, pieces);
    if (!found) continue;
    // Declared outside the branch because `found` may point into it until this layout has been
    // read. Text that does not parse skips only this layout.
    json parsed;
    if (found->is_string()) {
      parsed = json::parse(found->get_ref<const std::string&>(), nullptr, false);
      if (parsed.is_discarded()) continue;
      found = &parsed;
    }
    const json* data = resolve::json_fields::member(*found, "data");
    if (!data || !data->is_object()) continue;
    std::size_t seen = 0;
    for (auto it = data->begin(); it != data->end() && seen < kMaxStreamMembers; ++it, ++seen) {
      static const json kNull;
      const json* main = resolve::json_fields::member(*it, "main");
      if (!main) main = &kNull;
      // sdk_params may be JSON inside a string, and the parsed copy must outlive `params`. If it
      // is missing or unreadable, the address is still added, with bitrate 0 and assumed to be
      // H.264.
      json params_parsed;
      const json* params = resolve::json_fields::member(*main, "sdk_params");
      if (params && params->is_string()) {
        params_parsed = json::parse(params->get_ref<const std::string&>(), nullptr, false);
        params = params_parsed.is_discarded() ? nullptr : &params_parsed;
      }
      const std::uint64_t bitrate =
          params ? bitrate_of(resolve::json_fields::member(*params, "vbitrate")) : 0;
      const bool h264 =
          params ? is_h264_codec(resolve::json_fields::member(*params, "VCodec")) : true;
      if (const json* hls = resolve::json_fields::member(*main, "hls")) {
        add_stream_candidate(state, *hls, it.key(), bitrate, true, h264);
      }
      if (const json* flv = resolve::json_fields::member(*main, "flv")) {
        add_stream_candidate(state, *flv, it.key(), bitrate, false, h264);
      }
    }
  }
  // These flat fields carry no bitrate or codec. They are read after the nested maps so that an
  // address listed in both keeps the entry with the details.
  const json* hls = at_path(room, {"stream_url", "hls_pull_url"});
  if (!hls) hls = resolve::json_fields::member(room, "liveUrl");
  if (hls) add_stream_candidate(state, *hls, "origin", 0, true, true);
  if (const json* rtmp = at_path(room, {"stream_url", "rtmp_pull_url"})) {
    add_stream_candidate(state, *rtmp, "origin", 0, false, true);
  }
  if (const json* flv = at_path(room, {"stream_url", "flv_pull_url"}); flv && flv->is_object()) {
    std::size_t seen = 0;
    for (auto it = flv->begin(); it != flv->end() && seen < kMaxStreamMembers; ++it, ++seen) {
      add_stream_candidate(state, *it, it.key(), 0, false, true);
    }
  }
}

std::string user_id_of(const json* record) {
  if (!record) return "";
  return id_text(resolve::json_fields::first_member(*record, {"id", "id_str"}));
}

}  // namespace

// ---- addresses --------------------------------------------------------------

std::optional<std::string> canonical_room_url(std::string_view link) {
  auto room = resolve::tiktok::parse_room_url(link);
  if (!room) return std::nullopt;
  return std::move(room->live_url);
}

std::string site_root() {
  return "https://" + std::string(resolve::hosts::kTikTokWebSite) + "/";
}

std::string invalid_room_link_text() {
  return "TK链接无效：请使用 https://" + std::string(resolve::hosts::kTikTokWebSite) +
         "/@用户名/live 或该主播的 TK 主页";
}

// Accepts only http or https addresses on a dotted, non-local host, without credentials and on
// port 80 or 443. The result is the caller's text unchanged, not a rebuilt form, so query
// parameters keep their exact spelling.
std::optional<std::string> accept_media_address(std::string_view address) {
  auto u = resolve::url::Url::parse(address);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->host()) return std::nullopt;
  const std::string& host = *u->host();
  const std::string lower = resolve::text::ascii_lower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) return std::nullopt;
  if (host.find('.') == std::string::npos && host.front() != '[') return std::nullopt;
  if (host.front() == '[') return std::nullopt;  // an address literal without a dot in it
  if (u->has_credentials()) return std::nullopt;
  // The parser keeps only a non-default port, so a written 80 or 443 is
  // already gone unless it is the other scheme's default.
  if (u->port() && *u->port() != 80 && *u->port() != 443) return std::nullopt;
  if (resolve::net::is_local_network_host(host)) return std::nullopt;
  return std::string(address);
}

// ---- readers ------------------------------------------------------------------

std::optional<TikTokFailure> read_page_state(std::string_view page, std::string_view target,
                                             TikTokPageState& state) {
  if (page.size() > kMaxPageBytes) {
    return TikTokFailure{"网页数据超过安全读取上限", Cat::invalid_response};
  }
  // Collects the page without its scripts, because wall phrases can also occur in script data such
  // as translation tables. A space replaces each script so that the text on its two sides does not
  // join into a false phrase.
  std::string visible;
  visible.reserve(page.size());
  std::size_t pos = 0;
  std::size_t scripts = 0;
  while (pos <= page.size()) {
    auto m = script_pattern().find(page, pos);
    if (!m) break;
    const auto& whole = m->groups[0];
    visible.append(page.substr(pos, whole.begin - pos));
    visible.push_back(' ');
    // Scripts past the limit are still cut out of `visible`; only their JSON goes unread.
    if (scripts < kMaxScripts) {
      ++scripts;
      if (state_script_pattern().search(m->group(page, 1))) {
        const json value = json::parse(m->group(page, 2), nullptr, false);
        if (!value.is_discarded()) walk_state(state, value, target, 0);
      }
    }
    // Moves past the match; the extra step keeps the loop advancing should a match ever be empty.
    pos = whole.end > whole.begin ? whole.end : whole.end + 1;
  }
  if (pos < page.size()) visible.append(page.substr(pos));
  // The wall is tested after the scripts are read, yet it takes precedence over any status they
  // gave. The state keeps what was written, so after a failure the caller must not treat it as a
  // result.
  if (auto wall = detect_wall(visible)) return wall;
  if (state.conflict()) return TikTokFailure{"网页返回了互相冲突的直播状态", Cat::invalid_response};
  return std::nullopt;
}

// Visits the value depth first and applies every object that names the target, whether as a user,
// as a user paired with a room, or as a room with an owner. `target` must not be empty, since an
// object without a name yields "" and would then match.
void walk_state(TikTokPageState& state, const json& value, std::string_view target, int depth) {
  if (depth > kMaxDepth || state.visits >= kMaxVisits) return;
  ++state.visits;
  if (value.is_object()) {
    if (resolve::text::iequals_ascii(unique_id_of(value), target))
      apply_user_info(state, value, target);
    if (const json* user = resolve::json_fields::member(value, "user");
        user && resolve::text::iequals_ascii(unique_id_of(*user), target)) {
      // Here the room record stands beside the user instead of containing an owner, so the user is
      // passed along as the proof of whose room it is.
      const json* room = resolve::json_fields::member(value, "liveRoom");
      if (!room) room = resolve::json_fields::member(value, "live_room");
      if (room) apply_room_record(state, *room, user, target, std::nullopt);
    }
    const json* owner = resolve::json_fields::member(value, "owner");
    if (!owner) owner = resolve::json_fields::member(value, "ownerInfo");
    if (owner && resolve::text::iequals_ascii(unique_id_of(*owner), target)) {
      apply_room_record(state, value, nullptr, target, std::nullopt);
    }
    // Children are visited even after a match, so a record can be applied more than once. That
    // does no harm: the flags are only ever raised and repeated addresses are dropped.
    for (const auto& [key, child] : value.items()) walk_state(state, child, target, depth + 1);
  } else if (value.is_array()) {
    for (const auto& child : value) walk_state(state, child, target, depth + 1);
  }
}

// The first record with a nickname supplies both nickname and avatar, whereas ids are replaced by
// each later record that has a usable one.
void apply_user_info(TikTokPageState& state, const json& user, std::string_view target) {
  if (!resolve::text::iequals_ascii(unique_id_of(user), target)) return;
  if (state.nickname.empty()) {
    const json* nick = resolve::json_fields::member(user, "nickname");
    state.nickname =
        nick && nick->is_string() ? cut_code_points(nick->get_ref<const std::string&>(), 120) : "";
    // Cleared so that the avatar comes from the same record as the nickname, not from an earlier
    // record that had no nickname.
    state.avatar_url.clear();
    for (auto pieces : {std::initializer_list<std::string_view>{"avatarThumb", "urlList", "0"},
                        std::initializer_list<std::string_view>{"avatar_thumb", "url_list", "0"},
                        std::initializer_list<std::string_view>{"avatarLarger", "urlList", "0"}}) {
      const json* a = at_path(user, pieces);
      if (a && a->is_string()) {
        state.avatar_url = a->get<std::string>();
        break;
      }
    }
  }
  if (std::string id = user_id_of(&user); !id.empty()) state.user_id = std::move(id);
  if (std::string room = id_text(resolve::json_fields::first_member(user, {"roomId", "room_id"}));
      !room.empty()) {
    state.room_id = std::move(room);
  }
}

// Applies one room record if it can be tied to the target. A contradicting owner or user name, or
// two different user ids, rejects it, and nothing is written to the state until all these checks
// have passed. `user` may be null; `requested_room_id` is given only when a specific room was
// asked for.
void apply_room_record(TikTokPageState& state, const json& room, const json* user,
                       std::string_view target, std::optional<std::string_view> requested_room_id) {
  const json* owner = resolve::json_fields::member(room, "owner");
  if (!owner) owner = resolve::json_fields::member(room, "ownerInfo");
  const std::string owner_unique = owner ? unique_id_of(*owner) : "";
  const std::string user_unique = user ? unique_id_of(*user) : "";
  if (!owner_unique.empty() && !resolve::text::iequals_ascii(owner_unique, target)) return;
  if (!user_unique.empty() && !resolve::text::iequals_ascii(user_unique, target)) return;
  const std::string owner_id = user_id_of(owner);
  const std::string user_id = user_id_of(user);
  if (!owner_id.empty() && !user_id.empty() && owner_id != user_id) return;
  const std::string room_id =
      id_text(resolve::json_fields::first_member(room, {"id_str", "id", "roomId", "room_id"}));
  // A record that names nobody can still be accepted by its room id. The empty test matters
  // because id_text gives "" for a missing id, and two empty texts would compare equal.
  const bool requested_match =
      requested_room_id && !requested_room_id->empty() && *requested_room_id == room_id;
  const bool belongs =
      (!owner_unique.empty() && resolve::text::iequals_ascii(owner_unique, target)) ||
      (!user_unique.empty() && resolve::text::iequals_ascii(user_unique, target)) ||
      requested_match;
  if (!belongs) return;
  // A room id alone is weaker proof than a name, so an owner id that differs from the user id
  // already learned rejects the record.
  if (requested_match && !state.user_id.empty() && !owner_id.empty() && owner_id != state.user_id) {
    return;
  }
  if (user) apply_user_info(state, *user, target);
  if (owner) apply_user_info(state, *owner, target);
  // Written after the user records, so the room's own id replaces any roomId they carried.
  if (!room_id.empty()) state.room_id = room_id;

  // Only 2 (live) and 4 (offline) are taken as a status. Any other number, or none, leaves both
  // flags as they were, so an unknown status is not read as offline.
  const auto counts = [](std::optional<std::int64_t> s) { return s && (*s == 2 || *s == 4); };
  const std::optional<std::int64_t> room_status = resolve::json_fields::integer_value(
      resolve::json_fields::first_member(room, {"status", "room_status"}));
  const std::optional<std::int64_t> user_status =
      user ? resolve::json_fields::integer_value(resolve::json_fields::member(*user, "status"))
           : std::nullopt;
  const bool room_counts = counts(room_status);
  const bool user_counts = counts(user_status);
  // When room and user disagree, both flags are raised instead of picking a side, and no address
  // is taken from the record.
  if (room_counts && user_counts && *room_status != *user_status) {
    state.live_seen = true;
    state.offline_seen = true;
    return;
  }
  if (!room_counts && !user_counts) return;
  // The room's status comes first and the user's only fills in: room 0 with user 2 gives 2, live.
  const std::int64_t status = room_counts ? *room_status : *user_status;
  if (status == 4) {
    state.offline_seen = true;
    if (!state.live_seen) return;
  } else {
    state.live_seen = true;
  }
  add_stream_map(state, room);
}

// Adds an address once, comparing the exact text, and ignores values that are not text or that
// accept_media_address refuses. Once the list is full, later addresses are dropped even if their
// quality is better.
void add_stream_candidate(TikTokPageState& state, const json& value, std::string_view quality,
                          std::uint64_t bitrate, bool is_hls, bool is_h264) {
  if (state.candidates.size() >= kMaxCandidates || !value.is_string()) return;
  const std::string& address = value.get_ref<const std::string&>();
  if (!accept_media_address(address)) return;
  for (const auto& c : state.candidates) {
    if (c.url == address) return;
  }
  state.candidates.push_back({address, bitrate, is_hls, is_h264, quality_rank(quality)});
}

// Higher is better. Names outside the list get 0 and so sort behind every known quality of the
// same codec.
int quality_rank(std::string_view quality_name) {
  const std::string q = resolve::text::ascii_lower(quality_name);
  if (q == "origin" || q == "origion" || q == "original") return 5;
  if (q == "uhd" || q == "fhd" || q == "full_hd1") return 4;
  if (q == "hd" || q == "hd1") return 3;
  if (q == "sd" || q == "sd2") return 2;
  if (q == "ld" || q == "sd1") return 1;
  return 0;
}

// The number of tiers to step down from the best one, not a rank as in quality_rank. The match is
// case-sensitive, and any other word gives 0, the best tier.
int quality_preference(std::string_view word) {
  if (word == "UHD") return 1;
  if (word == "HD") return 2;
  if (word == "SD") return 3;
  if (word == "LD") return 4;
  return 0;
}

// Puts the tier the user asked for first and keeps the rest as fallbacks. With H.264 addresses
// named origin, hd and sd and no bitrates, the tiers are (5,0), (3,0) and (2,0); "UHD" is index 1
// and picks hd, "HD" is index 2 and picks sd, and "LD", index 4, is held at the last tier, sd.
std::vector<StreamCandidate> order_candidates(const TikTokPageState& state,
                                              std::string_view quality_word) {
  std::vector<StreamCandidate> out = state.candidates;
  if (out.empty()) return out;
  // Codec outranks quality here, so tiers that exist only in another codec come last in the tier
  // list and are picked only when the index reaches that far.
  std::stable_sort(out.begin(), out.end(), [](const StreamCandidate& a, const StreamCandidate& b) {
    if (a.is_h264 != b.is_h264) return a.is_h264;
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.bitrate != b.bitrate) return a.bitrate > b.bitrate;
    return a.is_hls && !b.is_hls;
  });
  std::vector<std::pair<int, std::uint64_t>> tiers;
  for (const auto& c : out) {
    const std::pair<int, std::uint64_t> tier{c.rank, c.bitrate};
    if (std::find(tiers.begin(), tiers.end(), tier) == tiers.end()) tiers.push_back(tier);
  }
  // `out` is not empty here, so there is at least one tier and the subtraction cannot wrap.
  const std::size_t index =
      std::min(static_cast<std::size_t>(quality_preference(quality_word)), tiers.size() - 1);
  const auto chosen = tiers[index];
  // Outside the chosen tier, H.264 still comes first and HLS goes before other formats, even ahead
  // of a better quality. The sort must be stable, because only the earlier order keeps the better
  // quality first among entries that tie here.
  std::stable_sort(out.begin(), out.end(),
                   [&chosen](const StreamCandidate& a, const StreamCandidate& b) {
                     const bool ta = std::pair{a.rank, a.bitrate} == chosen;
                     const bool tb = std::pair{b.rank, b.bitrate} == chosen;
                     if (ta != tb) return ta;
                     if (a.is_h264 != b.is_h264) return a.is_h264;
                     return a.is_hls && !b.is_hls;
                   });
  return out;
}

std::vector<std::string> stream_candidates(const TikTokPageState& state,
                                           std::string_view quality_word, bool video) {
  std::vector<std::string> out;
  if (video) return out;
  // The ordered list is a temporary copy, so moving the addresses out of it leaves the state's
  // candidates intact.
  for (auto& c : order_candidates(state, quality_word)) out.push_back(std::move(c.url));
  return out;
}

// Gives ids one text form, so that 123 and "123" compare equal. Anything that is not a plain
// positive id, such as a negative number, a fraction or "12a", gives "", which callers treat as no
// id.
std::string id_text(const json* value) {
  if (!value) return "";
  std::string s;
  if (value->is_string()) {
    s = value->get<std::string>();
  } else if (value->is_number_unsigned()) {
    s = std::to_string(value->get<std::uint64_t>());
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    s = std::to_string(value->get<std::int64_t>());
  } else {
    return "";
  }
  // Twenty digits are enough for the largest unsigned 64-bit number, 18446744073709551615. A bare
  // 0 counts as no id.
  if (s.empty() || s.size() > 20 || s == "0") return "";
  for (char c : s) {
    if (c < '0' || c > '9') return "";
  }
  return s;
}

// An empty value under one key does not end the search, so an object with an empty uniqueId can
// still be named by its display_id.
std::string unique_id_of(const json& value) {
  for (std::string_view key : {"uniqueId", "unique_id", "display_id"}) {
    const json* m = resolve::json_fields::member(value, key);
    if (m && m->is_string() && !m->get_ref<const std::string&>().empty())
      return m->get<std::string>();
  }
  return "";
}

// ---- walls and texts ----------------------------------------------------------

std::optional<TikTokFailure> detect_wall(std::string_view text_in) {
  struct Group {
    std::initializer_list<std::string_view> markers;
    std::string_view message;
    Cat category;
  };
  // The groups are tried in order, so a page that shows both an age notice and a general login
  // notice gets the more specific age message. Markers must be written in lower case because they
  // are compared with lowered text.
  static const Group kGroups[] = {
      {{"log in to confirm your age", "this live is age-restricted", "登入以確認您的年齡",
        "登录以确认您的年龄", "登录以验证您的年龄", "登入以驗證您的年齡"},
       "该直播明确要求年龄确认",
       Cat::login_required},
      {{"this live is for subscribers only", "subscribe to watch this live"},
       "该直播明确要求订阅观看权限；登录本身不代表有订阅权限",
       Cat::login_required},
      {{"login required", "log in to watch this live", "登录后观看此直播", "登入後觀看此直播"},
       "该直播明确要求登录后观看",
       Cat::login_required},
      {{"verify you are human", "verify to continue", "cf-chl-"},
       "平台返回了安全验证页面，请在平台完成验证",
       Cat::login_required},
      {{"we regret to inform you that we have discontinued operating tiktok"},
       "当前线路所在地区无法访问 TK，请检查软件 HTTP 代理或网络线路",
       Cat::access_denied},
  };
  const std::string lower = resolve::text::ascii_lower(text_in);
  for (const auto& g : kGroups) {
    for (std::string_view marker : g.markers) {
      if (lower.find(marker) != std::string::npos) {
        return TikTokFailure{std::string(g.message), g.category};
      }
    }
  }
  return std::nullopt;
}

// Words failures of every category for the user, not just login ones. Only the login and
// api_refused texts point to the login page; the default, which covers rate limits, refused access
// and invalid replies, says that the task is kept and retried.
std::string login_required_message(const TikTokFailure& failure) {
  switch (failure.category) {
    case Cat::cannot_check:
      return "TK配置无效：" + failure.message;
    case Cat::login_required:
      return "TK需要登录或完成平台验证：" + failure.message +
             "；可在“TK登录”中自愿授权，普通公开直播不必登录";
    case Cat::api_refused:
      return "TK检测暂未确认：" + failure.message +
             "；错误码本身不能认定必须登录，若官网确实提示登录，可到“TK登录”授权后重试";
    default:
      return "TK检测暂未确认：" + failure.message + "；任务已保留，后台会继续重试";
  }
}

// ---- live APIs ----------------------------------------------------------------

std::string_view request_label(TikTokRequestKind kind) {
  switch (kind) {
    case TikTokRequestKind::page:
      return "网页";
    case TikTokRequestKind::backup_user_api:
      return "备用用户接口";
    case TikTokRequestKind::live_detail_api:
      return "直播详情接口";
    case TikTokRequestKind::live_source:
      return "直播源";
  }
  return "网页";
}

RequestPlan room_info_request(std::string_view room_id) {
  RequestPlan plan;
  plan.kind = TikTokRequestKind::live_detail_api;
  // Kept beside the address so that read_api_reply can recognise the record by its room id when
  // the reply does not name the owner.
  plan.room_id = std::string(room_id);
  plan.address = "https://" + std::string(resolve::hosts::kTikTokLiveApiHost) +
                 "/webcast/room/info/?aid=1988&room_id=" + resolve::url::form_encode(room_id);
  return plan;
}

// The plan's room_id stays empty, since this reply is searched for the streamer's name instead of
// being matched to a room.
RequestPlan user_room_request(std::string_view unique_id) {
  RequestPlan plan;
  plan.kind = TikTokRequestKind::backup_user_api;
  plan.address = "https://" + std::string(resolve::hosts::kTikTokWebSite) +
                 "/api-live/user/room?aid=1988&app_language=en&sourceType=54&uniqueId=" +
                 resolve::url::form_encode(unique_id);
  return plan;
}

// Names the owner of a share link's room from its room-info reply. It gives "" when the reply is
// too large, is not valid JSON, describes a different room or names no owner.
std::string share_room_owner(std::string_view reply, std::string_view room_id) {
  if (reply.size() > kMaxPageBytes) return "";
  const json value = json::parse(reply, nullptr, false);
  const json* data = value.is_object() ? member(value, "data") : nullptr;
  // The empty room_id must be refused here: a record without an id gives "" from id_text and would
  // otherwise pass the comparison below.
  if (!data || !data->is_object() || room_id.empty()) return "";
  if (id_text(first_member(*data, {"id_str", "id", "roomId", "room_id"})) != room_id) return "";
  const json* owner = first_member(*data, {"owner", "ownerInfo"});
  return owner ? unique_id_of(*owner) : "";
}

// Reads one API reply into the state, testing size, JSON, wall text and status code in that order.
// Success means only that the reply was usable; the state may still hold neither a live nor an
// offline sign.
std::optional<TikTokFailure> read_api_reply(std::string_view reply, const RequestPlan& plan,
                                            std::string_view target, TikTokPageState& state) {
  if (reply.size() > kMaxPageBytes) {
    return TikTokFailure{"接口数据超过安全读取上限", Cat::invalid_response};
  }
  const json value = json::parse(reply, nullptr, false);
  const std::string label(request_label(plan.kind));
  if (value.is_discarded()) return TikTokFailure{label + "未返回有效 JSON", Cat::invalid_response};
  // A missing or non-integer code counts as 0, success, so replies without a status field are
  // still searched for records.
  std::int64_t code = 0;
  if (const json* c = resolve::json_fields::first_member(value, {"status_code", "statusCode"})) {
    code = resolve::json_fields::integer_value(c).value_or(0);
  }
  std::string message;
  for (std::string_view key : {"message", "status_msg", "statusMsg"}) {
    const json* m = resolve::json_fields::member(value, key);
    if (m && m->is_string()) {
      message = m->get<std::string>();
      break;
    }
  }
  // Tested before the code, so a recognised notice gives its specific message whether the code is
  // 0 or an error.
  if (auto wall = detect_wall(message)) return wall;
  if (code == 0) {
    // The detail reply holds one room directly under `data`, so that record is applied alone, with
    // the requested id as possible proof. Other replies have no fixed place for the streamer and
    // are walked as a whole.
    if (plan.kind == TikTokRequestKind::live_detail_api) {
      if (const json* data = resolve::json_fields::member(value, "data")) {
        apply_room_record(state, *data, nullptr, target, std::string_view(plan.room_id));
      }
    } else {
      walk_state(state, value, target, 0);
    }
    if (state.conflict()) {
      return TikTokFailure{"公开接口返回了互相冲突的直播状态", Cat::invalid_response};
    }
    return std::nullopt;
  }
  // Codes not listed below stay invalid_response. For example, 429 on the backup user call gives
  // rate_limited with that call's label and the number in the text.
  Cat category = Cat::invalid_response;
  if (code == 401) category = Cat::login_required;
  if (code == 403) category = Cat::access_denied;
  if (code == 429) category = Cat::rate_limited;
  // Kept apart from login_required because this code by itself does not prove that a login is
  // needed, as login_required_message tells the user.
  if (code == 4003110) category = Cat::api_refused;
  return TikTokFailure{label + "返回错误码 " + std::to_string(code), category};
}

}  // namespace plumacast::sites::tiktok
