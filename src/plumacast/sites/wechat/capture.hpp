#pragma once
// The WeChat Channels capture: the helper wechat-capture reads the stream
// of the live room open in desktop WeChat, and the address becomes a room of
// platform "wechat". The watch rounds start the same helper aimed at one
// live window and read the same reply.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::sites::wechat {

// The helper's reply in its decoded output: the first line that is one JSON
// object once trimmed, else the whole trimmed text when that is one object
// (a pretty-printed reply). Log lines that happen to be a bare number or a
// quoted string are never taken, so they cannot hide the reply below them.
std::optional<base::json::Value> first_json_line(std::string_view text);

}  // namespace plumacast::sites::wechat

namespace plumacast::sites::wechat {

// The reply of wechat-capture, read key by key: a key that holds another
// JSON type than its own counts as absent.
struct CaptureReply {
  bool ok = false;  // only the literal true
  std::optional<std::string> stream_url;
  std::optional<std::string> message;
  std::optional<std::string> display_name;
  std::optional<std::string> identity;
};

CaptureReply read_capture_reply(const base::json::Value& v);

// A captured address may become a room source only when it is an absolute
// http(s) URL without white space, control characters or credentials, at
// most 16,384 bytes long, whose host is not this machine or the local
// network: ffmpeg opens whatever the source says (file:, concat:, ...).
base::Status check_stream_address(std::string_view address);

// The command: waits 3 s on the core's clock, runs the helper (18 s, no
// proxy: it reads local windows), stores the room and answers the result.
base::Result<model::ResolveResult> capture_wechat(core::CoreState& core, std::stop_token stop = {});

}  // namespace plumacast::sites::wechat
