/*
 * Checks the memory kept about stream sources: which ones failed lately, and which proxy route
 * each was verified on. Both are stored under a key built from user, room, route and address, and
 * both expire with the time passed in, so a fake clock drives the tests. The records live in a
 * registry shared between tests, which the fixture empties before and after each one.
 */
#include "plumacast/sites/tiktok/sources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace plumacast {
namespace {

using namespace std::chrono_literals;

class TikTokSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    auto& r = recorder::failure_registry();
    // The registry's mutex is held across all three clears, so no other thread sees it half
    // emptied.
    std::lock_guard lock(r.mutex);
    r.failures.clear();
    r.cooldowns.clear();
    r.identities.clear();
  }
  os::FakeClock clock;
};

std::vector<sites::tiktok::StreamCandidate> candidates(std::initializer_list<const char*> urls) {
  std::vector<sites::tiktok::StreamCandidate> out;
  // Apart from the address all fields are equal, so only failure counts can change the order of
  // these candidates.
  for (const char* u : urls) out.push_back({u, 0, true, true, 5});
  return out;
}

TEST_F(TikTokSourcesTest, SourceKeysTellSourcesApartButNotTheirSignatures) {
  const auto key = [this](std::string_view url, std::string_view proxy = "") {
    auto id = sites::tiktok::source_cache_key("user", "7", proxy, url, clock.now());
    return id ? std::optional(id->failure_key) : std::nullopt;
  };
  const auto a = key("https://pull.example.com/live/a.flv?vhost=x&expire=1&sign=aa");
  ASSERT_TRUE(a);
  // The default port, the order of the parameters and new expire and sign values leave the key
  // alone, so a re-signed address keeps its failure history.
  EXPECT_EQ(a, key("https://pull.example.com:443/live/a.flv?sign=bb&vhost=x&expire=2"));
  // Path, vhost, scheme and proxy each belong to the key; changing one of them starts a separate
  // history.
  EXPECT_NE(a, key("https://pull.example.com/live/b.flv?vhost=x"));
  EXPECT_NE(a, key("https://pull.example.com/live/a.flv?vhost=y"));
  EXPECT_NE(a, key("http://pull.example.com/live/a.flv?vhost=x"));
  EXPECT_NE(a, key("https://pull.example.com/live/a.flv?vhost=x", "http://127.0.0.1:3128"));
  EXPECT_FALSE(key("not a url"));
  auto id =
      sites::tiktok::source_cache_key("user", "7", "", "https://pull.example.com/a", clock.now());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->source_label, "https / pull.example.com");
}

TEST_F(TikTokSourcesTest, RecentFailuresPutASourceBehind) {
  const auto list = candidates({"https://a.example.com/x.flv", "https://b.example.com/x.flv"});
  // All ten failures fall on the same instant, so none has aged when the list is ordered.
  for (int i = 0; i < 10; ++i) {
    sites::tiktok::count_source_failure("user", "7", "", list[0].url, clock.now());
  }
  auto ordered = sites::tiktok::source_cache_prune("user", "7", "", list, clock.now());
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].url, list[1].url);
  // Counted on another line, the failures do not count here.
  ordered =
      sites::tiktok::source_cache_prune("user", "7", "http://127.0.0.1:3128", list, clock.now());
  EXPECT_EQ(ordered[0].url, list[0].url);
  // After a quiet minute the source counts 0 again; the order stays stable.
  clock.advance(60s);
  ordered = sites::tiktok::source_cache_prune("user", "7", "", list, clock.now());
  EXPECT_EQ(ordered[0].url, list[0].url);
}

TEST_F(TikTokSourcesTest, ARecordingTakesTheLineItsSourceWasVerifiedOn) {
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  const std::string url = "https://pull.example.com/live/a.flv";
  sites::tiktok::remember_verified_source("user", "7", "http://10.1.1.1:8080", url, clock.now());
  // One second before the limit the remembered route still overrides the setting; at 1800 seconds
  // it no longer does.
  clock.advance(1799s);
  EXPECT_EQ(sites::tiktok::cached_proxy_route(url, "http://10.2.2.2:8080", clock.now()),
            "http://10.1.1.1:8080");
  // Another address gets the setting's route.
  EXPECT_EQ(sites::tiktok::cached_proxy_route(url + "?b", "http://10.2.2.2:8080", clock.now()),
            "http://10.2.2.2:8080");
  clock.advance(1s);
  EXPECT_EQ(sites::tiktok::cached_proxy_route(url, "http://10.2.2.2:8080", clock.now()),
            "http://10.2.2.2:8080");
  // With nothing remembered and an empty setting the route is empty, which holds only because the
  // proxy variables were unset above.
  EXPECT_EQ(sites::tiktok::cached_proxy_route(url, "", clock.now()), "");
}

}  // namespace
}  // namespace plumacast
