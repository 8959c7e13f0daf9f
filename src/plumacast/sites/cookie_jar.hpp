#pragma once
// An in-memory cookie store for one HTTP client: the cookies its responses
// set are sent back on later requests to the same site, and forgotten when
// the client goes. Nothing is ever written to disk.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/resolve/url.hpp"

namespace plumacast::platform {

inline constexpr std::size_t kCookieJarLimit = 128;    // cookies kept
inline constexpr std::size_t kCookieSizeLimit = 4096;  // name and value bytes

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // One Set-Cookie value received from `from`. A cookie for another site,
  // one without a name or one too large is ignored; an expired one removes
  // its stored namesake.
  void store(const url::Url& from, std::string_view set_cookie,
             Clock::time_point now = Clock::now());

  // The Cookie header value for a request to `to` ("a=1; b=2"), empty when
  // no stored cookie applies.
  std::string header_for(const url::Url& to, Clock::time_point now = Clock::now()) const;

  std::size_t size() const;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // lower case, no leading dot
    bool host_only = true;
    std::string path;
    bool secure = false;
    std::optional<Clock::time_point> expires;  // none: for the client's lifetime
    std::uint64_t created = 0;                 // insertion order
  };
  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_ = 0;
};

}  // namespace plumacast::platform
