/*
 * Drives a one-slot result cache with a hand-moved clock, then checks two lookup rules through
 * tables of inputs. In the cache test each step builds on the entry left by the one before, so the
 * order of stores, clock moves and reads matters.
 */
#include "plumacast/resolve/page_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace plumacast::resolve {
namespace {

using namespace std::chrono_literals;

model::ResolveResult live(std::string name) {
  model::ResolveResult r;
  r.live = true;
  r.platform = "bigo";
  r.room_name = std::move(name);
  r.backup_urls = {"https://b/1.flv"};
  return r;
}

TEST(ResolveCache, ExpiryAndReplacement) {
  os::FakeClock clock;
  auto slot = new_resolve_cache("12345", clock);
  EXPECT_EQ(slot->room_id, "12345");
  EXPECT_FALSE(cached_resolve_result(*slot));

  cache_resolve_result(*slot, live("A"));
  // 29.9 s is still fresh; the next 100 ms makes exactly 30 s, which already counts as expired.
  clock.advance(29900ms);
  auto read = cached_resolve_result(*slot);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<model::ResolveResult>(*read), live("A"));
  clock.advance(100ms);
  EXPECT_FALSE(cached_resolve_result(*slot)) << "30 s old";

  // An unconfirmed failure never replaces an entry, however old.
  cache_resolve_result(*slot, BigoOutcome::unconfirmed);
  ASSERT_TRUE(slot->entry) << "reading left the expired entry in place";
  EXPECT_EQ(std::get<model::ResolveResult>(slot->entry->outcome).room_name, "A");
  // Still unreadable, so the ignored store did not renew the entry's age either.
  EXPECT_FALSE(cached_resolve_result(*slot));

  // A connection failure does replace the expired entry, and the unconfirmed outcome after it
  // cannot push it out.
  cache_resolve_result(*slot, BigoOutcome::connection_failed);
  EXPECT_EQ(std::get<BigoOutcome>(*cached_resolve_result(*slot)), BigoOutcome::connection_failed);
  cache_resolve_result(*slot, BigoOutcome::unconfirmed);
  EXPECT_EQ(std::get<BigoOutcome>(*cached_resolve_result(*slot)), BigoOutcome::connection_failed);

  // With nothing stored yet, an unconfirmed outcome is kept and can be read back.
  auto empty = new_resolve_cache("1", clock);
  cache_resolve_result(*empty, BigoOutcome::unconfirmed);
  EXPECT_EQ(std::get<BigoOutcome>(*cached_resolve_result(*empty)), BigoOutcome::unconfirmed);
}

// An empty expected host accepts the platform's domains and their subdomains; a given one must
// match exactly, and the platform word must fit as well.
TEST(ListenerHosts, HostRule) {
  struct Case {
    const char* address;
    const char* word;
    const char* expected_host;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"https://live.bilibili.com/1", "bilibili", "", true},
      {"https://x.b23.tv/abc", "bilibili", "", true},
      {"https://notb23.tv/abc", "bilibili", "", false},
      {"https://bilibili.com.evil.cn/", "bilibili", "", false},
      {"http://WWW.HUYA.COM/1", "huya", "", true},
      {"https://www.iesdouyin.com/share/user/x", "douyin", "", true},
      {"https://www.kuaishou.com/", "douyin", "www.kuaishou.com", false},
      {"https://channels.weixin.qq.com/x", "wechat", "", true},
      {"https://www.tiktok.com/@x/live", "tiktok", "www.tiktok.com", true},
      {"https://m.tiktok.com/@x/live", "tiktok", "www.tiktok.com", false},
      {"ftp://www.huya.com/1", "huya", "www.huya.com", false},
      {"ftp://www.tiktok.com/", "tiktok", "www.tiktok.com", false},
  };
  for (const auto& c : cases) {
    auto u = url::Url::parse(c.address);
    // The ftp rows have to parse too, so their refusal comes from the matcher and not from the
    // parser.
    ASSERT_TRUE(u) << c.address;
    EXPECT_EQ(host_matches_platform(*u, c.word, c.expected_host), c.matches)
        << c.address << " " << c.word;
  }
}

// Letter case is ignored and near misses such as "sigx" stay stable. "x-amz" alone is stable,
// while the longer x-amz- names are not.
TEST(TikTokQueryKeys, UnstableKeysAreLeftOut) {
  for (const char* key :
       {"sig", "SIGN", "Token", "expire", "wsTime", "policy", "EXPIRES", "auth_key", "wsSecret",
        "signature", "X-Amz-Date", "Key-Pair-Id", "x-amz-expires", "X-AMZ-SIGNATURE"}) {
    EXPECT_FALSE(tiktok::is_stable_query_key(key)) << key;
  }
  for (const char* key : {"", "stream_id", "sigx", "tokens", "expire_time", "x-amz"}) {
    EXPECT_TRUE(tiktok::is_stable_query_key(key)) << key;
  }
}

}  // namespace
}  // namespace plumacast::resolve
