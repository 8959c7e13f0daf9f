#include "plumacast/sites/douyin/search.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plumacast::sites::douyin {
namespace {

base::json::Value probe(const std::string& entries, bool no_result = false,
                        const std::string& host = "www.douyin.com") {
  auto v = base::json::parse(R"({"ready":true,"host":")" + host + R"(","entries":)" + entries +
                             R"(,"verification":false,"accessLimited":false,"noResult":)" +
                             (no_result ? "true" : "false") + "}");
  EXPECT_TRUE(v);
  return v ? *v : base::json::Value();
}

TEST(DouyinSearchReader, PicksTheCardOfTheId) {
  const std::string good =
      R"({"href":"https://www.douyin.com/user/SEC1","account":"ABC_123","text":"12 关注\n3万 粉丝\n 张三 \n抖音号：abc_123","image":"https://i/1.jpg"})";
  const std::string not_profile =
      R"({"href":"https://www.douyin.com/video/1","account":"abc_123","text":"x"})";
  auto found = parse_douyin_search_result(probe("[" + not_profile + "," + good + "]"), "abc_123");
  auto* r = std::get_if<model::ResolveResult>(&found);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->canonical_source, "https://www.douyin.com/user/SEC1");
  EXPECT_EQ(r->account_id, "SEC1");
  EXPECT_EQ(r->room_name, "张三");
  EXPECT_EQ(r->avatar_url, "https://i/1.jpg");
  EXPECT_EQ(r->message, "已识别抖音号，等待主播开播");
  EXPECT_FALSE(r->live);

  const std::string nameless =
      R"({"href":"https://www.douyin.com/user/SEC2","account":"abc_123","text":"1 关注\n2 粉丝\n抖音号：abc_123"})";
  auto named = parse_douyin_search_result(probe("[" + nameless + "]"), "abc_123");
  ASSERT_TRUE(std::holds_alternative<model::ResolveResult>(named));
  EXPECT_EQ(std::get<model::ResolveResult>(named).room_name, "abc_123");

  struct Case {
    base::json::Value probe;
    std::string error;  // empty: nothing yet
  };
  auto with = [](const char* key, const char* value) {
    auto p = probe("[]");
    p[key] = base::json::parse(value).value();
    return p;
  };
  const Case cases[] = {
      {probe("[]", false, "evil.example"), "抖音号搜索跳转到了非抖音域名"},
      {with("ready", "false"), "抖音号搜索页面仍在加载"},
      {with("verification", "true"), "抖音号查询需要登录或安全验证，请先在“商品”页面完成抖音登录"},
      {with("accessLimited", "true"), "抖音号查询暂时受限，软件将自动重试"},
      {probe("[]", true), "抖音搜索页没有返回账号“abc_123”的可核实资料"},
      {probe("[" + not_profile + "]", true), ""},
      {probe("[]"), ""},
      {with("entries", "null"), ""},
  };
  for (const auto& c : cases) {
    auto reading = parse_douyin_search_result(c.probe, "abc_123");
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(reading)) << c.probe.dump();
    } else {
      ASSERT_TRUE(std::holds_alternative<base::Error>(reading)) << c.probe.dump();
      EXPECT_EQ(std::get<base::Error>(reading).message, c.error);
    }
  }
}

TEST(DouyinSearchReader, AddressAndValidation) {
  EXPECT_EQ(douyin_search_address("abc_123"), "https://www.douyin.com/search//abc_123?type=user");
  // encodeURIComponent("张三_abc")
  EXPECT_EQ(douyin_search_address("张三_abc"),
            "https://www.douyin.com/search//%E5%BC%A0%E4%B8%89_abc?type=user");
}

}  // namespace
}  // namespace plumacast::sites::douyin
