#pragma once
// The in-memory cookie store of the HTTP clients: the cookies a response
// sets are sent back on later requests to the same site by every client
// that holds the store, and forgotten when the last holder goes. Nothing is
// ever written to disk. Safe to use from several threads.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve::net {

// Room for a whole saved login session (256 cookies, names up to 256 bytes,
// values up to 8192) while a site cannot make the store grow without end.
inline constexpr std::size_t kCookieJarLimit = 256;          // cookies kept
inline constexpr std::size_t kCookieSizeLimit = 256 + 8192;  // name and value bytes

class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // One Set-Cookie value received from `from`. A cookie for another site,
  // one without a name or one too large is ignored; an expired one removes
  // its stored namesake. True when the cookie is now stored.
  bool store(const url::Url& from, std::string_view set_cookie,
             Clock::time_point now = Clock::now());

  // A cookie handed over rather than received (a saved session): a
  // Set-Cookie text that names its Domain, taken as set by that domain over
  // https. False when it names none or the store refuses it.
  bool add(std::string_view set_cookie, Clock::time_point now = Clock::now());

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

}  // namespace plumacast::resolve::net
