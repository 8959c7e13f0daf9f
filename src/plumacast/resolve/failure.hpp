#pragma once
// Rules between the resolvers and their users: the category of a failure
// text, the check that a fresh Douyin answer may replace the stream of a
// running recording, and the memory of the stream addresses a recording
// session has used.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"
#include "plumacast/model/results.hpp"

namespace plumacast::resolve {

enum class FailureCategory : std::uint8_t {
  session_token = 0,
  rate_limited = 1,
  verification = 2,
  login = 3,
  forbidden = 4,
  network = 5,
  parse = 6,
  no_stream = 7,
  component_missing = 8,
  unknown = 9,
};

// By keyword, the first table that matches winning (verification before
// login, before rate limits, ...); `unknown` when none does.
FailureCategory classify_failure_text(std::string_view text);

// Per recording session: the stream addresses and hosts it has used, and
// how many recoveries repeated.
struct StreamUrlMemory {
  std::set<std::string> urls;
  std::set<std::string> hosts;
  std::uint32_t repeat_count = 0;
};

// Keeps the usable, unexpired addresses of a live Douyin answer (at most 16
// examined), addresses on new hosts and new addresses first. `now_unix`:
// seconds since the Unix epoch. An answer that is not live or needs
// verification passes unchanged.
base::Result<model::ResolveResult> check_douyin_resume_result(model::ResolveResult result,
                                                              const StreamUrlMemory& memory,
                                                              std::int64_t now_unix);

void remember_stream_urls(StreamUrlMemory& memory, bool reset, bool count,
                          std::string_view address);

// The lower-case host of the text as a URL; nothing when it does not parse
// or has no host.
std::optional<std::string> url_host(std::string_view text);

// "当前媒体线路：{host}；本轮其余候选 {n} 个".
std::string media_line_text(const model::ResolveResult& result);

}  // namespace plumacast::resolve
