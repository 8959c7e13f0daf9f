/*
 * Checks a one-off WeChat capture from the text the helper prints to the room that gets stored.
 * The first two tests call the reply picker and the address check directly on literal input. The
 * CaptureTest cases script the helper's output with capture_steps, run capture_wechat on the
 * fixture's core, and then read the rooms table and the helper's call log. The script has to be in
 * place before capture() runs, because that call starts the helper.
 */
#include "plumacast/sites/wechat/capture.hpp"

#include <gtest/gtest.h>

#include "plumacast/model/room.hpp"
#include "plumacast/store/app_state.hpp"
#include "wechat_fixture.hpp"

namespace plumacast::wechat_test {
namespace {

// A line counts only if, once trimmed, it parses as a JSON object by itself. When no line does,
// the whole text gets one try, which is how the pretty-printed reply passes: its first line is a
// lone opening brace. An object followed by the word trailing fails both ways, and a bare number
// or an array is refused even though it is valid JSON.
TEST(FirstJsonLine, TakesTheFirstObjectLineElseTheWholeText) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // compact dump of the value found
  };
  const Case cases[] = {
      {"starting\nfound window\n{\"ok\":true}\n", "{\"ok\":true}"},
      {"  {\"a\":1}  \r\n{\"b\":2}", "{\"a\":1}"},
      // A log line that is a bare number or string never hides the reply.
      {"42\n\"hello\"\n{\"ok\":true}", "{\"ok\":true}"},
      {"{\n  \"ok\": true,\n  \"streamUrl\": \"x\"\n}\n", "{\"ok\":true,\"streamUrl\":\"x\"}"},
      // Unicode white space around a line is trimmed.
      {"\u3000{\"ok\":false}\u3000", "{\"ok\":false}"},
      {"{\"ok\":true} trailing", std::nullopt},
      {"42", std::nullopt},
      {"[1,2]", std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sites::wechat::first_json_line(c.text);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences got.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->dump(), *c.want) << c.text;
    }
  }
}

// The refused list takes one rule at a time: scheme, loopback or private host, user and password
// in the address, white space or control characters, a relative path, and length. White space at
// the front is refused, not trimmed, so the address is used exactly as it was checked or not at
// all.
TEST(StreamAddress, OnlyPlainHttpAddressesOutsideThisMachine) {
  for (std::string_view good :
       {"https://pull.example.com/live/a.flv?x=1", "http://203.0.113.9:8080/a.m3u8"}) {
    EXPECT_TRUE(sites::wechat::check_stream_address(good)) << good;
  }
  // The prefix is 25 bytes, so this address has 16409 and differs from an accepted one only in its
  // length. It needs a named string because the views in the list below do not own their text.
  const std::string long_one = "https://pull.example.com/" + std::string(16384, 'a');
  for (std::string_view bad :
       {std::string_view("file:///etc/passwd"), std::string_view("concat:a|b"),
        std::string_view("http://127.0.0.1/x.flv"),
        std::string_view("http://u:p@host.example/x.flv"),
        std::string_view("http://192.168.1.2/x.flv"), std::string_view("https://a.example/x y.flv"),
        std::string_view(" https://a.example/x.flv"), std::string_view("https://a.example/\tx.flv"),
        std::string_view("https://a.example/x\u0085.flv"), std::string_view("relative/x.flv"),
        std::string_view(long_one)}) {
    auto st = sites::wechat::check_stream_address(bad);
    ASSERT_FALSE(st) << bad;
    // One text serves every refusal, so the message does not tell which rule was broken.
    EXPECT_EQ(st.error().message, "视频号捕获器返回的直播源地址无效：仅支持 http/https 直播地址");
  }
}

class CaptureTest : public WechatTest {
 protected:
  base::Result<model::ResolveResult> capture() {
    return timed([this] { return sites::wechat::capture_wechat(core()); });
  }
  // Gives one line per room as name|source|auto_record, each ending in a line feed, and an empty
  // string when there is none. The query has no ORDER BY, so compare the text only where at most
  // one room is expected.
  std::string wechat_rooms() {
    return sql("SELECT name||'|'||source||'|'||auto_record FROM rooms WHERE platform='wechat';");
  }
};

TEST_F(CaptureTest, RepliesAsTheHelperPrintsThem) {
  struct Case {
    std::string name;
    njson step;
    std::string want;       // the answer's message or the failure text
    std::string room_name;  // the stored name when a room is added
  };
  const std::string url = "https://pull.example.com/live/a.flv";
  const njson good = {
      {"ok", true}, {"streamUrl", url}, {"displayName", "主播甲"}, {"identity", "id-1"}};
  // The second case puts a good reply on stdout as well, yet the failure on stderr decides the
  // outcome. In the case with ok as a string, the text "true" does not count as success: only the
  // JSON value true does.
  const Case cases[] = {
      {"log lines then the reply",
       {{"stdout", "scan\nwindow 3\n" + good.dump() + "\n"}},
       "捕获成功，已加入视频号中心",
       "主播甲"},
      {"reply on stderr with exit 1",
       {{"stdout", good.dump()},
        {"stderr", njson{{"ok", false}, {"message", "窗口未找到"}}.dump()},
        {"exit", 1}},
       "窗口未找到",
       ""},
      {"pretty reply", {{"stdout", good.dump(2)}}, "捕获成功，已加入视频号中心", "主播甲"},
      {"number line before the reply",
       {{"stdout", "42\n" + good.dump()}},
       "捕获成功，已加入视频号中心",
       "主播甲"},
      {"no JSON", {{"stdout", "nothing here\n"}}, "视频号捕获器没有返回有效结果", ""},
      {"ok false without message", {{"stdout", "{\"ok\":false}"}}, "未捕获到视频号直播源", ""},
      {"ok as a string",
       {{"stdout", "{\"ok\":\"true\",\"streamUrl\":\"" + url + "\"}"}},
       "未捕获到视频号直播源",
       ""},
      {"empty stream",
       {{"stdout", "{\"ok\":true,\"streamUrl\":\"\"}"}},
       "捕获成功，但直播源地址为空",
       ""},
      {"file address",
       {{"stdout", "{\"ok\":true,\"streamUrl\":\"file:///etc/passwd\"}"}},
       "视频号捕获器返回的直播源地址无效：仅支持 http/https 直播地址",
       ""},
      {"concat address",
       {{"stdout", "{\"ok\":true,\"streamUrl\":\"concat:a|b\"}"}},
       "视频号捕获器返回的直播源地址无效：仅支持 http/https 直播地址",
       ""},
      {"loopback address",
       {{"stdout", "{\"ok\":true,\"streamUrl\":\"http://127.0.0.1/x.flv\"}"}},
       "视频号捕获器返回的直播源地址无效：仅支持 http/https 直播地址",
       ""},
      {"credentials",
       {{"stdout", "{\"ok\":true,\"streamUrl\":\"http://u:p@host/x.flv\"}"}},
       "视频号捕获器返回的直播源地址无效：仅支持 http/https 直播地址",
       ""},
      {"blank name",
       {{"stdout", njson{{"ok", true}, {"streamUrl", url}, {"displayName", "  "}}.dump()}},
       "捕获成功，已加入视频号中心",
       "视频号直播"},
      {"name with spaces",
       {{"stdout", njson{{"ok", true}, {"streamUrl", url}, {"displayName", " 乙 "}}.dump()}},
       "捕获成功，已加入视频号中心",
       " 乙 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The successful cases share one address. A room left over from an earlier case would turn the
    // expected message into the one for an address that is already present.
    sql("DELETE FROM rooms;");
    capture_steps(njson::array({c.step}));
    auto r = capture();
    // An empty room_name marks a case that has to fail, and such a case must also leave the table
    // empty.
    if (c.room_name.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_EQ(wechat_rooms(), "");
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->message, c.want);
      EXPECT_TRUE(r->live);
      // The answer carries the helper's name with its spaces, while a blank name is replaced by
      // 视频号直播. Only the stored copy is cleaned.
      EXPECT_EQ(r->room_name, c.room_name);
      // The room keeps the name cleaned as every stored name is.
      EXPECT_EQ(wechat_rooms(), model::clean_room_name(c.room_name) + "|" + url + "|0\n");
    }
  }
}

TEST_F(CaptureTest, SameAddressTwiceKeepsOneRoomAndItsFirstNameWithoutProxy) {
  {
    // The block gives up the store lock before the captures below, which have to write to the same
    // store.
    auto db = core().store.lock();
    auto settings = store::load_settings(*db);
    ASSERT_TRUE(settings);
    // A proxy has to be configured for the proxy_env check at the end to mean anything; with none
    // saved, the list would be empty anyway.
    settings->proxy = "http://127.0.0.1:9";
    ASSERT_TRUE(store::write_settings(*db, *settings));
  }
  const std::string url = "https://pull.example.com/live/b.flv";
  // The second reply changes the name and leaves out the identity, so the checks can tell which
  // parts come from the new reply and which from the stored room.
  capture_steps(njson::array(
      {says({{"ok", true}, {"streamUrl", url}, {"displayName", "第一"}, {"identity", "x"}}),
       says({{"ok", true}, {"streamUrl", url}, {"displayName", "第二"}})}));
  auto first = capture();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->account_id, "x");
  auto second = capture();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->message, "该视频号直播已经在捕获中心");
  // The account id follows the current reply, which had no identity; the x of the first capture is
  // not brought back.
  EXPECT_EQ(second->account_id, "");
  EXPECT_EQ(sql("select count(*) from rooms where platform='wechat';"), "1\n");
  EXPECT_EQ(wechat_rooms(), "第一|" + url + "|0\n");
  const auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& call : log) {
    // A capture started by hand passes no arguments, unlike the one in a watch round, which names
    // a process id and a time limit.
    EXPECT_EQ(call["argv"], njson::array());
    EXPECT_EQ(call["proxy_env"], njson::array());
  }
}

TEST_F(CaptureTest, MissingHelperIsNamed) {
  // Points the helper lookup at the test's own directory, where no helper lies, so the failure
  // must name the program that was looked for.
  os::set_lookup_base(dir_.path());
  auto r = capture();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "缺少侧车程序：wechat-capture");
}

}  // namespace
}  // namespace plumacast::wechat_test
