// Profile fields, the lookups, the Rednote merge and the desktop page.

#include "linkscout/profile.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "linkscout/streams/stream.hpp"
#include "scripted_library.hpp"

namespace linkscout {
namespace {

// Repeated keys are parsed with the last one winning. The check is EXPECT because gtest's ASSERT
// cannot be used in a function that returns a value, so a text that fails to parse is reported and
// the caller carries on with a default Value.
Value obj(std::string_view text) {
  auto v = plumacast::base::json::parse(text, plumacast::base::json::Repeats::last_wins);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Only the sizes are pinned, not the entries or their order. Adding or removing a path or key
// means changing the number here too.
TEST(Profile, TablesHoldTheirEntries) {
  EXPECT_EQ(common_name_paths().size(), 33u);
  EXPECT_EQ(common_name_keys().size(), 13u);
  EXPECT_EQ(common_avatar_paths().size(), 53u);
  EXPECT_EQ(common_avatar_keys().size(), 38u);
}

// Each case gives a platform, its data and the exact fields expected. A field that was not found
// must be missing altogether, not empty, because the whole dumped object is compared.
TEST(Profile, ExtractProfileFieldsCases) {
  struct Case {
    std::string platform, data, expected;
  };
  const std::vector<Case> cases = {
      // Douyin: the owner's nickname over the data's own name.
      {"douyin",
       R"({"anchor_name": "数据名", "owner": {"nickname": "主人名", "avatar_thumb": {"url_list": ["https://o/a.jpg"]}}})",
       R"({"anchor_name": "主人名", "avatar": "https://o/a.jpg", "avatar_url": "https://o/a.jpg"})"},
      // Douyin without owner: the user record, and its avatar paths.
      {"DouYin",
       R"({"user": {"nickname": "用户名", "avatar_medium": {"url_list": ["", "//u/m.jpg"]}}})",
       R"({"anchor_name": "用户名", "avatar": "https://u/m.jpg", "avatar_url": "https://u/m.jpg"})"},
      // Douyin: the anchor record when the owner has no nickname.
      {"douyin", R"({"owner": {"id": 1}, "anchor": {"nickname": 12345}})",
       R"({"anchor_name": 12345})"},
      // Kuaishou: only userName; headurl before any common path.
      {"kuaishou",
       R"({"avatar": "https://common/a.jpg", "author": {"userName": "快手名", "headurl": "https://k/h.jpg"}})",
       R"({"anchor_name": "快手名", "avatar": "https://k/h.jpg", "avatar_url": "https://k/h.jpg"})"},
      // A url mapping with an empty "url" ends there: "uri" is not read.
      {"weibo", R"({"avatar": {"url": "", "uri": "https://x/uri.jpg"}})", R"({})"},
      // A name of one space under "anchor_name" is used as it is.
      {"huya", R"({"anchor_name": " ", "nickname": "别名"})", R"({"anchor_name": " "})"},
      {"douyin", R"({"anchor_name": " "})", R"({"anchor_name": " "})"},
      {"kuaishou", R"({"anchor_name": " "})", R"({"anchor_name": " "})"},
      // Common steps trim; "non-empty" excludes 0, false, [], {}.
      {"yy", R"({"anchor_name": 0, "anchorName": "  名字  ", "face": []})",
       R"({"anchor_name": "名字"})"},
      {"yy",
       R"({"anchor_name": false, "data": {"broadCaster": {"accountName": "主播", "headImg": "//h/i.png"}}})",
       R"({"anchor_name": "主播", "avatar": "https://h/i.png", "avatar_url": "https://h/i.png"})"},
      // Deep search: keys in order, then the members' values.
      {"zhihu", R"({"x": {"y": {"screen_name": " 深处 "}}, "z": {"image": "https://d/i.jpg"}})",
       R"({"anchor_name": "深处", "avatar": "https://d/i.jpg", "avatar_url": "https://d/i.jpg"})"},
      // A text of spaces is an avatar (untrimmed); an empty text is not.
      {"acfun", R"({"avatar": "", "cover": "  "})", R"({"avatar": "  ", "avatar_url": "  "})"},
      // Empty owner and author values are as good as absent.
      {"douyin", R"({"owner": "", "user": {}, "anchor": null, "nickname": "顶层"})",
       R"({"anchor_name": "顶层"})"},
      {"kuaishou", R"({"author": [], "name": "顶层"})", R"({"anchor_name": "顶层"})"},
  };
  for (const auto& c : cases) {
    auto fields = extract_profile_fields(obj(c.data), c.platform);
    // A missing result ends the test here, since the next line dereferences it.
    ASSERT_TRUE(fields) << c.data;
    // Both sides go through the same dump, so spacing in the expected text is irrelevant. Key
    // order still counts: the name first, then avatar and avatar_url with the same value.
    EXPECT_EQ(fields->dump(), obj(c.expected).dump()) << c.platform << " " << c.data;
  }
}

// A record of the wrong kind gives no result at all, which differs from a result with no fields.
// Only non-empty values fail this way: in the second case the empty owner is passed over and the
// list [1] under "user" causes the failure.
TEST(Profile, NonMappingRecordsFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"douyin", R"({"owner": "x"})"}, {"douyin", R"({"owner": {}, "user": [1]})"},
      {"douyin", R"({"anchor": 5})"},  {"kuaishou", R"({"author": "x"})"},
      {"huya", R"([1, 2])"},           {"huya", R"("text")"}};
  for (const auto& [platform, data] : cases) {
    EXPECT_FALSE(extract_profile_fields(obj(data), platform)) << data;
  }
  // Other platforms read a non-mapping "owner" as any other value.
  EXPECT_TRUE(extract_profile_fields(obj(R"({"owner": "x"})"), "huya"));
}

// A mapping holding "name" below `containers` nested containers (lists and
// mappings alternating).
Value nested(int containers) {
  // The innermost mapping sits below the "top" mapping plus one container for each turn of the
  // loop, so nested(1) is {"top": {"name": ...}} and nested(7) adds six wrappers.
  Value v = obj(R"({"name": "深名"})");
  for (int i = 1; i < containers; ++i) {
    // Odd turns wrap in a list and even turns in a mapping, so the depth limit is tested with both
    // kinds of container counting as a level.
    v = i % 2 == 1 ? Value::array({v}) : Value(Value::object({{"k", v}}));
  }
  return Value::object({{"top", v}});
}

// Counting the root as depth 0, a mapping at depth 7 is still searched and one at depth 8 is not.
// Finding nothing gives an empty text.
TEST(Profile, DeepSearchStopsBelowDepthSeven) {
  const std::vector<std::string_view> keys = {"name"};
  EXPECT_EQ(_deep_first_text_by_keys(nested(7), keys), "深名");
  EXPECT_EQ(_deep_first_text_by_keys(nested(8), keys), "");
  // A blank match does not end the search: the first deeplink holds only spaces, so the second one
  // is taken and trimmed.
  EXPECT_EQ(_deep_first_string_by_key(obj(R"({"a": [{"deeplink": "  "}, {"deeplink": " d "}]})"),
                                      "deeplink"),
            "d");
}

TEST(Profile, LookupFunctions) {
  const Value v = obj(R"({"a": {"b": {"c": 1}}, "s": " t ", "n": null})");
  const std::vector<std::string_view> path = {"a", "b", "c"};
  ASSERT_NE(_deep_get(v, path), nullptr);
  EXPECT_EQ(*_deep_get(v, path), 1);
  // An empty path gives back the very value passed in, compared here by address. The result points
  // into the argument and is valid only as long as that value lives.
  EXPECT_EQ(_deep_get(v, std::vector<std::string_view>{}), &v);
  // Stepping into a text with a further key gives a null pointer, not an error.
  EXPECT_EQ(_deep_get(v, std::vector<std::string_view>{"s", "x"}), nullptr);
  // The empty mapping yields nothing, so the search moves on to the next list element, where the
  // empty first address is skipped as well.
  EXPECT_EQ(_first_avatar_url(obj(R"([{}, {"urlList": ["", "https://l/1"]}])")), "https://l/1");
  EXPECT_EQ(_first_avatar_url(obj(R"({"url_list": [], "urlList": ["https://l/2"]})")),
            "https://l/2");
  // A list without a usable address falls through to the later keys. This differs from an empty
  // "url", which ends the search in the field cases above.
  EXPECT_EQ(_first_avatar_url(obj(R"({"url_list": [""], "src": "https://s"})")), "https://s");
  EXPECT_EQ(_first_avatar_url(obj("5")), "");
  // The null under "n" is passed over by both functions. They differ on " t ": the text lookup
  // trims it, the avatar lookup returns it unchanged.
  const std::vector<KeyPath> paths = {{"n"}, {"s"}};
  EXPECT_EQ(_first_text(v, paths), "t");
  EXPECT_EQ(_first_avatar_from_paths(v, paths), " t ");
}

TEST(Profile, RednoteMergeCases) {
  struct Case {
    std::string data, raw, expected;
  };
  // In the first case "+" in the name decodes to a space, the address becomes https on
  // live-play.xhscdn.com without port 8080, and ".flv" turns into ".m3u8" with the query kept. The
  // empty host_avatar leaves the old avatar alone. Host info values are copied as they are, with
  // neither trimming nor an added "https:".
  const std::vector<Case> cases = {
      // A percent-encoded name and an http address on the CDN's live host.
      {R"({"is_live": true, "avatar": "https://old"})",
       R"({"liveStream": {"roomData": {"roomInfo": {"deeplink": "xhsdiscover://live_audience?host_nickname=%E5%B0%8F%E7%BA%A2+%E4%B9%A6&flvUrl=http%3A%2F%2Flive.xhscdn.com%3A8080%2Flive%2F1.flv%3Fsign%3Da&host_avatar=&x=1&x=2"}, "hostInfo": {}}}})",
       R"({"is_live": true, "avatar": "https://old", "anchor_name": "小红 书", "flv_url": "https://live-play.xhscdn.com/live/1.flv?sign=a", "m3u8_url": "https://live-play.xhscdn.com/live/1.m3u8?sign=a", "record_url": "https://live-play.xhscdn.com/live/1.m3u8?sign=a"})"},
      // Host info before the deeplink; .FLV in capitals; another host stays.
      {R"({})",
       R"({"liveStream": {"roomData": {"roomInfo": {"deeplink": "x://live_audience?host_nickname=n&flvUrl=https%3A%2F%2Fother.cdn%2Fa.FLV"}, "hostInfo": {"nickName": " 主持 ", "avatar": "//a.jpg"}}}})",
       R"({"anchor_name": " 主持 ", "avatar": "//a.jpg", "avatar_url": "//a.jpg", "flv_url": "https://other.cdn/a.FLV", "m3u8_url": "https://other.cdn/a.m3u8", "record_url": "https://other.cdn/a.m3u8"})"},
      // A path ending ".flv" followed by more keeps its path.
      {R"({})",
       R"({"liveStream": {"roomData": {"roomInfo": {"deeplink": "x://live_audience?flvUrl=https%3A%2F%2Flive-play.xhscdn.com%2Fa.flvx"}}}})",
       R"({"flv_url": "https://live-play.xhscdn.com/a.flvx", "m3u8_url": "https://live-play.xhscdn.com/a.flvx", "record_url": "https://live-play.xhscdn.com/a.flvx"})"},
      // The room's deeplink lacks "live_audience": the deep search finds one.
      {R"({})",
       R"({"share": {"deeplink": " x://live_audience?host_nickname=yes "}, "liveStream": {"roomData": {"roomInfo": {"deeplink": "x://other?host_nickname=no"}}}})",
       R"({"anchor_name": "yes"})"},
      // The deep search meets the room's own link first: no deeplink, the host info's profile.
      {R"({})",
       R"({"liveStream": {"roomData": {"roomInfo": {"deeplink": "x://other"}, "hostInfo": {"nickname": "主播", "avatar": "https://h"}}}})",
       R"({"anchor_name": "主播", "avatar": "https://h", "avatar_url": "https://h"})"},
      // Room data of the wrong kind gives empty records.
      {R"({"k": 1})", R"({"liveStream": {"roomData": [1]}})", R"({"k": 1})"},
      {R"({"k": 1})", R"("raw text")", R"({"k": 1})"},
  };
  for (const auto& c : cases) {
    const Value data = obj(c.data);
    // The fields already in the data come first in the expected text and the merged ones follow,
    // as the dumps are compared with their key order.
    EXPECT_EQ(merge_rednote_raw_fields(&data, obj(c.raw)).dump(), obj(c.expected).dump()) << c.raw;
  }
  // Null data is allowed and counts as an empty mapping.
  EXPECT_EQ(merge_rednote_raw_fields(nullptr, obj("{}")), Value::object());
}

TEST(Profile, UndefinedBecomesNullOnlyAsABareWord) {
  // The escaped quotes in the second case matter: a scan that took \" for the end of the string
  // would see the word as bare and replace it. A longer word such as undefinedx is left alone,
  // even though the text is then still not valid JSON.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": undefined, "b": [undefined,1]})", R"({"a": null, "b": [null,1]})"},
      {R"({"name": "undefined酱", "q": "say \"undefined\""})",
       R"({"name": "undefined酱", "q": "say \"undefined\""})"},
      {R"({"undefinedKey": 1, "x": undefinedx})", R"({"undefinedKey": 1, "x": undefinedx})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(undefined_to_null(in), out);
}

TEST(Profile, DesktopPageCases) {
  struct Case {
    std::string page, expected;
  };
  // The page state is read up to the end of its object, so the trailing ";;" does no harm, and an
  // empty "images" gives way to "imageb". The title supplies a name the state lacks, without its
  // site suffix, and its tag matches in any letter case. A broken state gives an empty result
  // instead of an error.
  const std::vector<Case> cases = {
      {"<script>window.__INITIAL_STATE__ = {\"user\":{\"userPageData\":{\"basicInfo\":"
       "{\"nickname\":\"undefined酱\",\"images\":\"\",\"imageb\":\"//img/"
       "b.jpg\",\"x\":undefined}}}};;\n</script>",
       R"({"anchor_name": "undefined酱", "avatar": "https://img/b.jpg", "avatar_url": "https://img/b.jpg"})"},
      {"<html><TITLE>\n 红薯主播 -  小红书 </title></html>", R"({"anchor_name": "红薯主播"})"},
      {"<script>window.__INITIAL_STATE__={\"user\":{\"userPageData\":{\"basicInfo\":{\"images\":"
       "\"https://i\"}}}}"
       "</script><title>标题名 - 小红书</title>",
       R"({"avatar": "https://i", "avatar_url": "https://i", "anchor_name": "标题名"})"},
      {"<script>window.__INITIAL_STATE__={broken</script>", R"({})"},
      {"", R"({})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_rednote_desktop_profile(c.page).dump(), obj(c.expected).dump()) << c.page;
  }
}

// A plain loopback server that keeps each request's head as it arrived.
class RawPages {
 public:
  explicit RawPages(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one and tests running
    // side by side do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The chosen port is known only after the bind, so it is read back from the socket and
    // converted from network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts in the constructor body, when the mutex and the list declared after it
    // already exist and the socket is listening.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPages() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // serve() returns only when accept fails, so the listening socket is shut down and closed
    // before this join. Joining first would wait forever.
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because the server thread may still be appending.
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Connections are handled one after another, and each gets the same body whatever path it asks
  // for.
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // A request head can arrive in several pieces, so reading goes on until the blank line that
      // ends it. If the peer closes early, what has arrived is kept.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // The head is stored before the reply is written, so a client that has its answer can
        // count on finding its request in heads(). The inner scope releases the lock before the
        // write.
        std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// The title here lacks the site suffix and yields no name, so every try comes back empty and the
// fetch runs through all its attempts.
TEST(Profile, DesktopPageWithoutProfileCostsThreeRequestsAndThreeSeconds) {
  // With and without a query, because the added parameter must be joined with "&" in one case and
  // "?" in the other.
  for (const std::string query : {"", "?a=1"}) {
    RawPages pages("<html><title>nothing here</title></html>");
    streams::PlatformResolver resolver("rednote");
    testing::StepClock clock;
    Budget budget(clock, kRunBudget);
    const std::string address =
        "http://127.0.0.1:" + std::to_string(pages.port()) + "/livestream/5" + query;
    EXPECT_EQ(fetch_rednote_desktop_profile(resolver, address, budget), Value::object());
    const auto heads = pages.heads();
    // Stops the test before heads[0] to heads[2] are read if fewer requests arrived.
    ASSERT_EQ(heads.size(), 3u);
    const std::string sep = query.empty() ? "?" : "&";
    // The first request uses the address unchanged; the two after it add xsec_source=pc_feed.
    EXPECT_TRUE(heads[0].starts_with("GET /livestream/5" + query + " HTTP/1.1\r\n")) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("GET /livestream/5" + query + sep +
                                     "xsec_source=pc_feed HTTP/1.1\r\n"))
        << heads[1];
    EXPECT_TRUE(heads[2].starts_with("GET /livestream/5" + query + sep +
                                     "xsec_source=pc_feed HTTP/1.1\r\n"))
        << heads[2];
    for (const auto& head : heads) {
      // The leading line break ties each match to the start of a header line, and the search is
      // case-sensitive, so the lower-case header names are part of what is checked.
      const auto ua = head.find(
          "\r\nuser-agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
          "(KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36\r\n");
      const auto referer = head.find("\r\nreferer: https://www.xiaohongshu.com/explore\r\n");
      const auto language = head.find("\r\naccept-language: zh-CN,zh;q=0.9,en;q=0.8\r\n");
      ASSERT_NE(ua, std::string::npos) << head;
      ASSERT_NE(referer, std::string::npos) << head;
      ASSERT_NE(language, std::string::npos) << head;
      // The order of the three headers is fixed too: user-agent, referer, accept-language.
      EXPECT_LT(ua, referer);
      EXPECT_LT(referer, language);
    }
    // The waits fall between the tries, one second and then two. Comparing the whole list also
    // shows that nothing is slept after the last try.
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                                    std::chrono::seconds(2)}));
  }
}

// The title alone is enough of a profile to end the fetch: one request, no waiting, and the second
// form of the address is not tried.
TEST(Profile, DesktopPageStopsAtTheFirstPageWithAProfile) {
  RawPages pages("<title>找到了 - 小红书</title>");
  streams::PlatformResolver resolver("rednote");
  testing::StepClock clock;
  Budget budget(clock, kRunBudget);
  const std::string address =
      "http://127.0.0.1:" + std::to_string(pages.port()) + "/x?xsec_source=app";
  EXPECT_EQ(fetch_rednote_desktop_profile(resolver, address, budget),
            obj(R"({"anchor_name": "找到了"})"));
  EXPECT_EQ(pages.heads().size(), 1u);
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace linkscout
