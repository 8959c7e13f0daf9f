/*
 * Finds a streamer's live state in the HTML of a profile page or in JSON that is already parsed.
 * The page path pulls JSON out of script blocks, record lines and pushed chunks; both paths then
 * walk the values and gather facts about one anchor id in a shared DouyinProfileFacts. The
 * decision comes only after all scanning, because a later value may contradict an earlier one. Two
 * further functions fill gaps in a result from a profile and check that a result belongs to the
 * room's streamer.
 */
#include "plumacast/sites/douyin/profile.hpp"

#include <charconv>
#include <initializer_list>

#include "plumacast/base/text.hpp"
#include "plumacast/resolve/hosts.hpp"
#include "plumacast/resolve/json_fields.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/regex.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::sites::douyin {

namespace {

// Nothing below this depth is ever read, so reading drops it; the room
// rule looks a few levels below the deepest value a scan visits.
constexpr int kReadDepth = kMaxDepth + 8;
// Counted in characters, not bytes: 120 Chinese characters of three bytes each take 360 bytes.
constexpr std::size_t kNicknameChars = 120;

// "A, then B": the value of the first key present, usable or not.
const Json* first_present(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return nullptr;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

// Cuts between UTF-8 characters, so the shortened name does not end in half of one.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE6 shifted right by 4 is 0xE, so three bytes. A byte that
    // can lead nothing counts as one character, which keeps the loop moving.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 1;
    // A character cut off at the end of the input would otherwise carry the index past it.
    i += std::min(len, s.size() - i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// One JSON value; with `whole` false it may be followed by any text. Values
// deeper than a scan reads are dropped while reading.
std::optional<Json> parse_bounded(std::string_view text, bool whole = true) {
  Json::parser_callback_t keep = [](int depth, Json::parse_event_t, Json&) {
    return depth <= kReadDepth;
  };
  Json value;
  // Json::parse with a callback insists on reading the whole input, so the library's internal
  // builder is driven directly to let `whole` decide. It lives in a detail namespace and may
  // change with the library. The last argument turns parse errors into a false return instead of
  // an exception.
  nlohmann::detail::json_sax_dom_callback_parser<Json> sax(value, keep, false);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax,
                                  nlohmann::detail::input_format_t::json, whole);
  if (!ok || value.is_discarded()) return std::nullopt;
  return value;
}

// These limits bound the work per page, per script block and per text; whatever lies beyond them
// is ignored.
constexpr std::size_t kMaxScripts = 100;
constexpr std::size_t kMaxMarkers = 100;
constexpr std::size_t kMaxRecordLines = 200;

const resolve::regex::Regex& script_block() {
  static const auto r = resolve::regex::Regex::must(R"((?is)<script\b[^>]*>(.*?)</script\s*>)");
  return r;
}

// The match ends right where the value begins, after any whitespace, so parsing can start at the
// end of group 0.
const resolve::regex::Regex& data_marker() {
  static const auto r = resolve::regex::Regex::must(
      R"(\b(?:self|window|globalThis)\.(?:__rsc_f\.push\(\s*|(?:__INITIAL_STATE__|_ROUTER_DATA|__NEXT_DATA__)\s*=\s*))");
  return r;
}

// Tells record lines from other text with a colon: "1a:[...]" has a record id, while a line
// starting with a quoted key does not.
bool is_record_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

// Twenty digits is the length of the largest unsigned 64-bit number.
bool is_session_digits(std::string_view id) {
  if (id.empty() || id.size() > 20 || id == "0") return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Unlike first_present, this passes over unusable values: a null "sec_uid" followed by a filled
// "secUid" gives the latter. It never returns an empty id.
std::optional<std::string> stable_anchor_id(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"sec_uid", "secUid", "sec_user_id", "secUserId"}) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

// Takes null so that a lookup can be passed in directly. Strings must be whole decimal numbers:
// "2" and "+2" give 2, while " 2" and "2.0" give nothing.
std::optional<std::int64_t> json_as_integer(const Json* value) {
  if (!value) return std::nullopt;
  if (!value->is_string()) return resolve::json_fields::integer_value(value);
  std::string_view s = value->get_ref<const std::string&>();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so INT64_MIN fits and 2^63 does not.
  std::string digits = (negative ? "-" : "") + std::string(s);
  // from_chars accepts a leading minus but no plus, which is why the sign was stripped and only a
  // minus put back.
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Tries the text as plain JSON first and as percent-encoded JSON only when it starts with '%'.
std::optional<Json> parse_json_text(std::string_view text) {
  if (auto v = parse_bounded(text)) return v;
  if (text.empty() || text.front() != '%') return std::nullopt;
  std::string escaped;
  // Form decoding reads '+' as a space, so a literal plus is escaped first to survive it.
  for (char c : text) {
    if (c == '+') {
      escaped += "%2B";
    } else {
      escaped += c;
    }
  }
  // A bare '&' ends a form value, so the rest is cut; an encoded %26 stays part of the text.
  const auto amp = escaped.find('&');
  if (amp != std::string::npos) escaped.resize(amp);
  return parse_bounded(resolve::url::form_decode(escaped));
}

void note_live_room(DouyinProfileFacts& facts, const Json* value) {
  if (!value || !value->is_string()) return;
  auto address = resolve::douyin_live_room_url(
      "https://" + std::string(resolve::hosts::kDouyinLiveSite) + "/" + value->get<std::string>());
  if (address) facts.live_room_urls.insert(*address);
}

// `parent` is the user object the room was reached from, and its room id counts beside those of
// the room and the owner.
void scan_room(DouyinProfileFacts& facts, const Json& room, std::string_view anchor,
               const Json* parent) {
  if (room.is_string()) {
    // Text that decodes to another string is not followed, so this recursion goes one step at
    // most.
    if (auto parsed = parse_json_text(room.get_ref<const std::string&>());
        parsed && !parsed->is_string())
      scan_room(facts, *parsed, anchor, parent);
    return;
  }
  if (!room.is_object()) return;
  const Json* owner = first_present(room, {"owner"});
  if (owner) {
    auto id = stable_anchor_id(*owner);
    // A room owned by someone else is ignored even inside the anchor's object. An owner without an
    // id does not rule the room out.
    if (id && *id != anchor) return;
  }
  const auto status = json_as_integer(first_present(room, {"status", "room_status", "roomStatus"}));
  if (status == 2) {
    facts.live_seen = true;
    // All three places are noted; if they name different rooms, decide_live_state sees more than
    // one address and refuses to choose.
    note_live_room(facts, first_present(room, {"web_rid", "webRid"}));
    if (owner) note_live_room(facts, first_present(*owner, {"web_rid", "webRid"}));
    if (parent) note_live_room(facts, first_present(*parent, {"web_rid", "webRid"}));
    const Json* id = first_present(room, {"id_str", "id"});
    if (id && id->is_string() && is_session_digits(id->get_ref<const std::string&>()))
      facts.live_session_ids.insert("douyin:" + id->get<std::string>());
  } else if (status == 4) {
    facts.offline_seen = true;
  }
}

// `visited` lives in the facts, so the scans of one page share a single budget, while depth starts
// anew for each scan. Reaching a limit keeps what was found so far.
void scan_value(DouyinProfileFacts& facts, const Json& value, std::string_view anchor, int depth) {
  if (depth > kMaxDepth || facts.visited >= kMaxVisited) return;
  ++facts.visited;
  if (value.is_array()) {
    for (const auto& item : value) scan_value(facts, item, anchor, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  if (auto id = stable_anchor_id(value); id && *id == anchor) {
    const auto status = json_as_integer(first_present(value, {"live_status", "liveStatus"}));
    if (status == 0) facts.offline_seen = true;
    if (status == 1) {
      facts.live_seen = true;
      note_live_room(facts, first_present(value, {"web_rid", "webRid"}));
    }
    // Name and avatar come from the same object. Until a name that is not empty turns up, later
    // matches overwrite both.
    if (facts.nickname.empty()) {
      auto nick = value.find("nickname");
      facts.nickname = nick != value.end() && nick->is_string()
                           ? first_chars(nick->get_ref<const std::string&>(), kNicknameChars)
                           : std::string();
      // The path is tested with contains first, because at throws when part of it is missing.
      const Json::json_pointer avatar("/avatar_thumb/url_list/0");
      facts.avatar_url = value.contains(avatar) && value.at(avatar).is_string()
                             ? value.at(avatar).get<std::string>()
                             : std::string();
    }
    // Each key present is scanned, not just the first, so contradictory copies of a room come to
    // light.
    for (const char* key : {"room_data", "roomData", "room"}) {
      auto it = value.find(key);
      if (it != value.end()) scan_room(facts, *it, anchor, &value);
    }
  }
  // Catches rooms that name the anchor as owner but do not sit under its user object.
  if (auto owner = value.find("owner"); owner != value.end()) {
    auto id = stable_anchor_id(*owner);
    if (id && *id == anchor) scan_room(facts, value, anchor, &*owner);
  }
  for (const auto& [key, member] : value.items()) scan_value(facts, member, anchor, depth + 1);
}

base::Result<model::ResolveResult> decide_live_state(DouyinProfileFacts facts,
                                                     std::string_view anchor,
                                                     std::string_view fallback_name) {
  // Equal flags mean that no state was seen or that both were; neither case can be decided.
  if (facts.live_seen == facts.offline_seen) return base::fail(std::string(kNoClearStateText));
  if (facts.live_seen && facts.live_room_urls.size() != 1)
    return base::fail(std::string(kLiveEntryUnconfirmedText));
  model::ResolveResult r;
  r.live = facts.live_seen;
  r.profile_state_confirmed = true;
  r.platform = "douyin";
  if (r.live) {
    r.live_page_url = *facts.live_room_urls.begin();
    // Several session ids leave the field unset, but the live state still stands.
    if (facts.live_session_ids.size() == 1) r.live_session_id = *facts.live_session_ids.begin();
  }
  r.canonical_source = resolve::douyin_url_from_path(anchor);
  r.room_name = facts.nickname.empty() ? std::string(fallback_name) : facts.nickname;
  r.account_id = std::string(anchor);
  r.avatar_url = facts.avatar_url;
  r.message = r.live ? "检测到主播开播" : "主播当前未开播";
  return r;
}

// Text that parses as a whole is scanned once and done; otherwise each line of the form id:JSON is
// read by itself, and lines that do not parse are skipped.
void scan_script_text(DouyinProfileFacts& facts, std::string_view text, std::string_view anchor) {
  if (auto whole = parse_json_text(base::text::trim(text))) {
    scan_value(facts, *whole, anchor, 0);
    return;
  }
  std::size_t start = 0;
  for (std::size_t n = 0; n < kMaxRecordLines && start <= text.size(); ++n) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && is_record_id(line.substr(0, colon))) {
      if (auto v = parse_json_text(base::text::trim(line.substr(colon + 1))))
        scan_value(facts, *v, anchor, 0);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
}

base::Result<model::ResolveResult> fetch_profile_page(std::string_view page,
                                                      std::string_view anchor,
                                                      std::string_view fallback_name) {
  // An oversized page is refused, not cut, and an empty anchor could match no object.
  if (page.size() > kMaxPageBytes || anchor.empty())
    return base::fail(std::string(kPageSizeOrAnchorText));
  DouyinProfileFacts facts;
  std::string push;
  std::size_t at = 0;
  for (std::size_t blocks = 0; blocks < kMaxScripts; ++blocks) {
    auto block = script_block().find(page, at);
    if (!block) break;
    // Moves on by at least one byte, so the search cannot stall.
    at = std::max(block->groups[0].end, at + 1);
    const std::string_view content = block->group(page, 1);
    // Catches blocks that are pure JSON or record lines; the marker loop below finds values
    // embedded in JavaScript.
    scan_script_text(facts, content, anchor);
    std::size_t from = 0;
    for (std::size_t markers = 0; markers < kMaxMarkers; ++markers) {
      auto marker = data_marker().find(content, from);
      if (!marker) break;
      const std::size_t after = marker->groups[0].end;
      from = std::max(after, from + 1);
      // More script usually follows the value, such as the semicolon in "= {...};", so trailing
      // text is allowed.
      auto value = parse_bounded(content.substr(after), false);
      if (!value) continue;
      if (value->is_array() && value->size() >= 2 && (*value)[1].is_string()) {
        const auto& chunk = (*value)[1].get_ref<const std::string&>();
        const auto& head = (*value)[0];
        // A chunk that would exceed the size limit is left out of the joined text but still
        // scanned alone.
        if (head.is_number_integer() && head.get<std::int64_t>() == 1 &&
            push.size() + chunk.size() <= kMaxPageBytes)
          push += chunk;
        scan_script_text(facts, chunk, anchor);
      } else if (value->is_string()) {
        scan_script_text(facts, value->get_ref<const std::string&>(), anchor);
      } else {
        scan_value(facts, *value, anchor, 0);
      }
    }
  }
  // A record may be split over pushes: 1:{"a": and 2} parse only once joined, so the joined text
  // is scanned after all blocks.
  scan_script_text(facts, push, anchor);
  auto decision = decide_live_state(std::move(facts), anchor, fallback_name);
  // Checked only after the decision failed, so a page with these names and a clear state still
  // gives that state.
  if (!decision && (page.find("__ac_nonce") != std::string_view::npos ||
                    page.find("_$jsvmprt") != std::string_view::npos))
    return base::fail(std::string(kLoadingPageText));
  return decision;
}

base::Result<model::ResolveResult> profile_state_from_json(const Json& value,
                                                           std::string_view anchor,
                                                           std::string_view fallback_name) {
  if (anchor.empty()) return base::fail(std::string(kNoAnchorText));
  DouyinProfileFacts facts;
  scan_value(facts, value, anchor, 0);
  return decide_live_state(std::move(facts), anchor, fallback_name);
}

}  // namespace plumacast::sites::douyin

namespace plumacast::sites::douyin {

// A given address and id replace those in the result. The profile fills only empty fields, except
// that its name wins whenever it is not blank.
model::ResolveResult complete_douyin_result(model::ResolveResult result,
                                            std::string_view canonical_address,
                                            std::string_view account_id,
                                            const std::optional<model::ResolveResult>& profile) {
  if (!canonical_address.empty()) result.canonical_source = std::string(canonical_address);
  if (!account_id.empty()) result.account_id = std::string(account_id);
  if (profile) {
    if (!base::text::trim(profile->room_name).empty()) result.room_name = profile->room_name;
    if (result.account_id.empty() && !profile->account_id.empty())
      result.account_id = profile->account_id;
    if (result.avatar_url.empty()) result.avatar_url = profile->avatar_url;
    if (result.cover_url.empty()) result.cover_url = profile->cover_url;
    if (result.live_page_url.empty()) result.live_page_url = profile->live_page_url;
    // An offline result takes no session id from the profile.
    if (result.live_session_id.empty() && result.live)
      result.live_session_id = profile->live_session_id;
  }
  return result;
}

base::Result<model::ResolveResult> check_douyin_anchor(model::ResolveResult result,
                                                       std::string_view room_address) {
  const std::string id = resolve::douyin_sec_uid(room_address);
  // An address without an id fails even when the account id is empty too, so two unknowns never
  // count as a match.
  if (!id.empty() && id == result.account_id) return result;
  return base::fail(std::string(sites::douyin::kAnchorMismatchText));
}

}  // namespace plumacast::sites::douyin
