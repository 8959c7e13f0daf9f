/*
 * Checks the rules that decide whether a saved TikTok login can be used: which hosts belong to the
 * site, which cookies are well formed, how old a session may be and which status is shown. The
 * first two tests feed boundary values straight to the rule functions. The fixture tests write a
 * record to the cache path, then ask for its status and session. Those answers go through one
 * process-wide state that remembers the load, so a test that wants the disk read again must reset
 * it first. A fake clock supplies the time.
 */
#include "plumacast/logins/tiktok/login.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "../login_support.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins::tiktok {
namespace {

using login_test::TempApp;
using model::Cookie;
using model::Payload;

// payload() stores the digest of this address and st() asks with it by default, so the two match
// unless a test passes another line.
const std::string kProxy = "http://127.0.0.1:8899";

TEST(TikTokLoginRules, SiteHosts) {
  struct Case {
    std::string host;
    bool site;
  };
  // Leading dots and letter case are ignored, but an empty label inside the name, a trailing dot
  // or an underscore is refused. The 63 and 64 character rows sit on either side of the DNS label
  // limit.
  const Case cases[] = {
      {"tiktok.com", true},
      {"www.tiktok.com", true},
      {"..WWW.TikTok.COM", true},
      {".tiktok.com", true},
      {"", false},
      {"...", false},
      {"nottiktok.com", false},
      {"tiktok.com.evil.net", false},
      {"a..tiktok.com", false},
      {std::string(63, 'a') + ".tiktok.com", true},
      {std::string(64, 'a') + ".tiktok.com", false},
      {"a_b.tiktok.com", false},
      {"tiktok.com.", false},
      {"tiktokcdn.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_site_host(c.host), c.site) << c.host;
  // Each label has 9 characters, so no label is too long. The loop stops at 250 characters, and
  // adding the 10 of tiktok.com gives 260, over the 253 a DNS name may have.
  std::string long_host;
  while (long_host.size() < 250) long_host += "abcdefghi.";
  EXPECT_FALSE(is_site_host(long_host + "tiktok.com"));
}

TEST(TikTokLoginRules, Cookies) {
  const std::int64_t now = 1'800'000'000;
  // Valid as it stands, so each row below changes one field and the result can be blamed on that
  // field. An expiry of 0 marks a session cookie, not one that ran out in 1970.
  const Cookie good{"sid_tt", "abc", ".tiktok.com", "/", 0, true};
  struct Case {
    const char* what;
    void (*change)(Cookie&);
    bool valid;
  };
  const Case cases[] = {
      {"session cookie", [](Cookie&) {}, true},
      {"expires later", [](Cookie& c) { c.expires = 1'800'000'000.5; }, true},
      {"expires now", [](Cookie& c) { c.expires = 1'800'000'000; }, false},
      {"expired", [](Cookie& c) { c.expires = 1; }, false},
      {"NaN", [](Cookie& c) { c.expires = std::nan(""); }, false},
      {"infinity", [](Cookie& c) { c.expires = std::numeric_limits<double>::infinity(); }, false},
      {"other domain", [](Cookie& c) { c.domain = ".example.com"; }, false},
      {"empty name", [](Cookie& c) { c.name = ""; }, false},
      {"256-byte name", [](Cookie& c) { c.name = std::string(256, 'n'); }, true},
      {"257-byte name", [](Cookie& c) { c.name = std::string(257, 'n'); }, false},
      {"name with space", [](Cookie& c) { c.name = "a b"; }, false},
      {"empty value", [](Cookie& c) { c.value = ""; }, false},
      {"value with ;", [](Cookie& c) { c.value = "a;b"; }, false},
      {"value with space", [](Cookie& c) { c.value = "a b"; }, false},
      {"8192-byte value", [](Cookie& c) { c.value = std::string(8192, 'v'); }, true},
      {"8193-byte value", [](Cookie& c) { c.value = std::string(8193, 'v'); }, false},
      {"non-ASCII value", [](Cookie& c) { c.value = "值"; }, false},
      {"path without /", [](Cookie& c) { c.path = "a"; }, false},
      {"empty path", [](Cookie& c) { c.path = ""; }, false},
      {"path with ;", [](Cookie& c) { c.path = "/a;b"; }, false},
      {"1025-byte path", [](Cookie& c) { c.path = "/" + std::string(1024, 'p'); }, false},
      {"not secure", [](Cookie& c) { c.secure = false; }, true},
  };
  for (const auto& c : cases) {
    Cookie cookie = good;
    c.change(cookie);
    EXPECT_EQ(cookie_is_valid(cookie, now), c.valid) << c.what;
  }
}

class TikTokLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    use_clock(clock_);
    // The state outlives each test, so a record loaded by an earlier one would otherwise answer
    // here.
    shared().state = {};
  }
  void TearDown() override { shared().state = {}; }
  std::int64_t now() const { return login_test::unix_seconds(clock_); }
  Payload payload() const {
    Payload p{1, true, now(), logins::proxy_digest(kProxy), {}};
    p.cookies.push_back({"tt_csrf", "c", ".tiktok.com", "/", 0, true});
    // The session cookie must stay at index 1: later tests erase it or expire it by that position.
    p.cookies.push_back({"sid_tt", "s", ".tiktok.com", "/", 0, true});
    return p;
  }
  void save(const Payload& p) { ASSERT_TRUE(save_cache(*cache_path(app_), p)); }
  model::LoginStatus st(std::string_view proxy = kProxy) { return status(app_, proxy).value(); }

  os::FakeClock clock_;
  TempApp app_;
};

TEST_F(TikTokLogin, SessionAges) {
  struct Case {
    const char* what;
    std::int64_t saved_offset;
    bool valid;
  };
  // Seven days are 7 * 86400 = 604800 seconds, and that exact age still passes. A record from the
  // future is accepted up to 300 seconds ahead.
  const Case cases[] = {
      {"just saved", 0, true},
      {"seven days", -604800, true},
      {"seven days and a second", -604801, false},
      {"300 s ahead", 300, true},
      {"301 s ahead", 301, false},
  };
  for (const auto& c : cases) {
    Payload p = payload();
    p.saved_at = now() + c.saved_offset;
    EXPECT_EQ(session_is_valid(p, kProxy, now()), c.valid) << c.what;
  }
  Payload p = payload();
  // Subtracting the smallest 64-bit value from the current time would overflow, so the age has to
  // be clamped to a huge one, which counts as too old.
  p.saved_at = std::numeric_limits<std::int64_t>::min();
  EXPECT_FALSE(session_is_valid(p, kProxy, now())) << "the age saturates";
  p = payload();
  EXPECT_FALSE(session_is_valid(p, "http://127.0.0.1:1", now()));
  // Whitespace around the proxy is trimmed before the comparison, so this is still the same line.
  EXPECT_TRUE(session_is_valid(p, "  " + kProxy + "\r\n", now()));
  p.cookies.erase(p.cookies.begin() + 1);
  EXPECT_FALSE(session_is_valid(p, kProxy, now())) << "no session cookie";
  p = payload();
  p.cookies.push_back({"sessionid", "x", ".example.com", "/", 0, true});
  EXPECT_TRUE(session_is_valid(p, kProxy, now())) << "an invalid other cookie changes nothing";
}

TEST_F(TikTokLogin, StatusFromTheRecord) {
  EXPECT_EQ(st().status, "logged_out");
  EXPECT_EQ(st().saved_at, "");
  EXPECT_FALSE(authorized_session(app_, kProxy));

  // The status call above already settled that there is no record. Without this reset the one
  // saved next would not be read.
  shared().state = {};
  save(payload());
  auto s = st();
  EXPECT_EQ(s.status, "ready");
  EXPECT_EQ(s.label, "已保存授权会话");
  EXPECT_EQ(s.saved_at, logins::saved_at_text(now()));
  auto session = authorized_session(app_, kProxy);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session_is_current(*session));

  shared().state.verified = true;
  EXPECT_EQ(st().label, "授权会话已验证");

  // Another line: expired, no session; the same line again restores it.
  EXPECT_EQ(st("http://127.0.0.1:1").status, "expired");
  EXPECT_FALSE(authorized_session(app_, "http://127.0.0.1:1"));
  EXPECT_TRUE(session_is_current(*session)) << "the currency test ignores the line";

  // Seven days and a second later.
  clock_.advance(std::chrono::seconds(604801));
  EXPECT_EQ(st().status, "expired");
  EXPECT_FALSE(session_is_current(*session));
  EXPECT_FALSE(authorized_session(app_, kProxy));
}

TEST_F(TikTokLogin, StatusRowsAndWithheldSessions) {
  save(payload());
  ASSERT_EQ(st().status, "ready");
  // Taken before any flag is set, because a login in progress withholds new sessions.
  auto session = *authorized_session(app_, kProxy);
  auto& state = shared().state;

  // The flags below pile up without being reset, which shows their precedence: an error outranks a
  // login in progress, and clearing outranks both.
  state.logging_in = true;
  EXPECT_EQ(st().status, "checking");
  EXPECT_FALSE(authorized_session(app_, kProxy));
  EXPECT_TRUE(session_is_current(session)) << "logging in does not end a session in use";
  state.last_error = "出错";
  EXPECT_EQ(st().status, "error");
  EXPECT_EQ(st().message, "出错");
  EXPECT_FALSE(session_is_current(session));
  state.clearing = true;
  EXPECT_EQ(st().status, "clearing");
  state = {};
  // The record is still on disk, but a state marked as loaded is believed without reading it, so
  // the empty state means logged out.
  state.loaded = true;
  EXPECT_EQ(st().status, "logged_out");
  state.generation = 5;
  EXPECT_FALSE(session_is_current(session));
}

TEST_F(TikTokLogin, DamagedRecordsAtLoad) {
  const auto path = *cache_path(app_);
  struct Case {
    const char* what;
    // The makers capture the path and the fixture, so a plain function pointer, as in the cookie
    // table, cannot hold them.
    std::function<void()> make;
    const char* status;
  };
  const Case cases[] = {
      {"directory", [&] { std::filesystem::create_directories(path); }, "error"},
      {"empty file", [&] { std::ofstream(path).flush(); }, "error"},
      {"65537 bytes", [&] { std::ofstream(path) << std::string(65537, 'x'); }, "error"},
      {"257 cookies",
       [&] {
         Payload p = payload();
         while (p.cookies.size() < 257) p.cookies.push_back(p.cookies.back());
         save(p);
       },
       "error"},
      {"another domain",
       [&] {
         Payload p = payload();
         // One foreign cookie makes the whole record damaged at load, although session_is_valid
         // merely ignores such a cookie.
         p.cookies.push_back({"a", "b", ".example.com", "/", 0, true});
         save(p);
       },
       "error"},
      {"only the session cookie expired",
       [&] {
         Payload p = payload();
         // The record is well formed and just out of date, so it reports expired and not damaged.
         p.cookies[1].expires = 5;
         save(p);
       },
       "expired"},
      {"256 cookies",
       [&] {
         Payload p = payload();
         while (p.cookies.size() < 256) p.cookies.push_back(p.cookies.front());
         save(p);
       },
       "ready"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    // A failed load is remembered, so without this reset the error of one row would carry over to
    // the next.
    shared().state = {};
    c.make();
    auto s = st();
    EXPECT_EQ(s.status, c.status) << c.what;
    if (s.status == "error") {
      EXPECT_EQ(s.message, kDamagedText) << c.what;
      EXPECT_TRUE(std::filesystem::exists(path)) << c.what;
      // Not read again in this run, even once the file is good.
      std::filesystem::remove_all(path);
      save(payload());
      EXPECT_EQ(st().status, "error") << c.what;
    }
  }
}

}  // namespace
}  // namespace plumacast::logins::tiktok
