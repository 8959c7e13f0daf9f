#pragma once
// The stream-resolving library: one resolver per platform word, each serving
// the fetches of its platform's stream data and the stream step that turns
// that data into a stream record.
//
// Every operation is synchronous and answers a JSON value or a failure whose
// message is the Chinese text the result document carries. Requests happen
// only in the fetches and the page request; the stream step is pure. Each
// request takes at most the time-out it is given.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"

namespace linkscout::streams {

using Value = plumacast::base::json::Value;
using Timeout = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The longest a fetch's request or a page request may take.
inline constexpr Timeout kRequestTimeout{12000};

struct ResolverOptions {
  int orientation = 1;                 // Douyin: 2 takes the portrait streams
  std::optional<std::string> cookies;  // Kuaishou "", Taobao the user's cookie text
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Stream data (a mapping) of the room at `address`.
  virtual plumacast::base::Result<Value> web_fetch(std::string_view address, Timeout timeout) = 0;
  // The platform's reply as it came (Taobao: a mapping whose "data" holds
  // the room record).
  virtual plumacast::base::Result<Value> web_fetch_raw(std::string_view address,
                                                       Timeout timeout) = 0;
  virtual plumacast::base::Result<Value> app_fetch(std::string_view address, Timeout timeout) = 0;
  // The platform's raw room data of its app interface.
  virtual plumacast::base::Result<Value> app_fetch_raw(std::string_view address,
                                                       Timeout timeout) = 0;
  // The stream record of `data` for the quality word.
  virtual plumacast::base::Result<Value> stream_step(const Value& data,
                                                     std::string_view quality) = 0;
  // The body of one page, as UTF-8 text.
  virtual plumacast::base::Result<std::string> page_request(std::string_view address,
                                                            const Headers& headers,
                                                            Timeout timeout) = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // Nothing for a word outside the served platforms.
  virtual std::unique_ptr<Resolver> resolver_for(std::string_view word,
                                                 const ResolverOptions& options) = 0;
};

// The platform words a library may serve.
std::span<const std::string_view> platform_words();

// The library on the network.
Library& network_library();

}  // namespace linkscout::streams
