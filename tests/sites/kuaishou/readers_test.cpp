#include "plumacast/sites/kuaishou/readers.hpp"

#include <gtest/gtest.h>

namespace plumacast::sites::kuaishou {
namespace {

const std::string kPage = "https://live.kuaishou.com/u/abc";

base::json::Value parse(std::string_view text) {
  return *base::json::parse(text, base::json::Repeats::last_wins);
}

std::string page_with(std::string item) {
  return "<script>window.__INITIAL_STATE__ = {\"liveroom\":{\"playList\":[" + item +
         "]}};(function(){var a={};})();</script>";
}

const std::string kStreams =
    R"({"h264":{"adaptationSet":{"representation":[
      {"bitrate":2000,"url":"https://s.example/2000.flv"},
      {"bitrate":"4000","url":"https://s.example/4000.flv"},
      {"bitrate":1000,"url":"https://s.example/1000.flv"},
      {"bitrate":4000,"url":"https://s.example/4000.flv"}]}}})";

std::string live_item(std::string play_urls, std::string extra = "") {
  return R"({"author":{"name":"主播甲","id":"abc","avatar":"//p.example/a.jpg"},"liveStream":{"id":12345,"poster":"https://p.example/c.jpg","playUrls":)" +
         play_urls + extra + "}}";
}

TEST(KuaishouPageState, QualityCeilingChoosesTheStream) {
  struct Case {
    std::string quality, stream;
    std::vector<std::string> backups;
  };
  const Case cases[] = {
      {"HD",
       "https://s.example/1000.flv",
       {"https://s.example/4000.flv", "https://s.example/2000.flv"}},
      {"uhd",
       "https://s.example/2000.flv",
       {"https://s.example/4000.flv", "https://s.example/1000.flv"}},
      {"LD",
       "https://s.example/1000.flv",
       {"https://s.example/4000.flv", "https://s.example/2000.flv"}},
      {"OD",
       "https://s.example/4000.flv",
       {"https://s.example/2000.flv", "https://s.example/1000.flv"}},
      {"",
       "https://s.example/4000.flv",
       {"https://s.example/2000.flv", "https://s.example/1000.flv"}},
  };
  for (const auto& c : cases) {
    auto r = parse_kuaishou_page_state(page_with(live_item(kStreams)), kPage, c.quality, "房间");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->live);
    EXPECT_EQ(r->stream_url, c.stream) << c.quality;
    EXPECT_EQ(r->backup_urls, c.backups) << c.quality;
    EXPECT_EQ(r->live_session_id, "kuaishou:12345");
    EXPECT_EQ(r->avatar_url, "https://p.example/a.jpg");
    EXPECT_EQ(r->cover_url, "https://p.example/c.jpg");
    EXPECT_EQ(r->room_name, "主播甲");
    EXPECT_EQ(r->account_id, "abc");
    EXPECT_EQ(r->live_page_url, kPage);
    EXPECT_EQ(r->message, "直播中");
  }
}

TEST(KuaishouPageState, RulesAndErrors) {
  struct Case {
    std::string page;
    std::string error;    // empty: a result
    std::string message;  // of the result
  };
  const std::string zero_path =
      R"([{"adaptationSet":{"representation":[{"bitrate":1,"url":"https://s.example/0.flv"}]}}])";
  const Case cases[] = {
      {"<html></html>", "快手页面缺少直播状态", ""},
      {"window.__INITIAL_STATE__ =   ", "快手页面结构已变化", ""},
      {"window.__INITIAL_STATE__={\"liveroom\":", "快手直播状态解析失败", ""},
      {page_with(""), "快手页面未返回主播直播状态", ""},
      {page_with(R"({"errorType":{"a":1},"author":{"id":"abc","living":false}})"),
       "快手检测暂未确认，页面返回异常状态", ""},
      {page_with(R"({"errorType":"  ","author":{"id":"abc","living":"false"}})"), "", "未开播"},
      {page_with(R"({"errorType":0,"author":{"name":"甲","living":0}})"), "", "未开播"},
      {page_with(R"({"author":{"id":"abc"}})"), "快手页面未返回直播流，可能处于临时访问限制", ""},
      {page_with(R"({"author":{"id":" ","living":false}})"),
       "快手页面未返回直播流，可能处于临时访问限制", ""},
      {page_with(R"({"author":{"id":"abc","living":false},"liveStream":null})"), "", "未开播"},
      {page_with(live_item(R"({"h264":{"adaptationSet":{"representation":null}},"0":{}})")),
       "快手页面已显示开播，但没有返回可录制的视频流", ""},
      {page_with(live_item(R"({"h264":{"adaptationSet":{"representation":null}}})")),
       "快手页面已显示开播，但没有返回可录制的视频流", ""},
      {page_with(live_item(zero_path)), "", "直播中"},
      {page_with(live_item(kStreams, R"(,"privateLive":"TRUE")")), "",
       "快手私密直播需要验证后才能录制"},
      {page_with(live_item(kStreams, R"(,"privateLive":1)")), "", "快手私密直播需要验证后才能录制"},
      {page_with(live_item(kStreams, R"(,"privateLive":"no")")), "", "直播中"},
  };
  for (const auto& c : cases) {
    auto r = parse_kuaishou_page_state(c.page, kPage, "OD", "房间名");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.page;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.page << " " << r.error().message;
    EXPECT_EQ(r->message, c.message) << c.page;
    EXPECT_EQ(r->needs_verification, c.message == "快手私密直播需要验证后才能录制");
    if (!r->live) {
      EXPECT_EQ(r->stream_url, "");
      EXPECT_EQ(r->cover_url, "");
    }
  }
}

TEST(KuaishouPageState, SessionIdsAndNames) {
  auto item = [](std::string id, std::string author) {
    return page_with(R"({"author":)" + author + R"(,"liveStream":{"id":)" + id + R"(,"playUrls":)" +
                     kStreams + "}}");
  };
  struct Case {
    std::string id, author, session, name, avatar;
  };
  const Case cases[] = {
      {"\"0\"", R"({"name":"  "})", "", "房间名", ""},
      {"\"a b\"", R"({"name":" 甲 ","avatar":"/x.jpg"})", "", " 甲 ", ""},
      {"\"live_1-x\"", R"({"avatar":"http://p.example/a.jpg"})", "kuaishou:live_1-x", "房间名",
       "http://p.example/a.jpg"},
      {"-5", "{}", "", "房间名", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_kuaishou_page_state(item(c.id, c.author), kPage, "OD", "房间名");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->live_session_id, c.session) << c.id;
    EXPECT_EQ(r->room_name, c.name) << c.author;
    EXPECT_EQ(r->avatar_url, c.avatar) << c.author;
  }
}

TEST(KuaishouProbe, RulesAndErrors) {
  const std::string reps =
      R"("representations":[{"bitrate":1000,"url":"https://s.example/1.flv"},{"bitrate":1000,"url":"https://s.example/1.flv"},{"bitrate":3000,"url":"https://s.example/3.flv"}])";
  struct Case {
    std::string probe;
    std::string error;
    std::string message;
  };
  const Case cases[] = {
      {R"({"host":"evilkuaishou.com","ready":true})", "快手 WebView2 页面跳转到了非快手域名", ""},
      {R"({"ready":true})", "快手 WebView2 页面跳转到了非快手域名", ""},
      {R"({"host":"LIVE.Kuaishou.com","ready":"true"})", "快手 WebView2 页面仍在加载", ""},
      {R"({"host":"live.kuaishou.com","ready":true,"verification":true})",
       "快手检测暂未确认，需要手动验证；请到“快手验证”打开官方页面完成滑块", ""},
      {R"({"host":"live.kuaishou.com","ready":true,"bodyText":"请拖动滑块完成拼图"})",
       "快手检测暂未确认，需要手动验证；请到“快手验证”打开官方页面完成滑块", ""},
      {R"({"host":"live.kuaishou.com","ready":true,"verification":true,)" + reps + "}", "",
       "直播中"},
      {R"({"host":"live.kuaishou.com","ready":true,"errorType":{"code":1},)" + reps + "}",
       "快手检测暂未确认，页面返回异常状态", ""},
      {R"({"host":"live.kuaishou.com","ready":true,"privateLive":"true",)" + reps + "}", "",
       "直播中"},
      {R"({"host":"live.kuaishou.com","ready":true,"privateLive":true,)" + reps + "}", "",
       "快手私密直播需要验证后才能录制"},
      {R"({"host":"live.kuaishou.com","ready":true,"author":{"id":"abc","living":false}})", "",
       "未开播"},
      {R"({"host":"live.kuaishou.com","ready":true,"author":{"id":"abc"},"bodyText":"Risk control"})",
       "快手检测暂未确认，官方页面要求安全验证；可进入“快手验证”由本人完成，不强制登录", ""},
      {R"({"host":"live.kuaishou.com","ready":true,"author":{"id":"abc"}})",
       "快手 WebView2 页面没有返回可录制直播流", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_kuaishou_probe(parse(c.probe), kPage, "OD", "房间名");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.probe;
      EXPECT_EQ(r.error().message, c.error) << c.probe;
      continue;
    }
    ASSERT_TRUE(r) << c.probe << " " << r.error().message;
    EXPECT_EQ(r->message, c.message) << c.probe;
    if (r->live) {
      EXPECT_EQ(r->stream_url, "https://s.example/3.flv");
      EXPECT_EQ(r->backup_urls, std::vector<std::string>{"https://s.example/1.flv"});
    }
  }
}

TEST(KuaishouValues, ImageUrlAndFlag) {
  struct Image {
    std::string json, expected;
  };
  for (const auto& c : std::vector<Image>{{"\"//p.example/a.jpg\"", "https://p.example/a.jpg"},
                                          {"\"/a.jpg\"", ""},
                                          {"\"h\"", ""},
                                          {"\"https://p.example/a\"", "https://p.example/a"},
                                          {"\"ftp://p.example/a\"", ""},
                                          {"12", ""}}) {
    const auto v = parse(c.json);
    EXPECT_EQ(kuaishou_image_url(&v), c.expected) << c.json;
  }
  EXPECT_EQ(kuaishou_image_url(nullptr), "");
  struct Flag {
    std::string json;
    bool expected;
  };
  for (const auto& c : std::vector<Flag>{{"true", true},
                                         {"false", false},
                                         {"2", true},
                                         {"0", false},
                                         {"-1", false},
                                         {"\"LIVE\"", true},
                                         {"\"Online\"", true},
                                         {"\"直播中\"", true},
                                         {"\"yes\"", false},
                                         {"1.0", false},
                                         {"null", false}}) {
    const auto v = parse(c.json);
    EXPECT_EQ(json_number_or_bool(&v), c.expected) << c.json;
  }
  EXPECT_FALSE(json_number_or_bool(nullptr));
}

TEST(KuaishouProbe, PageMatchesUserOnlyOnTheSameCanonicalRoom) {
  struct Case {
    std::string probe, expected;
    bool matches;
  };
  const Case cases[] = {
      {R"({"pageUrl":"https://live.kuaishou.com/u/abc?from=share"})", kPage, true},
      {R"({"pageUrl":"http://live.kuaishou.com/profile/abc"})", kPage, true},
      {R"({"pageUrl":"  https://live.kuaishou.com/u/abc  "})", "live.kuaishou.com/u/abc", false},
      {R"({"pageUrl":"https://live.kuaishou.com/u/other"})", kPage, false},
      // No user name, password or port, and only http(s).
      {R"({"pageUrl":"https://me@live.kuaishou.com/u/abc"})", kPage, false},
      {R"({"pageUrl":"https://live.kuaishou.com:8443/u/abc"})", kPage, false},
      {R"({"pageUrl":"ftp://live.kuaishou.com/u/abc"})", kPage, false},
      // Missing or not a text.
      {R"({})", kPage, false},
      {R"({"pageUrl":7})", kPage, false},
      // Both sides must reduce to a room page.
      {R"({"pageUrl":"https://live.kuaishou.com/"})", "https://live.kuaishou.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuaishou_page_matches_user(parse(c.probe), c.expected), c.matches)
        << c.probe << " " << c.expected;
  }
}

}  // namespace
}  // namespace plumacast::sites::kuaishou
