#include "plumacast/sites/douyin/profile.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plumacast::sites::douyin {
namespace {

constexpr std::string_view kProfileAnchor = "MS4wLjABAAAAanchor";

base::Result<model::ResolveResult> decide(const std::string& json_text,
                                          std::string_view name = "房间") {
  auto value = parse_json_text(json_text);
  EXPECT_TRUE(value) << json_text;
  return profile_state_from_json(value ? *value : Json(), kProfileAnchor, name);
}

std::string user(const std::string& members) {
  return R"({"sec_uid":"MS4wLjABAAAAanchor")" + members + "}";
}

TEST(DouyinProfileDecision, OnlyOneDefiniteStateOfTheAnchorCounts) {
  struct Case {
    std::string doc;
    std::string message;  // empty: a result
    bool live = false;
    std::string page{}, session{};
  };
  const Case cases[] = {
      {user(R"(,"live_status":1,"room_data":{"status":4})"), std::string(kNoClearStateText)},
      {R"({"sec_uid":"other","live_status":1,"web_rid":"111"})", std::string(kNoClearStateText)},
      {user(R"(,"live_status":"1","web_rid":"123")"), "", true, "https://live.douyin.com/123"},
      {user(R"(,"live_status":1.0,"web_rid":"123")"), std::string(kNoClearStateText)},
      {user(R"(,"live_status":" 1","web_rid":"123")"), std::string(kNoClearStateText)},
      {user(R"(,"live_status":0)"), "", false},
      // Two rooms with different ids; one id seen three times.
      {R"([{"owner":{"sec_uid":"MS4wLjABAAAAanchor"},"status":2,"web_rid":"1"},
          {"owner":{"sec_uid":"MS4wLjABAAAAanchor"},"status":2,"web_rid":"2"}])",
       std::string(kLiveEntryUnconfirmedText)},
      {user(R"(,"live_status":1,"web_rid":"7","room":{"status":2,"web_rid":"7","id_str":"99"})"),
       "", true, "https://live.douyin.com/7", "douyin:99"},
      {user(R"(,"live_status":1,"web_rid":7)"), std::string(kLiveEntryUnconfirmedText)},
      // Another streamer's room is ignored; the same room without owner counts.
      {user(R"(,"room":{"owner":{"sec_uid":"x"},"status":2,"web_rid":"5"})"),
       std::string(kNoClearStateText)},
      {user(R"(,"room":{"status":2,"web_rid":"5","id":"12345"})"), "", true,
       "https://live.douyin.com/5", "douyin:12345"},
      {user(R"(,"room":{"status":2,"web_rid":"5","id_str":"0"})"), "", true,
       "https://live.douyin.com/5", ""},
      {user(R"(,"room":{"status":2,"web_rid":"5","id_str":"123456789012345678901"})"), "", true,
       "https://live.douyin.com/5", ""},
      {user(R"(,"room":{"status":2,"web_rid":"5","id_str":"12a"})"), "", true,
       "https://live.douyin.com/5", ""},
      {user(R"(,"room":{"status":2,"web_rid":"5","id":12})"), "", true, "https://live.douyin.com/5",
       ""},
      {user(
           R"(,"room_data":{"status":2,"web_rid":"5","id_str":"1"},"room":{"status":2,"id_str":"2"})"),
       "", true, "https://live.douyin.com/5", ""},
      // A room given as percent-encoded JSON text.
      {user(R"(,"room_data":"%7B%22status%22%3A2%7D")"), std::string(kLiveEntryUnconfirmedText)},
  };
  for (const auto& c : cases) {
    auto r = decide(c.doc);
    if (!c.message.empty()) {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().message, c.message) << c.doc;
      continue;
    }
    ASSERT_TRUE(r) << c.doc << ": " << r.error().message;
    EXPECT_EQ(r->live, c.live) << c.doc;
    EXPECT_TRUE(r->profile_state_confirmed);
    EXPECT_EQ(r->live_page_url, c.page) << c.doc;
    EXPECT_EQ(r->live_session_id, c.session) << c.doc;
    EXPECT_EQ(r->canonical_source, "https://www.douyin.com/user/MS4wLjABAAAAanchor");
    EXPECT_EQ(r->account_id, kProfileAnchor);
    EXPECT_EQ(r->message, c.live ? "检测到主播开播" : "主播当前未开播");
  }
}

TEST(DouyinProfileDecision, NameAvatarAndLimits) {
  const std::string long_name(200, 'n');
  auto named = decide(user(R"(,"live_status":0,"nickname":")" + long_name +
                           R"(","avatar_thumb":{"url_list":["https://a/1.jpg"]})"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->room_name, std::string(120, 'n'));
  EXPECT_EQ(named->avatar_url, "https://a/1.jpg");
  auto fallback = decide(user(R"(,"live_status":0,"nickname":"")"), "备用名");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->room_name, "备用名");

  // The user object at depth 32 is read, at depth 33 it is not.
  for (int depth : {32, 33}) {
    std::string doc = user(R"(,"live_status":0)");
    for (int i = 0; i < depth; ++i) doc = "[" + doc + "]";
    auto r = decide(doc);
    EXPECT_EQ(r.has_value(), depth == 32) << depth;
  }
  // The 30,001st value is not visited: 29,999 fillers and the array itself
  // leave room for exactly one more.
  for (std::size_t fillers : {kMaxVisited - 2, kMaxVisited - 1}) {
    Json doc = Json::array();
    for (std::size_t i = 0; i < fillers; ++i) doc.push_back(0);
    doc.push_back(*parse_json_text(user(R"(,"live_status":0)")));
    auto r = profile_state_from_json(doc, kProfileAnchor, "x");
    EXPECT_EQ(r.has_value(), fillers == kMaxVisited - 2) << fillers;
  }
  auto none = profile_state_from_json(Json::object(), "", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoAnchorText);
  // A page of nested brackets parses without building the deep part.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto bounded = parse_json_text(deep);
  ASSERT_TRUE(bounded);
}

TEST(DouyinProfileDecision, IntegersFromJson) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {R"("+5")", 5},
      {R"("-7")", -7},
      {"5", 5},
      {R"("-")", {}},
      {R"("")", {}},
      {R"("5a")", {}},
      {"9223372036854775808", {}},
      {R"("9223372036854775808")", {}},
      {R"("-9223372036854775808")", INT64_MIN},
      {"1.0", {}},
      {"true", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    auto v = Json::parse(c.json);
    EXPECT_EQ(json_as_integer(&v), c.value) << c.json;
  }
  EXPECT_EQ(json_as_integer(nullptr), std::nullopt);
}

TEST(DouyinResultCompletion, FillsTheGapsAndChecksTheAnchor) {
  model::ResolveResult stream;
  stream.live = true;
  stream.room_name = "助手名";
  stream.stream_url = "https://cdn/a.flv";
  model::ResolveResult profile;
  profile.room_name = "   ";
  profile.account_id = "sec";
  profile.avatar_url = "https://a/1.jpg";
  profile.live_page_url = "https://live.douyin.com/1";
  profile.live_session_id = "douyin:1";
  auto done =
      sites::douyin::complete_douyin_result(stream, "https://www.douyin.com/user/sec", "", profile);
  EXPECT_EQ(done.room_name, "助手名");
  EXPECT_EQ(done.account_id, "sec");
  EXPECT_EQ(done.canonical_source, "https://www.douyin.com/user/sec");
  EXPECT_EQ(done.live_session_id, "douyin:1");
  EXPECT_EQ(done.avatar_url, "https://a/1.jpg");
  profile.room_name = "主页名";
  EXPECT_EQ(sites::douyin::complete_douyin_result(stream, "", "acc", profile).room_name, "主页名");
  EXPECT_EQ(sites::douyin::complete_douyin_result(stream, "", "acc", profile).account_id, "acc");

  auto same = sites::douyin::check_douyin_anchor(done, "https://www.douyin.com/user/sec");
  EXPECT_TRUE(same);
  for (const char* other : {"https://www.douyin.com/user/other", "https://live.douyin.com/123"}) {
    auto r = sites::douyin::check_douyin_anchor(done, other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().message, kAnchorMismatchText);
  }
}

}  // namespace
}  // namespace plumacast::sites::douyin
