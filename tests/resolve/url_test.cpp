#include "plumacast/resolve/url.hpp"

#include <gtest/gtest.h>

namespace plumacast::resolve {
namespace {

struct Case {
  std::string_view input;
  std::string_view serialized;  // empty: must not parse
};

TEST(Url, ParsesAndSerialisesAsBrowsersDo) {
  const Case cases[] = {
      {"HTTPS://Live.Douyin.COM", "https://live.douyin.com/"},
      {"https://live.douyin.com:443/123?a=1#f", "https://live.douyin.com/123?a=1#f"},
      {"http://example.com:80/a/./b/../c", "http://example.com/a/c"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"  https://a.com/x y \n", "https://a.com/x%20y"},
      {"https://a.com/%2e%2E/b", "https://a.com/b"},
      {"https://a.com\\path\\x", "https://a.com/path/x"},
      {"https://user:pa ss@a.com/", "https://user:pa%20ss@a.com/"},
      {"https://a.com/中", "https://a.com/%E4%B8%AD"},
      {"https://a.com/?q=中 '", "https://a.com/?q=%E4%B8%AD%20%27"},
      {"https://例子.测试/", "https://xn--fsqu00a.xn--0zwm56d/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[::1]:8080/", "https://[::1]:8080/"},
      {"http://[2001:db8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"douyin://account?id=x", "douyin://account?id=x"},
      {"douyin://Account/?id=x", "douyin://Account/?id=x"},
      {"DOUYIN://account/?id=x", "douyin://account/?id=x"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"rtmp://a.com/live/stream", "rtmp://a.com/live/stream"},
      {"https://a.com:99999/", ""},
      {"https://", ""},
      {"https://a b.com/", ""},
      {"https://999.1.1.1/", ""},
      {"live.douyin.com/1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto u = resolve::url::Url::parse(c.input);
    if (c.serialized.empty()) {
      EXPECT_FALSE(u.has_value()) << c.input;
    } else {
      ASSERT_TRUE(u.has_value()) << c.input;
      EXPECT_EQ(u->serialize(), c.serialized) << c.input;
    }
  }
}

TEST(Url, SegmentsAndOpaquePaths) {
  auto a = resolve::url::Url::parse("https://a.com/a/b/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path_segments(), (std::vector<std::string>{"a", "b", ""}));
  auto root = resolve::url::Url::parse("https://a.com");
  EXPECT_EQ(root->path_segments(), (std::vector<std::string>{""}));
  auto opaque = resolve::url::Url::parse("mailto:x");
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_TRUE(opaque->path_segments().empty());
  auto no_path = resolve::url::Url::parse("douyin://account?id=1");
  EXPECT_TRUE(no_path->path_segments().empty());
  EXPECT_EQ(no_path->host_or_empty(), "account");
}

TEST(Url, ResolvesRedirectTargetsAgainstTheirBase) {
  auto base = resolve::url::Url::parse("https://a.com/x/y?q=1");
  ASSERT_TRUE(base);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/z", "https://a.com/z"},         {"z", "https://a.com/x/z"},
      {"../z", "https://a.com/z"},       {"//b.com/p", "https://b.com/p"},
      {"?r=2", "https://a.com/x/y?r=2"}, {"#f", "https://a.com/x/y?q=1#f"},
      {"http://c.com", "http://c.com/"}, {"ftp://d.com/f", "ftp://d.com/f"},
  };
  for (const auto& [in, out] : cases) {
    auto u = resolve::url::Url::parse(in, *base);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->serialize(), out) << in;
  }
}

TEST(Url, SchemeChangesFollowTheSetterRules) {
  auto http = resolve::url::Url::parse("http://a.com:443/");
  ASSERT_TRUE(http->set_scheme("https"));
  EXPECT_EQ(http->serialize(), "https://a.com/");
  auto custom = resolve::url::Url::parse("douyin://account/?id=1");
  EXPECT_FALSE(custom->set_scheme("https"));
  EXPECT_EQ(custom->scheme(), "douyin");
}

TEST(Url, FormPairsDecodeAndEncode) {
  auto u = resolve::url::Url::parse("https://a.com/?a=1&&b=x+y%21&c&d=%zz&e=%FF");
  auto pairs = u->query_pairs();
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "x y!"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "%zz");
  EXPECT_EQ(pairs[4].second, "\xEF\xBF\xBD");
  EXPECT_EQ(resolve::url::form_encode("a b*-._~中"), "a+b*-._%7E%E4%B8%AD");
}

}  // namespace
}  // namespace plumacast::resolve
