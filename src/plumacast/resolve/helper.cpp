/*
 * Runs the linkscout helper for a room, picks one JSON object out of its output and maps it to a
 * ResolveResult or a failure text. The path is run_stream_resolver, parse_helper_output on stdout
 * and then stderr, resolve_result_from_helper_json, and last drop_streams_on_local_names, which
 * may still turn a live answer into one that is not live. Stream addresses pass two host checks:
 * one on the host as written while they are collected, one on the host's resolved form after
 * mapping. The only shared state is the installed Douyin cross-check, read and replaced under a
 * mutex.
 */
#include "plumacast/resolve/helper.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "plumacast/base/json.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/local_host.hpp"
#include "plumacast/resolve/phrases.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve {

namespace {

// Guards g_cross_check, which may be installed on one thread while another is resolving a room.
std::mutex g_cross_check_mutex;
DouyinCrossCheck g_cross_check;

// Hands out a copy taken under the lock, so the callback itself runs with the mutex free and a
// slow check does not block install_douyin_cross_check.
DouyinCrossCheck douyin_cross_check() {
  std::lock_guard lock(g_cross_check_mutex);
  return g_cross_check;
}

using Kind = HelperJson::value_t;

// The order is a priority: first_text takes the first of these keys that holds a text.
constexpr std::array<std::string_view, 5> kRoomNameKeys = {"room_name", "anchor_name", "anchorName",
                                                           "nickname", "name"};
constexpr std::array<std::string_view, 4> kAccountIdKeys = {"account_id", "room_id", "anchor_id",
                                                            "user_id"};
// The order here does not matter. find_url_in_json walks the document and asks whether a member's
// name is in the list, so the document's key order decides between two matches.
const std::vector<std::string_view> kAvatarKeys = {"avatar",       "avatar_url",  "avatarUrl",
                                                   "avatar_thumb", "head_url",    "headUrl",
                                                   "face",         "user_avatar", "anchor_avatar"};
const std::vector<std::string_view> kCoverKeys = {"cover",      "cover_url", "coverUrl",
                                                  "room_cover", "roomCover", "keyframe",
                                                  "user_cover", "thumbnail"};
// Members are collected in this order, which decides only between addresses of equal score.
constexpr std::array<std::string_view, 7> kStreamKeys = {
    "stream_url", "flv_url", "m3u8_url", "record_url", "play_url", "url", "backup_urls"};
constexpr std::array<std::string_view, 3> kLivePageKeys = {"live_url", "room_url", "livePageUrl"};
constexpr std::array<std::string_view, 3> kMessageKeys = {"message", "status", "error"};
// These are not alternatives: each one present is read, and a single one that says live is enough.
constexpr std::array<std::string_view, 3> kLiveKeys = {"live", "is_live", "live_status"};

constexpr std::string_view kLoginPrefix = "平台明确要求登录或安全验证：";
constexpr std::string_view kRateLimitPrefix = "平台临时限制，软件将自动重试：";

// Null means the key is absent or the value is no object; a member that is present but JSON null
// comes back as a real pointer. The pointer leads into the document and is valid only while that
// document lives unchanged.
const HelperJson* member(const HelperJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty text still counts as a text; other types are treated like an absent member.
const std::string* text_member(const HelperJson& object, std::string_view key) {
  const HelperJson* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool is_blank(std::string_view s) {
  return base::text::trim(s).empty();
}

// Text that does not parse and JSON that is no object give the same empty answer, so callers can
// simply go on to the next piece of output.
std::optional<HelperJson> parse_object(std::string_view text) {
  auto parsed = base::json::parse(text, base::json::Repeats::last_wins);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return HelperJson(*parsed);
}

// The lines are views into the given text, not copies; parse_helper_output relies on this to span
// several of them by pointer. A final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed for a last line without a newline: npos + 1 wraps to 0, nothing would be removed, and
    // the loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Trailing blanks are allowed but indentation is not, so the closing brace of a nested object, or
// one followed by a comma, is not taken for the end of the document.
bool is_bare_line(std::string_view line, char c) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line.size() == 1 && line[0] == c;
}

// The member's failure flag: set unless null, false, 0 or a blank text.
bool error_is_set(const HelperJson* error) {
  if (error == nullptr) return false;
  switch (error->type()) {
    case Kind::null:
      return false;
    case Kind::boolean:
      return error->get<bool>();
    case Kind::number_integer:
      return error->get<std::int64_t>() != 0;
    case Kind::number_unsigned:
      return error->get<std::uint64_t>() != 0;
    case Kind::number_float:
      return true;
    case Kind::string:
      return !is_blank(error->get_ref<const std::string&>());
    default:
      return true;  // arrays, objects
  }
}

// Login or verification wins over a rate limit when a message mentions both. The helper's own
// words are kept after the prefix.
std::string failure_text(std::string_view message) {
  if (mentions_login_or_verification(message))
    return std::string(kLoginPrefix) + std::string(message);
  if (mentions_rate_limit(message)) return std::string(kRateLimitPrefix) + std::string(message);
  return "直播解析失败：" + std::string(message);
}

// Tells a clear yes or no from a value that merely leans one way. A live_status of 2 is live for
// says_live but not explicit here, so without a stream address it ends as a failure instead of a
// state.
bool is_explicit_state(const HelperJson& v) {
  if (v.is_boolean()) return true;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1;
  if (v.is_string()) {
    static constexpr std::string_view kWords[] = {"1",      "0",       "true",   "live",  "false",
                                                  "online", "offline", "直播中", "未开播"};
    const std::string lower = text::unicode_lower(v.get_ref<const std::string&>());
    return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
  }
  return false;
}

// Looser than is_explicit_state for numbers: anything above zero is live. Types not handled here,
// such as null or a float, say not live.
bool says_live(const HelperJson& v) {
  if (v.is_boolean()) return v.get<bool>();
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values too and
  // reading one above the signed range as int64 would turn it negative.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
  if (v.is_string()) {
    const std::string lower = text::ascii_lower(v.get_ref<const std::string&>());
    return lower == "1" || lower == "true" || lower == "live" || lower == "online" ||
           lower == "直播中";
  }
  return false;
}

// A key whose value is not a text is passed over, but an empty text ends the search. A room_name
// of "" therefore wins over a filled nickname.
template <std::size_t N>
const std::string* first_text(const HelperJson& doc, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const std::string* s = text_member(doc, key)) return s;
  }
  return nullptr;
}

// Only the first key that holds a text is tried. If that text is not usable the result is empty,
// even when a later key has a good address.
std::string live_page(const HelperJson& doc, std::string_view platform_word) {
  const std::string* text = first_text(doc, kLivePageKeys);
  if (text == nullptr) return "";
  if (platform_word == "douyin") return douyin_live_room_url(*text).value_or("");
  auto u = url::Url::parse(*text);
  if (u && (u->scheme() == "http" || u->scheme() == "https")) return u->serialize();
  return "";
}

// Catches documents that report no error and exit normally but whose message tells of a check that
// did not work, so they are not read as "not live".
bool mentions_unsuccessful_check(std::string_view message) {
  static constexpr std::string_view kWords[] = {"failed", "timeout", "timed out", "超时", "失败",
                                                "异常",   "blocked", "denied",    "拦截"};
  const std::string lower = text::unicode_lower(message);
  for (std::string_view word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A text that begins with "http://" or "https://", the first one in an
// array, or the first in an object's member values.
std::optional<std::string> first_usable_url(const HelperJson& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.starts_with("http://") || s.starts_with("https://")) return s;
    return std::nullopt;
  }
  if (v.is_array() || v.is_object()) {
    // Goes down to any depth, so a picture given as an object with a list of addresses inside
    // yields its first usable one.
    for (const auto& item : v) {
      if (auto found = first_usable_url(item)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<HelperJson> parse_helper_output(std::string_view text) {
  if (auto whole = parse_object(text)) return whole;
  const std::vector<std::string_view> lines = split_lines(text);
  // Runs from an unindented "{" to the next unindented "}", the last first.
  // The next closing line of every line comes from one backward pass, so a
  // start never scans forward on its own; and as runs that share a closing
  // line overlap, the bytes handed to the parser are held to a multiple of
  // the text: hostile output costs linear time, a real document (runs that
  // do not overlap) is never held back.
  std::vector<std::size_t> next_close(lines.size() + 1, lines.size());
  // The extra last slot holds lines.size(), meaning that no closing line follows. For the lines
  // "{", "x", "}", "log" the table is 2, 2, 2, 4, 4.
  for (std::size_t i = lines.size(); i-- > 0;) {
    next_close[i] = is_bare_line(lines[i], '}') ? i : next_close[i + 1];
  }
  // Twice the text covers runs that do not overlap, whose lengths add up to at most the text once,
  // and leaves the same again for failed overlapping tries.
  std::size_t parse_budget = 2 * text.size();
  for (std::size_t start = lines.size(); start-- > 0;) {
    if (!is_bare_line(lines[start], '{')) continue;
    // start + 1 is at most lines.size(), which is the extra slot, so an opening brace on the last
    // line finds no end instead of reading past the table.
    const std::size_t end = next_close[start + 1];
    if (end == lines.size()) continue;
    // Both lines are views into the same text, so the bytes between them are the run with its line
    // breaks intact.
    const char* begin = lines[start].data();
    const char* stop = lines[end].data() + lines[end].size();
    const auto length = static_cast<std::size_t>(stop - begin);
    // A run too long for what is left is skipped without ending the search, since an earlier
    // opening line may have a nearer closing line and a shorter run.
    if (length > parse_budget) continue;
    parse_budget -= length;
    if (auto run = parse_object(std::string_view(begin, length))) return run;
  }
  // Last try, for a document printed on one line among log lines. Going backwards lets the latest
  // one win.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (auto line = parse_object(lines[i])) return line;
  }
  return std::nullopt;
}

// Spaces are held back until a further character arrives, which trims both ends and folds runs: "
// a \n b " becomes "a b". The limit counts code points, not bytes, so a multi-byte character is
// never cut.
std::string output_excerpt(std::string_view text) {
  constexpr std::size_t kMax = 240;
  std::string out;
  std::size_t count = 0;
  bool pending_space = false;
  while (!text.empty() && count < kMax) {
    std::string_view before = text;
    // next_code_point shortens the view, and the difference in size gives the bytes it consumed.
    // They are copied as they are, even when no code point came back.
    auto cp = text::next_code_point(text);
    const std::string_view bytes = before.substr(0, before.size() - text.size());
    if (cp && base::text::is_unicode_space(*cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++count;
      pending_space = false;
      // The joining space counts too and may be the last one allowed; without this check the next
      // character would make 241.
      if (count == kMax) break;
    }
    out.append(bytes);
    ++count;
  }
  return out;
}

// Pieces are looked for anywhere in the address, and each group counts once. An https address with
// ".flv" and "h264" gets 50 + 20 + 5 = 75; an http one with ".m3u8" and "hevc" gets -30.
std::int32_t stream_url_score(std::string_view address) {
  const std::string lower = text::ascii_lower(address);
  const auto has = [&](std::string_view piece) { return lower.find(piece) != std::string::npos; };
  std::int32_t score = 0;
  if (has(".flv")) score += 50;
  if (has("h264") || has("avc")) score += 20;
  if (has("h265") || has("hevc")) score -= 30;
  if (lower.starts_with("https://")) score += 5;
  return score;
}

// Finds are appended and `refused` is added to, so a caller can gather several members into one
// list and one count. Repeated addresses are kept here.
void collect_stream_urls(const HelperJson& value, std::vector<std::string>& out,
                         std::size_t* refused) {
  if (value.is_array() || value.is_object()) {
    for (const auto& item : value) collect_stream_urls(item, out, refused);
    return;
  }
  if (!value.is_string()) return;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() < 4) return;
  bool stream = s.starts_with("rtmp://") || s.starts_with("rtmps://");
  // The extension may stand anywhere, for example before a query string, and in any case; the
  // scheme has to be lower case.
  if (!stream && s.starts_with("http")) {
    const std::string lower = text::ascii_lower(s);
    for (std::string_view ext : {".flv", ".m3u8", ".mp4", ".ts"}) {
      stream = stream || lower.find(ext) != std::string::npos;
    }
  }
  if (!stream) return;
  // The host as the URL parser writes it: "0x7f.1" and "[::ffff:10.0.0.1]"
  // are read as the addresses they name.
  const auto parsed = url::Url::parse(s);
  // An address that does not parse or names no host is refused and counted as well, because its
  // host cannot be checked.
  if (!parsed || !parsed->host() || net::is_refused_stream_host(*parsed->host())) {
    if (refused != nullptr) ++*refused;
    return;
  }
  // The helper's own spelling is kept; the parsed form served only for the host check.
  out.push_back(s);
}

// A member with a matching name but no usable address does not end the search. With "face" at the
// top and "avatar" inside a nested object, "face" is found first, since nested objects wait until
// the object's own members are done.
std::optional<std::string> find_url_in_json(const HelperJson& value,
                                            const std::vector<std::string_view>& keys) {
  if (value.is_array()) {
    for (const auto& item : value) {
      if (auto found = find_url_in_json(item, keys)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member_value] : value.items()) {
    const bool named = std::any_of(keys.begin(), keys.end(),
                                   [&](std::string_view k) { return text::iequals_ascii(key, k); });
    if (!named) continue;
    if (auto found = first_usable_url(member_value)) return found;
  }
  for (const auto& item : value) {
    if (auto found = find_url_in_json(item, keys)) return found;
  }
  return std::nullopt;
}

// For the platform word "huya", the text "huya:7312", the text "7312" and the number 7312 all give
// "huya:7312", so they compare as one live session. An empty result stands for no usable id.
std::string live_session_key(std::string_view platform_word, const HelperJson* value) {
  if (value == nullptr) return "";
  std::string raw;
  if (value->is_string()) {
    raw = value->get<std::string>();
  } else if (value->is_number_unsigned() && value->get<std::uint64_t>() > 0) {
    raw = std::to_string(value->get<std::uint64_t>());
  } else if (value->is_number_integer() && value->get<std::int64_t>() > 0) {
    raw = std::to_string(value->get<std::int64_t>());
  } else {
    return "";
  }
  // linkscout writes its ids already keyed ("huya:7312…"); read as a bare
  // id the colon would empty the key, and with it every hold and restart
  // that compares live sessions of its platforms.
  const std::string prefix = std::string(platform_word) + ":";
  if (raw.starts_with(prefix)) raw.erase(0, prefix.size());
  // Checked after the prefix is gone, so the 128 bytes apply to the bare id, and "huya:0" is
  // rejected just like "0".
  if (raw == "0" || raw.empty() || raw.size() > 128) return "";
  // Some ids have parts of their own: Douyu's room and broadcast start
  // ("9999:1765790000"), Weibo's live id ("1022:5001"). A part is never
  // empty.
  if (raw.front() == ':' || raw.back() == ':' || raw.find("::") != std::string::npos) return "";
  // What is left keyed by a platform word is another platform's id, or
  // ours keyed twice.
  if (const auto colon = raw.find(':');
      colon != std::string::npos && platform_from_word(raw.substr(0, colon))) {
    return "";
  }
  for (char c : raw) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == ':';
    if (!ok) return "";
  }
  return std::string(platform_word) + ":" + raw;
}

// Stricter than says_live: words such as "live" and numbers such as 2 stay unknown, and so does a
// missing member.
Tristate json_tristate_bool(const HelperJson* value) {
  if (value == nullptr) return Tristate::unknown;
  if (value->is_boolean()) return value->get<bool>() ? Tristate::yes : Tristate::no;
  if (value->is_number_unsigned() || value->is_number_integer()) {
    if (*value == 1) return Tristate::yes;
    if (*value == 0) return Tristate::no;
    return Tristate::unknown;
  }
  if (value->is_string()) {
    const std::string lower = text::ascii_lower(value->get_ref<const std::string&>());
    if (lower == "1" || lower == "true") return Tristate::yes;
    if (lower == "0" || lower == "false") return Tristate::no;
  }
  return Tristate::unknown;
}

// Containers count by what they hold, at any depth: [0, ""] has no content, while [0, "x"] has. A
// float counts whatever its value.
bool json_has_content(const HelperJson* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case Kind::null:
      return false;
    case Kind::boolean:
      return value->get<bool>();
    case Kind::number_integer:
      return value->get<std::int64_t>() != 0;
    case Kind::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case Kind::number_float:
      return true;
    case Kind::string:
      return !is_blank(value->get_ref<const std::string&>());
    case Kind::array:
    case Kind::object:
      for (const auto& item : *value) {
        if (json_has_content(&item)) return true;
      }
      return false;
    default:
      return false;
  }
}

base::Result<model::ResolveResult> resolve_result_from_helper_json(const HelperJson& doc,
                                                                   bool exited_ok,
                                                                   std::string_view platform_word,
                                                                   std::string_view fallback_name) {
  // 1. Failure gate.
  const HelperJson* error = member(doc, "error");
  // A non-zero exit fails the document even if it lists streams, so nothing below has to consider
  // a run that broke off.
  if (!exited_ok || error_is_set(error)) {
    std::string message = "直播源解析失败";
    // A message member that is present but not a text leaves the default wording in place; the
    // error text is consulted only when there is no message member at all.
    if (const HelperJson* m = member(doc, "message")) {
      if (m->is_string()) message = m->get<std::string>();
    } else if (error != nullptr && error->is_string()) {
      message = error->get<std::string>();
    }
    return base::fail(failure_text(message));
  }

  // 2, 3. Live state.
  bool explicit_state = false;
  bool live_flag = false;
  // The flags are joined with "or": live = false together with live_status = 1 counts as live.
  for (std::string_view key : kLiveKeys) {
    if (const HelperJson* v = member(doc, key)) {
      explicit_state = explicit_state || is_explicit_state(*v);
      live_flag = live_flag || says_live(*v);
    }
  }

  model::ResolveResult r;
  r.platform = std::string(platform_word);
  // 4. Names and pictures.
  const std::string* name = first_text(doc, kRoomNameKeys);
  // The fallback is used only when none of the keys holds a text.
  r.room_name = name != nullptr ? *name : std::string(fallback_name);
  if (const std::string* id = first_text(doc, kAccountIdKeys)) r.account_id = *id;
  r.avatar_url = find_url_in_json(doc, kAvatarKeys).value_or("");
  r.cover_url = find_url_in_json(doc, kCoverKeys).value_or("");

  // 5. Stream candidates, best first; of equal scores the later one first.
  std::vector<std::string> candidates;
  std::size_t refused = 0;
  for (std::string_view key : kStreamKeys) {
    if (const HelperJson* v = member(doc, key)) collect_stream_urls(*v, candidates, &refused);
  }
  // The sort is ascending and is reversed afterwards, which also turns round equal scores.
  // Addresses A, B, C collected in that order with 55, 55 and 5 sort to C, A, B and end as B, A,
  // C.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return stream_url_score(a) < stream_url_score(b);
  });
  std::reverse(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (!candidates.empty()) {
    r.stream_url = candidates.front();
    r.backup_urls.assign(candidates.begin() + 1, candidates.end());
  }

  // 6-8.
  r.live_page_url = live_page(doc, platform_word);
  // A text in "status" or "error" can become the message as well, and then passes through the same
  // phrase checks below.
  const std::string* message = first_text(doc, kMessageKeys);
  r.message = message != nullptr ? *message : (live_flag ? "直播中" : "未开播");
  const HelperJson* session = member(doc, "live_session_id");
  // The nested id is looked up only when live_session_id is absent; a null member is kept and
  // gives an empty key.
  if (session == nullptr && doc.is_object()) {
    const char* pointer = platform_word == "kuaishou" ? "/extra/liveStream/id"
                          : platform_word == "douyin" ? "/extra/room/id_str"
                                                      : nullptr;
    if (pointer != nullptr) {
      const HelperJson::json_pointer p(pointer);
      // at() throws for a path that does not exist, so contains() has to come first.
      if (doc.contains(p)) session = &doc.at(p);
    }
  }
  r.live_session_id = live_session_key(platform_word, session);

  // A document whose every stream names this machine or the user's network
  // is not a room to record, whatever it says of its state.
  if (candidates.empty() && refused > 0) {
    // Returned as a successful answer before the phrase checks, so the refusal text is not tested
    // for words that would make it a failure. With even one accepted address this branch is not
    // taken.
    r.live = false;
    r.message = std::string(net::kLocalStreamRefused);
    return r;
  }

  // 9, 10.
  r.live = live_flag || !r.stream_url.empty();
  // The phrase checks come before the state checks so that the specific cause is reported instead
  // of the general text about a missing state or stream.
  if (mentions_login_or_verification(r.message))
    return base::fail(std::string(kLoginPrefix) + r.message);
  if (mentions_rate_limit(r.message)) return base::fail(std::string(kRateLimitPrefix) + r.message);
  if (mentions_unsuccessful_check(r.message)) return base::fail("直播检测未成功：" + r.message);
  // With no stream, live = false passes as a plain "not live", while a document without a clear
  // flag becomes a failure, so silence is not mistaken for the end of a broadcast.
  if (!explicit_state && r.stream_url.empty())
    return base::fail("解析器未返回可靠的开播状态，正在等待重试");
  // Together with the check above this ensures that a live result leaves here with a stream_url.
  if (r.live && r.stream_url.empty()) {
    return base::fail("已识别主播开播，但没有获取到可录制的直播源，请重新检测");
  }
  return r;
}

void drop_streams_on_local_names(model::ResolveResult& r) {
  if (r.stream_url.empty()) return;
  std::vector<std::string> kept;
  // The main address goes in front of the backups, so the order by score survives and the best
  // remaining one moves up: if A of A, B, C is dropped, B becomes the stream and C the only
  // backup.
  kept.push_back(std::move(r.stream_url));
  for (auto& backup : r.backup_urls) kept.push_back(std::move(backup));
  std::erase_if(kept, [](const std::string& address) {
    const auto parsed = url::Url::parse(address);
    if (!parsed || !parsed->host()) return true;
    // http and https hosts go through one check and other schemes, such as rtmp, through another;
    // a new scheme lands in the second unless it is added here.
    const bool guarded = parsed->scheme() == "http" || parsed->scheme() == "https";
    return guarded ? net::is_refused_resolved_stream_host(*parsed->host())
                   : net::is_refused_unguarded_stream_host(*parsed->host());
  });
  // The entries were moved from and hold no meaningful text any more, so they are cleared before
  // either way out.
  r.backup_urls.clear();
  if (kept.empty()) {
    // As when every address names this machine as written.
    r.stream_url.clear();
    r.live = false;
    r.message = std::string(net::kLocalStreamRefused);
    return;
  }
  r.stream_url = std::move(kept.front());
  r.backup_urls.assign(std::make_move_iterator(kept.begin() + 1),
                       std::make_move_iterator(kept.end()));
}

base::Result<model::ResolveResult> run_stream_resolver(const model::Room& room,
                                                       const model::Settings& settings,
                                                       std::string_view platform_word,
                                                       std::stop_token stop) {
  // Without the program there is nothing to run, and its lookup error is passed on as it is.
  auto program = os::sidecar_path(kHelperProgram);
  if (!program) return base::fail(program.error());
  os::SidecarFailure failure;
  auto ran =
      os::run_sidecar(*program, {std::string(platform_word), room.source, settings.quality, "1"},
                      kHelperTimeout, settings.proxy, std::move(stop), &failure);
  if (!ran) {
    switch (failure.kind) {
      // The system's own error text is preferred; the general one stands in when there is none.
      case os::SidecarFailureKind::start:
        return base::fail("无法启动解析器 linkscout：" + (failure.system_error.empty()
                                                              ? ran.error().message
                                                              : failure.system_error));
      case os::SidecarFailureKind::timeout:
        // The 45 is written out in the text and has to be changed together with kHelperTimeout.
        return base::fail("解析器 45 秒内未返回结果（超时），已结束解析进程");
      default:
        return base::fail(ran.error());
    }
  }
  // Both streams are put through valid_utf8 before parsing and quoting, as the helper's bytes come
  // with no promise about their encoding.
  const std::string out = text::valid_utf8(ran->stdout_bytes);
  const std::string err = text::valid_utf8(ran->stderr_bytes);
  auto document = parse_helper_output(out);
  // stderr is searched only when stdout holds no document, so an object logged there does not
  // displace the real answer.
  if (!document) document = parse_helper_output(err);
  if (!document) {
    // stderr is quoted first as the likelier place for a reason, and stdout only when stderr is
    // blank.
    return base::fail("解析器未返回有效结果：" + output_excerpt(is_blank(err) ? out : err));
  }
  // A second reading of the same document by the Douyin profile decision:
  // only when both agree on the state is it taken as confirmed.
  std::optional<bool> profile_live;
  if (platform_word == "douyin" && douyin_url_kind(room.source) == DouyinUrlKind::profile) {
    // The copy may be an empty function when nothing is installed; profile_live then stays unset
    // and the answer unconfirmed.
    if (DouyinCrossCheck check = douyin_cross_check()) {
      profile_live = check(*document, douyin_sec_uid(room.source), room.name);
    }
  }
  auto mapped =
      resolve_result_from_helper_json(*document, ran->exit_code == 0, platform_word, room.name);
  // Has to run before the comparison below, as it can set live to false. If the check says live
  // but all addresses are dropped here, the two differ and the state is not confirmed.
  if (mapped) drop_streams_on_local_names(*mapped);
  if (mapped && profile_live && *profile_live == mapped->live) {
    mapped->profile_state_confirmed = true;
  }
  return mapped;
}

// Replaces the previous check; a caller that already took its copy finishes with the old one. An
// empty function switches the second reading off.
void install_douyin_cross_check(DouyinCrossCheck check) {
  std::lock_guard lock(g_cross_check_mutex);
  g_cross_check = std::move(check);
}

}  // namespace plumacast::resolve
