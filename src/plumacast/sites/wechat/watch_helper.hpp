#pragma once
// The exchange with wechat-watch, the only program that touches WeChat's
// windows for the assisted watch: one request per run, passed as one base64
// argument, and one strict JSON reply on standard output.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/model/logins.hpp"

namespace plumacast::sites::wechat {

// Bytes of standard output a reply may take.
inline constexpr std::size_t kMaxReplyBytes = 32768;

// A request object, its keys in byte order as the helper expects: "bind"
// carries no binding, "restore" also the live window's ticket.
base::json::Value make_request(std::string_view action, std::string_view name,
                               const model::Binding* binding = nullptr,
                               const model::Ticket* ticket = nullptr);

// Compact UTF-8 JSON of the request, base64 (standard alphabet, padded).
std::string encode_request(const base::json::Value& request);

// The whole standard output as one UiReply: white space around one object
// only, no repeated key in the reply or its binding and ticket, every value
// of its own type (null only for an absent binding or ticket).
base::Result<model::UiReply> read_reply(std::string_view output);

// Runs wechat-watch once (20 s, no proxy: it drives local windows). A reply
// with ok false is an answer, not a failure.
base::Result<model::UiReply> run_helper(base::json::Value request, std::stop_token stop = {});

}  // namespace plumacast::sites::wechat
