/*
 * Reads parsed platform replies without throwing on a missing or mistyped member: member does the
 * lookup, and the other readers add a check of the kind on top of it. live_word and
 * refusal_message turn a platform's own words into this module's results and failure texts.
 * room_from_path stands apart and works on an address, not on a reply.
 */
#include "linkscout/streams/reply.hpp"

#include "linkscout/streams/http.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace linkscout::streams::reply {

// The pointer leads into `mapping`, so it must not outlive it. A JSON null that is present gives a
// pointer, not nullptr.
const Value* member(const Value& mapping, std::string_view key) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(key);
  return it == mapping.end() ? nullptr : &*it;
}

const Value* at(const Value& mapping, std::initializer_list<std::string_view> path) {
  const Value* current = &mapping;
  // A step into something that is no object ends in nullptr through member; an empty path gives
  // `mapping` itself.
  for (std::string_view key : path) {
    current = member(*current, key);
    if (current == nullptr) return nullptr;
  }
  return current;
}

const Value* object(const Value& mapping, std::string_view key) {
  const Value* v = member(mapping, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Value* array(const Value& mapping, std::string_view key) {
  const Value* v = member(mapping, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

std::string text(const Value& mapping, std::string_view key) {
  const Value* v = member(mapping, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string id_text(const Value& mapping, std::string_view key) {
  const Value* v = member(mapping, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  // Tested before the signed case, because is_number_integer is also true for unsigned numbers:
  // 18446744073709551615 read as signed would come out as -1.
  if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return {};
}

plumacast::base::Result<bool> live_word(const Value& mapping, std::string_view key,
                                        std::int64_t live, std::int64_t offline) {
  const Value* v = member(mapping, key);
  if (v != nullptr && v->is_number_integer()) {
    const std::int64_t word = v->get<std::int64_t>();
    if (word == live) return true;
    if (word == offline) return false;
  }
  return plumacast::base::fail(std::string(http::kUnreadable));
}

std::string refusal_message(std::string_view platform_text) {
  // Lower-casing lets "Captcha" and "LOGIN" match. The order of the tests decides mixed texts: one
  // with both "验证" and "登录" counts as a security check.
  const std::string lower = plumacast::resolve::text::ascii_lower(platform_text);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("不存在")) return std::string(http::kRoomUnknown);
  if (has("验证") || has("captcha")) return std::string(http::kCaptcha);
  if (has("登录") || has("login")) return std::string(http::kLoginWall);
  return std::string(http::kUnreadable);
}

plumacast::base::Result<std::string> room_from_path(std::string_view address,
                                                    std::string_view domain) {
  const std::string invalid = std::string(http::kStreamStep) + "直播间地址无效";
  auto u = plumacast::resolve::url::Url::parse(plumacast::base::text::trim(address));
  if (!u || (u->scheme() != "http" && u->scheme() != "https"))
    return plumacast::base::fail(invalid);
  if (!http::host_in(u->host_or_empty(), domain)) return plumacast::base::fail(invalid);
  const auto& segments = u->path_segments();
  if (segments.empty() || !plumacast::resolve::text::is_id_text(segments.front(), 1, 64)) {
    return plumacast::base::fail(invalid);
  }
  // Later segments are ignored: /123/abc gives "123".
  return segments.front();
}

}  // namespace linkscout::streams::reply
