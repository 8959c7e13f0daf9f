#pragma once
// linkscout: resolves one room through the stream-resolving library and
// prints one JSON document.
//
//   linkscout <platform> <url> [quality] [orientation]
//
// Exit 0 with the result document (stream form or failure form), 1 with a
// one-line failure object when the room could not be fetched, 2 with the
// usage line.

#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "linkscout/budget.hpp"
#include "linkscout/streams/library.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/os/clock.hpp"

namespace linkscout {

using Environment = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kUsage = "usage: linkscout platform url [quality]";
inline constexpr std::string_view kNoStream = "未开播或未解析到直播流";
inline constexpr std::string_view kTaobaoCookiesVariable = "KOVRA_TAOBAO_COOKIES";

struct Request {
  std::string platform;  // trimmed, lower-cased
  std::string address;   // trimmed
  std::string quality;   // trimmed, "OD" when not given
  int orientation = 1;
};

// The process environment as the run reads it.
Environment environment_of(char** environ_list);

// `args` without the program name; nothing with fewer than two.
std::optional<Request> read_arguments(std::span<const std::string> args);

// The whole program: prints to `out` and answers the exit status.
int run(std::span<const std::string> args, const Environment& env, streams::Library& library,
        plumacast::os::Clock& clock, std::ostream& out);

// The result document of one room, or the failure that ends the run.
plumacast::base::Result<plumacast::base::json::Value> resolve(const Request& request,
                                                              const Environment& env,
                                                              streams::Library& library,
                                                              Budget& budget);

// The stream form from the stream record's JSON text, else the failure form
// with `message` (or the no-stream text when it is empty); the profile
// fields of `data` written into it.
plumacast::base::Result<plumacast::base::json::Value> format_resolver_payload(
    const plumacast::base::json::Value* data, std::string_view platform,
    std::optional<std::string_view> json_text, std::string_view message = {});

plumacast::base::json::Value without_profile_only_fields(const plumacast::base::json::Value* data);

}  // namespace linkscout
