#pragma once
// Reading platform replies: members of a given kind, texts and ids, and the
// room part of a room address.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "linkscout/streams/library.hpp"

namespace linkscout::streams::reply {

const Value* member(const Value& mapping, std::string_view key);
// The value at the end of a path of mapping keys, if every step is there.
const Value* at(const Value& mapping, std::initializer_list<std::string_view> path);
const Value* object(const Value& mapping, std::string_view key);
const Value* array(const Value& mapping, std::string_view key);
// The member when it is a text, else "".
std::string text(const Value& mapping, std::string_view key);
// A text, or an integer written exactly (ids over 2^53 included), else "".
std::string id_text(const Value& mapping, std::string_view key);

// The platform's live word: the integer under `key` equal to `live` (true)
// or `offline` (false); any other value, or none, is an unreadable reply.
plumacast::base::Result<bool> live_word(const Value& mapping, std::string_view key,
                                        std::int64_t live, std::int64_t offline);

// The failure a platform's refusal text stands for: an unknown room
// ("不存在"), a security check ("验证", "captcha"), a login ("登录",
// "login"), else an unreadable reply.
std::string refusal_message(std::string_view platform_text);

// The first path segment of an http(s) address on `domain` (or a host below
// it), when it is made of id characters.
plumacast::base::Result<std::string> room_from_path(std::string_view address,
                                                    std::string_view domain);

}  // namespace linkscout::streams::reply
