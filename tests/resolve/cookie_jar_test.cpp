#include "plumacast/resolve/cookie_jar.hpp"

#include <gtest/gtest.h>

namespace plumacast::resolve {
namespace {

url::Url at(std::string_view address) {
  return *url::Url::parse(address);
}

TEST(CookieJar, ScopeRules) {
  const auto now = resolve::net::CookieJar::Clock::now();
  struct Case {
    std::string from, set_cookie, to, expected;
  };
  const Case cases[] = {
      // Host-only without Domain: the same host, not its subdomains.
      {"https://live.kuaishou.com/", "did=1", "https://live.kuaishou.com/u/a", "did=1"},
      {"https://kuaishou.com/", "did=1", "https://live.kuaishou.com/", ""},
      // Domain reaches subdomains, with or without its leading dot.
      {"https://live.kuaishou.com/", "did=1; Domain=.kuaishou.com", "https://v.kuaishou.com/",
       "did=1"},
      {"https://live.kuaishou.com/", "did=1; domain=KUAISHOU.com", "https://kuaishou.com/x",
       "did=1"},
      // A foreign, a bare top-level or a look-alike domain is refused.
      {"https://live.kuaishou.com/", "did=1; Domain=example.com", "https://example.com/", ""},
      {"https://live.kuaishou.com/", "did=1; Domain=com", "https://live.kuaishou.com/", ""},
      {"https://live.kuaishou.com/", "did=1; Domain=kuaishou.com", "https://evilkuaishou.com/", ""},
      // Paths: the default is the request's directory; /u does not cover /users.
      {"https://live.kuaishou.com/u/a", "p=1", "https://live.kuaishou.com/u/b", "p=1"},
      {"https://live.kuaishou.com/u/a", "p=1", "https://live.kuaishou.com/", ""},
      {"https://live.kuaishou.com/", "p=1; Path=/u", "https://live.kuaishou.com/users", ""},
      {"https://live.kuaishou.com/", "p=1; Path=/u", "https://live.kuaishou.com/u/x", "p=1"},
      // Secure: only set over https and only sent over https.
      {"https://live.kuaishou.com/", "s=1; Secure", "http://live.kuaishou.com/", ""},
      {"http://live.kuaishou.com/", "s=1; Secure", "https://live.kuaishou.com/", ""},
      // Expiry: Max-Age beats Expires; a date in the past stores nothing.
      {"https://live.kuaishou.com/", "e=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
       "https://live.kuaishou.com/", ""},
      {"https://live.kuaishou.com/", "e=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
       "https://live.kuaishou.com/", "e=1"},
      {"https://live.kuaishou.com/", "e=1; Max-Age=0", "https://live.kuaishou.com/", ""},
      // Malformed values are ignored.
      {"https://live.kuaishou.com/", "novalue", "https://live.kuaishou.com/", ""},
      {"https://live.kuaishou.com/", "=1", "https://live.kuaishou.com/", ""},
      {"https://live.kuaishou.com/", std::string("a=\x01"), "https://live.kuaishou.com/", ""},
      {"https://live.kuaishou.com/", "big=" + std::string(resolve::net::kCookieSizeLimit, 'x'),
       "https://live.kuaishou.com/", ""},
  };
  for (const auto& c : cases) {
    resolve::net::CookieJar jar;
    jar.store(at(c.from), c.set_cookie, now);
    EXPECT_EQ(jar.header_for(at(c.to), now), c.expected) << c.from << " " << c.set_cookie;
  }
}

TEST(CookieJar, ReplacesExpiresAndOrdersCookies) {
  const auto now = resolve::net::CookieJar::Clock::now();
  const auto site = at("https://live.kuaishou.com/u/a");
  resolve::net::CookieJar jar;
  jar.store(site, "a=1; Path=/", now);
  jar.store(site, "b=2; Path=/u", now);
  jar.store(site, "c=3; Path=/; Max-Age=10", now);
  // Longer paths first, then in order of arrival.
  EXPECT_EQ(jar.header_for(site, now), "b=2; a=1; c=3");
  jar.store(site, "a=9; Path=/", now);
  EXPECT_EQ(jar.header_for(site, now), "b=2; c=3; a=9");
  // A cookie whose Max-Age ran out is no longer sent.
  EXPECT_EQ(jar.header_for(site, now + std::chrono::seconds(10)), "b=2; a=9");
  // Max-Age 0 removes the stored namesake.
  jar.store(site, "b=; Path=/u; Max-Age=0", now);
  EXPECT_EQ(jar.header_for(site, now), "c=3; a=9");
}

TEST(CookieJar, HoldsABoundedNumberOfCookies) {
  const auto now = resolve::net::CookieJar::Clock::now();
  const auto site = at("https://live.kuaishou.com/");
  resolve::net::CookieJar jar;
  for (std::size_t i = 0; i <= resolve::net::kCookieJarLimit; ++i) {
    jar.store(site, "k" + std::to_string(i) + "=v", now);
  }
  EXPECT_EQ(jar.size(), resolve::net::kCookieJarLimit);
  const std::string header = jar.header_for(site, now);
  EXPECT_EQ(header.find("k0=v"), std::string::npos);  // the oldest went
  EXPECT_NE(header.find("k" + std::to_string(resolve::net::kCookieJarLimit) + "=v"),
            std::string::npos);
}

// A saved session's cookies arrive without a response: they must name the
// domain they belong to, and then reach that domain's hosts only.
TEST(CookieJar, HandedOverCookiesNameTheirDomain) {
  const auto now = resolve::net::CookieJar::Clock::now();
  struct Case {
    std::string set_cookie, to, expected;
    bool stored;
  };
  const Case cases[] = {
      {"sessionid=s1; Domain=.tiktok.com; Path=/; Secure", "https://www.tiktok.com/@a/live",
       "sessionid=s1", true},
      {"sessionid=s1; Domain=.tiktok.com; Path=/; Secure", "https://pull-f5.tiktokcdn.com/a.flv",
       "", true},
      {"sessionid=s1; Domain=.tiktok.com; Path=/; Secure", "http://www.tiktok.com/", "", true},
      {"sid=1; Domain=www.tiktok.com; Path=/live", "https://www.tiktok.com/", "", true},
      {"sid=1; Path=/", "https://www.tiktok.com/", "", false},
      {"sid=1; Domain=.; Path=/", "https://www.tiktok.com/", "", false},
      {"sid=1; Domain=com; Path=/", "https://www.tiktok.com/", "", false},
      {"sid=" + std::string(8192, 'v') + "; Domain=.tiktok.com", "https://www.tiktok.com/",
       "sid=" + std::string(8192, 'v'), true},
  };
  for (const auto& c : cases) {
    resolve::net::CookieJar jar;
    EXPECT_EQ(jar.add(c.set_cookie, now), c.stored) << c.set_cookie.substr(0, 60);
    EXPECT_EQ(jar.header_for(at(c.to), now), c.expected)
        << c.set_cookie.substr(0, 60) << " " << c.to;
  }
}

}  // namespace
}  // namespace plumacast::resolve
