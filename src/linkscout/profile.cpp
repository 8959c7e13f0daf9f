/*
 * Finds a streamer's name and avatar in loosely shaped JSON, and for one platform also stream
 * addresses and the fields of a desktop page. Extraction goes from exact to vague: the platform's
 * own records, then a list of known paths, then a depth-limited search by key, each tried when the
 * one before gave nothing. The merge and page functions reshape their input and reuse that
 * extraction, so a change to the path or key tables reaches them too. Many helpers return pointers
 * into the caller's document, which must stay alive and unchanged while they are in use.
 */
#include "linkscout/profile.hpp"

#include <algorithm>
#include <array>

#include "linkscout/streams/page_state.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/regex.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout {

namespace {

// The root is depth 0, so a mapping at depth 7 still has its members tested and one at depth 8 is
// ignored. This also bounds the recursion on deeply nested replies.
constexpr int kMaxDepth = 7;

// The order is the priority: the first path that leads to a non-blank string wins. A path of one
// key looks at the top level alone.
const std::vector<KeyPath> kCommonNamePaths = {
    {"anchor_name"},
    {"anchorName"},
    {"uname"},
    {"user", "uname"},
    {"nickname"},
    {"nickName"},
    {"nick_name"},
    {"name"},
    {"user_name"},
    {"user", "nickname"},
    {"user", "name"},
    {"user", "user_name"},
    {"author", "nickname"},
    {"author", "name"},
    {"author", "userName"},
    {"author", "user_name"},
    {"author", "nick_name"},
    {"owner", "nickname"},
    {"anchor", "nickname"},
    {"broadCaster", "accountName"},
    {"broadcaster", "accountName"},
    {"user", "accountName"},
    {"user_info", "nickname"},
    {"data", "broadCaster", "accountName"},
    {"data", "user_info", "name"},
    {"data", "userInfo", "name"},
    {"data", "info", "name"},
    {"user_info", "name"},
    {"userInfo", "name"},
    {"actor", "name"},
    {"streamer", "name"},
    {"profile", "nickname"},
    {"profile", "name"},
};

// These are tested for membership, so their order has no effect; the document's own order decides.
// Keep the size equal to the number of entries: a larger one would add empty keys, which match a
// member with an empty name.
constexpr std::array<std::string_view, 13> kCommonNameKeys = {
    "accountName",  "name",        "nickname",    "screenName", "anchorName",
    "user_name",    "displayName", "screen_name", "nickName",   "userName",
    "display_name", "nick_name",   "anchor_name"};

// The value at a path may be a string, a list or a mapping, since _first_avatar_url digs further.
// Order matters: a top-level "cover" is taken before the avatar under "user", and the "face" under
// "user" before both.
const std::vector<KeyPath> kCommonAvatarPaths = {
    {"face"},
    {"user", "face"},
    {"avatar"},
    {"avatar_url"},
    {"avatarUrl"},
    {"avatarUrls"},
    {"avatar_urls"},
    {"avatar_hd"},
    {"headimgurl"},
    {"headImgUrl"},
    {"headurl"},
    {"headUrl"},
    {"head_urls"},
    {"headUrls"},
    {"headerUrl"},
    {"header_url"},
    {"cover"},
    {"cover_url"},
    {"coverUrl"},
    {"user", "avatar"},
    {"user", "avatar_url"},
    {"user", "avatarUrl"},
    {"author", "avatar"},
    {"author", "avatar_url"},
    {"author", "avatarUrl"},
    {"author", "avatar_urls"},
    {"author", "avatarUrls"},
    {"author", "head_urls"},
    {"author", "headUrls"},
    {"author", "headerUrl"},
    {"author", "header_url"},
    {"author", "photo"},
    {"author", "photoUrl"},
    {"author", "photo_url"},
    {"owner", "avatar"},
    {"anchor", "avatar"},
    {"broadCaster", "avatar"},
    {"broadCaster", "headImg"},
    {"broadCaster", "accountHeadImg"},
    {"broadcaster", "avatar"},
    {"data", "broadCaster", "avatar"},
    {"data", "broadCaster", "headImg"},
    {"data", "broadCaster", "accountHeadImg"},
    {"data", "user_info", "avatar_hd"},
    {"data", "user_info", "avatar"},
    {"data", "userInfo", "avatarUrl"},
    {"user_info", "avatar_hd"},
    {"userInfo", "avatarUrl"},
    {"actor", "avatar"},
    {"actor", "avatarUrl"},
    {"streamer", "avatar"},
    {"profile", "avatar"},
    {"profile", "avatarUrl"},
};

// For the deep search, which looks at key names at any level down to kMaxDepth. As with the name
// keys, order is irrelevant and the size must match the entries.
constexpr std::array<std::string_view, 38> kCommonAvatarKeys = {
    "img_url",    "header_url",    "face",         "head_image",  "avatar_url",  "avatar_large",
    "headImg",    "avatar_medium", "coverUrl",     "headimgurl",  "headUrls",    "picture",
    "image",      "avatar_hd",     "avatarLarge",  "avatarThumb", "headurl",     "face_url",
    "photo_url",  "avatarUrl",     "avatar_thumb", "head_urls",   "imageUrl",    "cover",
    "faceUrl",    "photoUrl",      "image_url",    "photo",       "headerUrl",   "headUrl",
    "headImgUrl", "img",           "avatarMedium", "avatar",      "avatar_urls", "cover_url",
    "avatarUrls", "accountHeadImg"};

// Owner comes before user and user before anchor, and within each the thumb is tried before the
// larger sizes.
const std::vector<KeyPath> kDouyinAvatarPaths = {
    {"owner", "avatar_thumb"},  {"owner", "avatar_medium"},  {"owner", "avatar_large"},
    {"user", "avatar_thumb"},   {"user", "avatar_medium"},   {"user", "avatar_large"},
    {"anchor", "avatar_thumb"}, {"anchor", "avatar_medium"}, {"anchor", "avatar_large"},
};

const std::vector<KeyPath> kKuaishouAvatarPaths = {
    {"author", "avatar"},     {"author", "headurl"},     {"author", "headUrl"},
    {"author", "headerUrl"},  {"author", "header_url"},  {"author", "head_urls"},
    {"author", "headUrls"},   {"author", "avatarUrl"},   {"author", "avatar_url"},
    {"author", "avatarUrls"}, {"author", "avatar_urls"}, {"author", "photo"},
    {"author", "photoUrl"},   {"author", "photo_url"},
};

// Unlike the common key table, this one is read in order, so "name" beats "nickname" when the
// author record has both.
constexpr std::array<std::string_view, 5> kKuaishouNameKeys = {"name", "userName", "user_name",
                                                               "nickname", "nick_name"};

bool has_content(const Value& v) {
  // Numbers, mappings and strings of blanks all count as no content.
  return v.is_string() && !plumacast::base::text::trim(v.get_ref<const std::string&>()).empty();
}

std::string trimmed(const Value& v) {
  // The value must be a string, since get_ref throws on any other type; callers check has_content
  // first.
  return std::string(plumacast::base::text::trim(v.get_ref<const std::string&>()));
}

const Value* member(const Value& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  // Null means the key is absent or the value is not a mapping. A member that is present but JSON
  // null gives a pointer to that null, so callers still have to test the value.
  return it == mapping.end() ? nullptr : &*it;
}

bool contains_key(std::span<const std::string_view> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The walk of the three deep searches; `own` is the first pass over one
// mapping's members.
template <class Own>
std::string deep_walk(const Value& value, int depth, const Own& own) {
  if (depth > kMaxDepth || value.is_null()) return {};
  if (value.is_array()) {
    // A list uses up a level of depth as a mapping does, and the first element that yields a text
    // ends the search.
    for (const auto& element : value) {
      std::string found = deep_walk(element, depth + 1, own);
      if (!found.empty()) return found;
    }
    return {};
  }
  if (!value.is_object()) return {};
  // All members of a mapping are tested before any is entered, so a near match beats a nested one:
  // {"a": {"name": "x"}, "name": "y"} gives "y" although "a" comes first.
  for (const auto& [key, v] : value.items()) {
    std::string found = own(key, v);
    if (!found.empty()) return found;
  }
  for (const auto& [key, v] : value.items()) {
    std::string found = deep_walk(v, depth + 1, own);
    if (!found.empty()) return found;
  }
  return {};
}

// The record of `key` when non-empty: a mapping, or a failure when it is
// something else.
plumacast::base::Result<const Value*> record_of(const Value& data, std::string_view key) {
  const Value* v = member(data, key);
  // An absent or empty record is a success that holds a null pointer, so callers have to check the
  // Result first and the pointer afterwards.
  if (v == nullptr || !non_empty(*v)) return nullptr;
  if (!v->is_object()) {
    return plumacast::base::fail("直播源解析失败：主播信息“" + std::string(key) + "”不是对象");
  }
  return v;
}

std::optional<Value> direct(const Value* record, std::string_view key) {
  if (record == nullptr) return std::nullopt;
  const Value* v = member(*record, key);
  if (v == nullptr || !non_empty(*v)) return std::nullopt;
  // Copies the value whatever its type and without trimming, so a name found this way can be a
  // number or carry outer blanks.
  return *v;
}

// The form-decoded query of a deeplink: empty values dropped, the first of
// a repeated name kept.
std::vector<std::pair<std::string, std::string>> deeplink_query(std::string_view link) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t q = link.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = link.substr(q + 1);
  // Without a '#', find gives npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  std::size_t pos = 0;
  // The last piece sets amp to the query's size and pos one past it, which ends the loop. An empty
  // query makes one round with an empty piece that has no '='.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      // Decoding follows the splitting, so an encoded '&' or '=' inside a value cannot cut it.
      std::string name = plumacast::resolve::url::form_decode(piece.substr(0, eq));
      std::string value = plumacast::resolve::url::form_decode(piece.substr(eq + 1));
      const bool seen =
          std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == name; });
      // An empty value does not claim its name: "a=&a=2&a=3" gives the single pair a, 2.
      if (!value.empty() && !seen) out.emplace_back(std::move(name), std::move(value));
    }
    pos = amp + 1;
  }
  return out;
}

std::string param(const std::vector<std::pair<std::string, std::string>>& query,
                  std::string_view name) {
  for (const auto& [n, v] : query) {
    // Trimmed here and not when stored; a value of blanks therefore comes back empty, like a name
    // that is missing.
    if (n == name) return std::string(plumacast::base::text::trim(v));
  }
  return {};
}

}  // namespace

std::span<const KeyPath> common_name_paths() {
  return kCommonNamePaths;
}
std::span<const std::string_view> common_name_keys() {
  return kCommonNameKeys;
}
std::span<const KeyPath> common_avatar_paths() {
  return kCommonAvatarPaths;
}
std::span<const std::string_view> common_avatar_keys() {
  return kCommonAvatarKeys;
}

bool non_empty(const Value& v) {
  // Judges by truth value: null, false, zero, "", [] and {} are empty. A string of blanks is not,
  // which is where this differs from has_content.
  switch (v.type()) {
    case Value::value_t::null:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

const Value* _deep_get(const Value& value, std::span<const std::string_view> path) {
  const Value* current = &value;
  for (std::string_view key : path) {
    // Each step needs a mapping, so a list on the way ends the lookup with null. An empty path
    // gives the value itself.
    current = member(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

std::string _first_avatar_url(const Value& value) {
  // A string is returned as it is, neither trimmed nor checked to be an address.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    for (const auto& element : value) {
      std::string found = _first_avatar_url(element);
      if (!found.empty()) return found;
    }
    return {};
  }
  if (!value.is_object()) return {};
  const Value* list = member(value, "url_list");
  // An empty "url_list" counts as missing, so that "urlList" gets its turn.
  if (list == nullptr || !non_empty(*list)) list = member(value, "urlList");
  if (list != nullptr && list->is_array()) {
    for (const auto& element : *list) {
      std::string found = _first_avatar_url(element);
      if (!found.empty()) return found;
    }
  }
  // Reached when the lists gave nothing. These members count as strings only, with no further
  // digging into lists or mappings.
  for (std::string_view key : {"url", "uri", "src"}) {
    const Value* v = member(value, key);
    if (v != nullptr && v->is_string()) return v->get<std::string>();
  }
  return {};
}

std::string _first_text(const Value& mapping, std::span<const KeyPath> paths) {
  for (const auto& path : paths) {
    const Value* v = _deep_get(mapping, path);
    // A path that leads to a number or a blank string is passed over, and the next one is tried.
    if (v != nullptr && has_content(*v)) return trimmed(*v);
  }
  return {};
}

std::string _first_avatar_from_paths(const Value& mapping, std::span<const KeyPath> paths) {
  for (const auto& path : paths) {
    const Value* v = _deep_get(mapping, path);
    if (v == nullptr) continue;
    std::string found = _first_avatar_url(*v);
    // A path may exist and still hold no address, such as an empty list; the search then goes on
    // with the next path.
    if (!found.empty()) return found;
  }
  return {};
}

std::string _deep_first_text_by_keys(const Value& value, std::span<const std::string_view> keys) {
  return deep_walk(value, 0, [&](const std::string& key, const Value& v) -> std::string {
    if (contains_key(keys, key) && has_content(v)) return trimmed(v);
    return {};
  });
}

std::string _deep_first_avatar_by_keys(const Value& value, std::span<const std::string_view> keys) {
  return deep_walk(value, 0, [&](const std::string& key, const Value& v) -> std::string {
    // An empty result here does not stop the walk: the value is entered in the second pass and may
    // hold another of the keys deeper down.
    if (contains_key(keys, key)) return _first_avatar_url(v);
    return {};
  });
}

std::string _deep_first_string_by_key(const Value& value, std::string_view key) {
  return deep_walk(value, 0, [&](const std::string& k, const Value& v) -> std::string {
    if (k == key && has_content(v)) return trimmed(v);
    return {};
  });
}

void write_fields(Value& doc, const Value& fields) {
  if (!doc.is_object() || !fields.is_object()) return;
  for (const auto& [key, v] : fields.items()) {
    // Empty values are skipped, so a source that found nothing cannot wipe out what the document
    // already has. Non-empty ones overwrite.
    if (non_empty(v)) doc[key] = v;
  }
}

plumacast::base::Result<Value> extract_profile_fields(const Value& data,
                                                      std::string_view platform_word) {
  if (!data.is_object()) return plumacast::base::fail("直播源解析失败：直播数据不是对象");
  const std::string platform = plumacast::resolve::text::ascii_lower(platform_word);
  std::optional<Value> name;
  if (platform == "douyin") {
    // All three records are checked before any is used, so a malformed "anchor" fails the
    // extraction even when "owner" already has a nickname.
    auto owner = record_of(data, "owner");
    if (!owner) return plumacast::base::fail(owner.error());
    auto user = record_of(data, "user");
    if (!user) return plumacast::base::fail(user.error());
    auto anchor = record_of(data, "anchor");
    if (!anchor) return plumacast::base::fail(anchor.error());
    // The user record stands in when there is no owner record at all. An owner without a nickname
    // leads on to the anchor, not to the user.
    const Value* owner_record = *owner != nullptr ? *owner : *user;
    name = direct(owner_record, "nickname");
    if (!name) name = direct(*anchor, "nickname");
  } else if (platform == "kuaishou") {
    auto author = record_of(data, "author");
    if (!author) return plumacast::base::fail(author.error());
    for (std::string_view key : kKuaishouNameKeys) {
      // Once a name is set the remaining keys are passed over. A missing author record is a null
      // pointer, which direct() turns into no name.
      if (!name) name = direct(*author, key);
    }
  }
  if (!name) name = direct(&data, "anchor_name");
  if (!name) {
    // From here on names are non-blank strings and come trimmed, unlike those taken by direct().
    std::string common = _first_text(data, kCommonNamePaths);
    if (common.empty()) common = _deep_first_text_by_keys(data, kCommonNameKeys);
    if (!common.empty()) name = Value(std::move(common));
  }

  std::string avatar;
  if (platform == "douyin") avatar = _first_avatar_from_paths(data, kDouyinAvatarPaths);
  if (platform == "kuaishou") avatar = _first_avatar_from_paths(data, kKuaishouAvatarPaths);
  // Each wider search runs while avatar is still empty, so the platform's own paths keep their
  // priority.
  if (avatar.empty()) avatar = _first_avatar_from_paths(data, kCommonAvatarPaths);
  if (avatar.empty()) avatar = _deep_first_avatar_by_keys(data, kCommonAvatarKeys);

  Value fields = Value::object();
  if (name && non_empty(*name)) fields["anchor_name"] = *name;
  if (!avatar.empty()) {
    // An address without a scheme takes that of its page, and there is no page here:
    // "//host/a.jpg" gets "https:" put in front.
    if (avatar.starts_with("//")) avatar.insert(0, "https:");
    fields["avatar"] = avatar;
    fields["avatar_url"] = avatar;
  }
  return fields;
}

Value merge_rednote_raw_fields(const Value* data, const Value& raw) {
  Value merged = data != nullptr && data->is_object() ? *data : Value::object();
  static const std::array<std::string_view, 2> kRoomPath = {"liveStream", "roomData"};
  const Value* room = _deep_get(raw, kRoomPath);
  static const Value kEmpty = Value::object();
  if (room == nullptr || !non_empty(*room)) room = &kEmpty;
  const Value* room_info = member(*room, "roomInfo");
  if (room_info == nullptr || !room_info->is_object()) room_info = &kEmpty;
  const Value* host_info = member(*room, "hostInfo");
  if (host_info == nullptr || !host_info->is_object()) host_info = &kEmpty;

  std::optional<std::string> deeplink;
  const Value* own = member(*room_info, "deeplink");
  // The room's own link is preferred, but it has to be an audience link; otherwise the whole raw
  // reply is searched.
  if (own != nullptr && own->is_string() &&
      own->get_ref<const std::string&>().find("live_audience") != std::string::npos) {
    deeplink = own->get<std::string>();
  } else {
    std::string found = _deep_first_string_by_key(raw, "deeplink");
    // The search yields one link, the first in walk order, and just that one is tested. If it is
    // of another kind the room is treated as having no link.
    if (found.find("live_audience") != std::string::npos) deeplink = std::move(found);
  }

  if (!deeplink) {
    Value user = Value::object();
    // Wrapped under "user" so that the common paths starting with that key, such as user then
    // nickname, match the host's fields.
    user["user"] = *host_info;
    if (auto fields = extract_profile_fields(user, "rednote")) write_fields(merged, *fields);
    return merged;
  }

  const auto query = deeplink_query(*deeplink);
  Value name;
  // "nickName" is tried first and "nickname" counts only while no name is set. Values from the
  // host record come before those in the link.
  for (std::string_view key : {"nickName", "nickname"}) {
    const Value* v = member(*host_info, key);
    if (name.is_null() && v != nullptr && non_empty(*v)) name = *v;
  }
  // A missing parameter makes this an empty string, which the non_empty test below drops, so a
  // name already in merged survives.
  if (name.is_null()) name = param(query, "host_nickname");
  Value avatar;
  if (const Value* v = member(*host_info, "avatar"); v != nullptr && non_empty(*v)) avatar = *v;
  if (avatar.is_null()) avatar = param(query, "host_avatar");
  const std::string stream = param(query, "flvUrl");

  if (non_empty(name)) merged["anchor_name"] = name;
  if (non_empty(avatar)) {
    merged["avatar"] = avatar;
    merged["avatar_url"] = avatar;
  }
  if (!stream.empty()) {
    // Both start as the text from the link, which is what gets stored if it does not parse as a
    // URL.
    std::string flv = stream;
    std::string hls = stream;
    if (auto u = plumacast::resolve::url::Url::parse(stream)) {
      const std::string host = plumacast::resolve::text::ascii_lower(u->host_or_empty());
      if (host == kRednoteCdnPlayHost || host == kRednoteCdnLiveHost) {
        // Builds a fresh https URL on the play host and carries over path, query and fragment. A
        // port or credentials in the original are thereby left behind, and the live host is
        // replaced by the play host.
        plumacast::resolve::url::Url rebuilt = *plumacast::resolve::url::Url::parse(
            "https://" + std::string(kRednoteCdnPlayHost) + "/");
        rebuilt.set_path_segments(u->path_segments());
        rebuilt.set_query(u->query());
        rebuilt.set_fragment(u->fragment());
        u = std::move(rebuilt);
      }
      // Has to be taken before the path is changed below, or flv would hold the playlist address.
      flv = u->serialize();
      std::vector<std::string> segments = u->path_segments();
      if (!segments.empty()) {
        std::string& last = segments.back();
        if (last.size() >= 4 && plumacast::resolve::text::iequals_ascii(
                                    std::string_view(last).substr(last.size() - 4), ".flv")) {
          // The ending is matched without regard to case, so "12.FLV" becomes "12.m3u8". With any
          // other ending the path stays the same and hls equals flv.
          last.replace(last.size() - 4, 4, ".m3u8");
        }
      }
      u->set_path_segments(std::move(segments));
      hls = u->serialize();
    }
    merged["flv_url"] = flv;
    merged["m3u8_url"] = hls;
    merged["record_url"] = hls;
  }
  return merged;
}

Value extract_rednote_desktop_profile(std::string_view page) {
  Value fields = Value::object();
  if (page.empty()) return fields;
  // The (?s) lets the dot cross line breaks, and the lazy group stops at the first closing script
  // tag that follows.
  static const plumacast::resolve::regex::Regex kState = plumacast::resolve::regex::Regex::must(
      R"((?s)window\.__INITIAL_STATE__\s*=\s*(.*?)</script>)");
  // A title "Name - 小红书" gives "Name"; the pattern ignores case and allows blanks around the dash.
  static const plumacast::resolve::regex::Regex kTitle =
      plumacast::resolve::regex::Regex::must(R"((?is)<title>\s*(.*?)\s*-\s*小红书\s*</title>)");
  Value state = Value::object();
  if (auto m = kState.find(page)) {
    // The assignment may end in semicolons, which are not part of the JSON and would make the
    // parse fail.
    std::string_view captured = plumacast::base::text::trim(m->group(page, 1));
    while (!captured.empty() && captured.back() == ';') captured.remove_suffix(1);
    // The state is a script literal and may contain undefined, which JSON does not know. If the
    // parse still fails, state stays empty and the title can supply the name.
    if (auto parsed = plumacast::base::json::parse(undefined_to_null(captured),
                                                   plumacast::base::json::Repeats::last_wins)) {
      state = std::move(*parsed);
    }
  }
  static const std::array<std::string_view, 3> kBasicPath = {"user", "userPageData", "basicInfo"};
  const Value* basic = _deep_get(state, kBasicPath);
  // Just the nickname and the picture are handed on, so the extraction cannot pick up another
  // person's name from elsewhere in the page state.
  Value input = Value::object();
  if (basic != nullptr && basic->is_object()) {
    if (const Value* nick = member(*basic, "nickname")) input["nickname"] = *nick;
    const Value* images = member(*basic, "images");
    // "imageb" is the fallback when "images" is missing or empty; whichever is chosen may be a
    // string, a list or a mapping.
    if (images == nullptr || !non_empty(*images)) images = member(*basic, "imageb");
    if (images != nullptr) input["avatar"] = *images;
  }
  if (auto extracted = extract_profile_fields(input, "rednote")) fields = std::move(*extracted);
  // The title is read when the page state gave no name. An avatar found without a name is kept.
  if (!fields.contains("anchor_name")) {
    if (auto m = kTitle.find(page)) {
      const std::string_view name = plumacast::base::text::trim(m->group(page, 1));
      if (!name.empty()) fields["anchor_name"] = std::string(name);
    }
  }
  return fields;
}

Value fetch_rednote_desktop_profile(streams::Resolver& resolver, std::string_view address,
                                    Budget& budget) {
  static constexpr streams::Timeout kPageTimeout{20000};
  const streams::Headers headers = {
      {"user-agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/126.0.0.0 Safari/537.36"},
      {"referer", std::string(kRednoteExplorePage)},
      {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8"},
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (budget.spent()) break;
    std::string target(address);
    // The first attempt uses the address as given; later ones add the parameter unless it is
    // there. "/u/1" gets '?' in front of it and "/u/1?a=b" gets '&'. target is rebuilt from
    // address each round, so the addition does not pile up.
    if (attempt > 0 && target.find("xsec_source=") == std::string::npos) {
      target += target.find('?') != std::string::npos ? "&" : "?";
      target += "xsec_source=pc_feed";
    }
    if (auto page = resolver.page_request(target, headers, budget.cut(kPageTimeout))) {
      Value fields = extract_rednote_desktop_profile(*page);
      // One of the two fields is enough to stop; a page with neither counts as a failed attempt,
      // like a request that failed.
      if (fields.contains("anchor_name") || fields.contains("avatar")) return fields;
    }
    // The waits are 1 s and 2 s, with none after the third attempt. When the budget cannot hold
    // one, the caller gets an empty object rather than an error.
    if (attempt < 2 && !budget.wait(std::chrono::seconds(attempt + 1))) break;
  }
  return Value::object();
}

}  // namespace linkscout
