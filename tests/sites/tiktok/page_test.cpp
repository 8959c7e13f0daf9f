/*
 * Checks how room links, page text and API replies turn into a TikTokPageState, and how the stream
 * candidates in it are ordered for a requested quality. A link yields a lower-case user name;
 * read_page_state and read_api_reply take such a name, fill the state passed in, and return a
 * TikTokFailure when the input cannot be used or nullopt otherwise. Nullopt does not mean the room
 * is live, so the tests also look at live_seen and the candidates. Every read here starts from a
 * fresh state, because the state is filled in place.
 */
#include "plumacast/sites/tiktok/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace plumacast::sites::tiktok {
namespace {

using json = nlohmann::json;
using Cat = TikTokFailureCategory;

// Reads the whole fixture below the source directory. A missing file gives an empty string and no
// error here, so it shows up only as failed expectations in the calling test.
std::string fixture(const char* name) {
  std::ifstream in(std::string(PLUMACAST_SOURCE_DIR) + "/tests/fixtures/sites/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TikTokAddress, RoomLinksAndTheirCanonicalAddress) {
  const std::string canonical = "https://www.tiktok.com/@some.user/live";
  // All six spellings must end at one address: the name is lower-cased, query and fragment are
  // dropped, doubled slashes collapse, the default port is accepted, and surrounding white space,
  // including the ideographic space U+3000, is trimmed.
  for (const char* link :
       {"https://www.tiktok.com/@Some.User/live?lang=en#x", "https://m.tiktok.com/@Some.User/live",
        "http://tiktok.com/@some.user", "https://www.tiktok.com//@some.user//live/",
        "https://www.tiktok.com:443/@some.user", "\u3000https://www.tiktok.com/@some.user\n"}) {
    auto room = resolve::tiktok::parse_room_url(link);
    ASSERT_TRUE(room) << link;
    EXPECT_EQ(room->unique_id, "some.user") << link;
    EXPECT_EQ(canonical_room_url(link), canonical) << link;
  }
  // One character over the limit: 129 is refused here, and 128 is accepted at the end of the test.
  const std::string long_name(129, 'a');
  // Each link breaks one rule, such as an extra path segment, a name made only of dots, a foreign
  // port, user info, or a percent escape in the name. The short-link host is refused even with a
  // path that would be valid elsewhere.
  for (const std::string& link : std::vector<std::string>{
           "https://www.tiktok.com/@a/live/extra", "https://www.tiktok.com/@a/video",
           "https://www.tiktok.com/@" + long_name, "https://www.tiktok.com/@",
           "https://www.tiktok.com/@.", "https://www.tiktok.com/@..", "https://vm.tiktok.com/@a",
           "https://www.tiktok.com:8443/@a", "https://u:p@www.tiktok.com/@a",
           "https://www.tiktok.com/@a%20b", "https://www.tiktok.com/@a+b",
           "https://www.tiktok.com/@a b", "ftp://www.tiktok.com/@a",
           "https://vm.tiktok.com/ZMabc/"}) {
    EXPECT_FALSE(resolve::tiktok::parse_room_url(link)) << link;
    EXPECT_FALSE(canonical_room_url(link)) << link;
  }
  EXPECT_TRUE(resolve::tiktok::parse_room_url("https://www.tiktok.com/@" + std::string(128, 'a')));
  EXPECT_EQ(invalid_room_link_text(),
            "TK链接无效：请使用 https://www.tiktok.com/@用户名/live 或该主播的 TK 主页");
}

TEST(TikTokAddress, MediaAddressesRefuseLocalAndOddHosts) {
  for (const char* ok :
       {"https://pull.tiktokcdn.com/a.flv?x=1", "https://pull.tiktokcdn.com:443/a.flv",
        "http://pull.tiktokcdn.com:80/a.flv", "http://100.128.0.1/a.flv",
        "https://pull.tiktokcdn.com:80/a.flv"}) {
    EXPECT_EQ(accept_media_address(ok), std::string(ok)) << ok;
  }
  for (const char* bad : {"https://pull.tiktokcdn.com:8080/a.flv",
                          "https://u@pull.tiktokcdn.com/a.flv",
                          "https://localhost/a.flv",
                          "https://cdn.localhost/a.flv",
                          "https://cdn/a.flv",
                          "http://127.0.0.1/a.flv",
                          "http://0x7f.1/a.flv",
                          "http://[::1]/a.flv",
                          "http://100.64.0.1/a.flv",
                          "http://198.18.0.1/a.flv",
                          "http://[::ffff:10.0.0.1]/a.flv",
                          "http://192.168.1.10/a.flv",
                          "http://cam.local/a.flv",
                          "http://10.1.2.3/a.flv",
                          "http://172.20.0.1/a.flv",
                          "http://169.254.1.1/a.flv",
                          "http://0.0.0.0/a.flv",
                          "http://[fe80::1]/a.flv",
                          "http://[fd00::1]/a.flv",
                          "rtmp://pull.tiktokcdn.com/a",
                          "not a url"}) {
    EXPECT_FALSE(accept_media_address(bad)) << bad;
  }
}

TEST(TikTokPage, LivePageFillsTheStateWithTheTargetsStreamsOnly) {
  TikTokPageState state;
  EXPECT_EQ(read_page_state(fixture("tiktok_live_page.html"), "some.user", state), std::nullopt);
  EXPECT_TRUE(state.live_seen);
  EXPECT_FALSE(state.offline_seen);
  EXPECT_EQ(state.room_id, "7300000000000000009");
  EXPECT_EQ(state.user_id, "6800000000000000001");
  EXPECT_EQ(state.nickname, "小明的直播间");
  EXPECT_EQ(state.avatar_url, "https://p16.tiktokcdn.com/avatar.jpeg");
  // The loopback address of the "ld" entry is not kept.
  ASSERT_EQ(state.candidates.size(), 4u);
  // For "OD" the origin streams lead, with HLS before FLV, and the lower quality follows. The
  // indexes below are within bounds only because the size was asserted first.
  const auto ordered = order_candidates(state, "OD");
  EXPECT_EQ(ordered[0].url, "https://pull-f5.tiktokcdn.com/stage/stream-origin.m3u8");
  EXPECT_EQ(ordered[0].bitrate, 4000000u);
  EXPECT_EQ(ordered[1].url, "https://pull-f5.tiktokcdn.com/stage/stream-origin.flv");
  EXPECT_EQ(ordered[2].url, "https://pull-f5.tiktokcdn.com/stage/stream-hd.flv");
  EXPECT_EQ(ordered[2].bitrate, 2000000u);
  // H.265 comes after every H.264 candidate.
  EXPECT_EQ(ordered[3].url, "https://pull-f5.tiktokcdn.com/stage/stream-uhd.flv");
  EXPECT_FALSE(ordered[3].is_h264);
  // The last argument alone makes the difference here: the same state with four candidates gives
  // an empty list for true and all four for false.
  EXPECT_TRUE(stream_candidates(state, "OD", true).empty());
  EXPECT_EQ(stream_candidates(state, "OD", false).size(), 4u);
}

// Builds the smallest page the reader accepts: the JSON goes into the SIGI_STATE script and body
// becomes visible text, so a test can combine room data and wall wording independently. Nothing is
// escaped, so neither argument may contain a closing script tag.
std::string page_with(const json& state_value, std::string_view body = "") {
  return "<html><script id='SIGI_STATE'>" + state_value.dump() + "</script><p>" +
         std::string(body) + "</p></html>";
}

TEST(TikTokPage, ConflictsWallsAndSizeLimit) {
  // Status 2 reads as live and 4 as offline. The records also differ in shape, one naming its
  // streamer under user and the other under owner, and the upper-case "A" must still match the
  // requested "a", or no conflict would arise.
  const json live = {{"user", {{"uniqueId", "a"}}}, {"liveRoom", {{"status", 2}}}};
  const json offline = {{"owner", {{"uniqueId", "A"}}}, {"status", 4}};
  {
    TikTokPageState state;
    auto f = read_page_state(page_with(json::array({offline, live})), "a", state);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, (TikTokFailure{"网页返回了互相冲突的直播状态", Cat::invalid_response}));
  }
  {
    TikTokPageState state;
    // The page holds both a conflict and an age notice. The wall wins, because it tells the user
    // what to do while the conflict message does not.
    auto f = read_page_state(page_with(json::array({live, offline}), "LOG IN to confirm your age"),
                             "a", state);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "该直播明确要求年龄确认");
    EXPECT_EQ(f->category, Cat::login_required);
  }
  {
    // A marker inside a script is not visible text.
    TikTokPageState state;
    const std::string page = "<script>var t='login required';</script>" + page_with(live);
    EXPECT_EQ(read_page_state(page, "a", state), std::nullopt);
    EXPECT_TRUE(state.live_seen);
  }
  {
    // The owner of the room record is another streamer: nothing is taken.
    TikTokPageState state;
    const json other = {{"owner", {{"uniqueId", "b"}}},
                        {"status", 2},
                        {"stream_url",
                         {{"rtmp_pull_url", "rtmp://x.example.com/a"},
                          {"hls_pull_url", "https://x.example.com/a.m3u8"}}}};
    // A record of another streamer is skipped, not reported: the result is nullopt, and the state
    // stays without a live flag or candidates.
    EXPECT_EQ(read_page_state(page_with(other), "a", state), std::nullopt);
    EXPECT_FALSE(state.live_seen);
    EXPECT_TRUE(state.candidates.empty());
  }
  std::string page = page_with(live);
  // Pads with spaces to exactly kMaxPageBytes, which is still accepted. One more space, added
  // below, makes the page too large.
  page.append(kMaxPageBytes - page.size(), ' ');
  TikTokPageState state;
  EXPECT_EQ(read_page_state(page, "a", state), std::nullopt);
  page.push_back(' ');
  TikTokPageState untouched;
  EXPECT_EQ(read_page_state(page, "a", untouched),
            (TikTokFailure{"网页数据超过安全读取上限", Cat::invalid_response}));
  // The size is judged before any parsing result is stored, so an oversized page leaves the state
  // as it was although it contains a live record.
  EXPECT_FALSE(untouched.live_seen);
}

TEST(TikTokPage, WallsInTheirOrder) {
  struct Case {
    const char* text;
    const char* message;
    Cat category;
  };
  // The first text matches both the login and the age wording and must be reported as age
  // confirmation, so the more specific wall has to be tested before the general one. The mixed
  // upper and lower case shows that matching ignores case.
  const Case cases[] = {
      {"Login Required … log in to confirm your age", "该直播明确要求年龄确认",
       Cat::login_required},
      {"SUBSCRIBE TO WATCH THIS LIVE", "该直播明确要求订阅观看权限；登录本身不代表有订阅权限",
       Cat::login_required},
      {"请登录后观看此直播", "该直播明确要求登录后观看", Cat::login_required},
      {"<div class=cf-chl-widget>", "平台返回了安全验证页面，请在平台完成验证",
       Cat::login_required},
      {"We regret to inform you that we have discontinued operating TikTok",
       "当前线路所在地区无法访问 TK，请检查软件 HTTP 代理或网络线路", Cat::access_denied},
  };
  for (const auto& c : cases) {
    auto f = detect_wall(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->message, c.message);
    EXPECT_EQ(f->category, c.category);
  }
  EXPECT_FALSE(detect_wall("an ordinary live page"));
}

TEST(TikTokPage, IdTexts) {
  // An id is a positive whole number of at most 20 digits, given as a JSON string or number;
  // anything else becomes an empty string. Twenty nines exceed the range of an unsigned 64-bit
  // integer, so a string id has to be kept as text and not converted.
  const std::pair<json, std::string> cases[] = {
      {json("123"), "123"},
      {json(123), "123"},
      {json(0), ""},
      {json("0"), ""},
      {json("-1"), ""},
      {json(-1), ""},
      {json("12a"), ""},
      {json(std::string(21, '1')), ""},
      {json(std::string(20, '9')), std::string(20, '9')},
      {json(1.5), ""},
      {json(true), ""},
      {json::object(), ""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(id_text(&value), expected) << value.dump();
  // A null pointer stands for an absent field and gives the same empty result as an unusable
  // value.
  EXPECT_EQ(id_text(nullptr), "");
  // An empty uniqueId does not end the search; the next spelling is tried. A number is not turned
  // into a name.
  EXPECT_EQ(unique_id_of(json{{"uniqueId", ""}, {"unique_id", "x"}}), "x");
  EXPECT_EQ(unique_id_of(json{{"display_id", "y"}}), "y");
  EXPECT_EQ(unique_id_of(json{{"uniqueId", 5}}), "");
}

TEST(TikTokPage, CandidateTiers) {
  TikTokPageState state;
  const auto add = [&](const char* url, const char* q, std::uint64_t br, bool hls, bool h264) {
    add_stream_candidate(state, json(url), q, br, hls, h264);
  };
  // Six calls leave four candidates: the repeated address is dropped and the localhost one is
  // refused. The bitrate is 0 throughout, so only quality, protocol and codec can decide the
  // order.
  add("https://a.example.com/o.flv", "origin", 0, false, true);
  add("https://a.example.com/o.m3u8", "ORIGIN", 0, true, true);
  add("https://a.example.com/hd.flv", "hd", 0, false, true);
  add("https://a.example.com/hd265.flv", "hd", 0, false, false);
  add("https://a.example.com/hd.flv", "hd", 0, false, true);  // duplicate
  add("https://localhost/x.flv", "hd", 0, false, true);
  ASSERT_EQ(state.candidates.size(), 4u);
  // The requested tier comes first as a whole, so its H.265 stream still precedes the H.264 origin
  // streams. Inside the tier H.264 leads, and among the origin streams HLS leads.
  auto hd = order_candidates(state, "HD");
  EXPECT_EQ(hd[0].url, "https://a.example.com/hd.flv");
  EXPECT_EQ(hd[1].url, "https://a.example.com/hd265.flv");
  EXPECT_EQ(hd[2].url, "https://a.example.com/o.m3u8");
  EXPECT_EQ(hd[3].url, "https://a.example.com/o.flv");
  auto od = order_candidates(state, "OD");
  EXPECT_EQ(od[0].url, "https://a.example.com/o.m3u8");
  // "LD" asks for tier 4; with two tiers the last one is taken.
  EXPECT_EQ(order_candidates(state, "LD")[0].url, "https://a.example.com/hd.flv");
  EXPECT_TRUE(order_candidates(TikTokPageState{}, "HD").empty());
  // Offers 70 more distinct addresses on top of the four kept above; additions beyond
  // kMaxCandidates must be ignored.
  for (int i = 0; i < 70; ++i)
    add(("https://a.example.com/" + std::to_string(i)).c_str(), "sd", 0, false, true);
  EXPECT_EQ(state.candidates.size(), kMaxCandidates);
}

TEST(TikTokApi, Replies) {
  // The plan is handed to read_api_reply along with the body, because it decides which endpoint
  // the error text names and which room id a reply must carry.
  const RequestPlan detail = room_info_request("7300");
  EXPECT_EQ(detail.address, "https://webcast.tiktok.com/webcast/room/info/?aid=1988&room_id=7300");
  EXPECT_EQ(user_room_request("a.b").address,
            "https://www.tiktok.com/api-live/user/"
            "room?aid=1988&app_language=en&sourceType=54&uniqueId=a.b");
  {
    TikTokPageState state;
    // Status 0 does not make the reply usable by itself: wall wording in the message still counts.
    auto f = read_api_reply(R"({"status_code":0,"message":"LOGIN REQUIRED"})", detail, "a", state);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "该直播明确要求登录后观看");
  }
  {
    TikTokPageState state;
    // A status code given as the text "0" is a success too. With no data in the reply, the room id
    // simply stays empty.
    EXPECT_EQ(read_api_reply(R"({"status_code":"0"})", detail, "a", state), std::nullopt);
    EXPECT_EQ(state.room_id, "");
  }
  {
    TikTokPageState state;
    auto f = read_api_reply(R"({"status_code":4003110})", detail, "a", state);
    EXPECT_EQ(f, (TikTokFailure{"直播详情接口返回错误码 4003110", Cat::api_refused}));
    // An unexplained error code is worded with caution: the text repeats the code but does not
    // claim that a login is needed.
    EXPECT_EQ(login_required_message(*f),
              "TK检测暂未确认：直播详情接口返回错误码 4003110；错误码本身不能认定必须登录，"
              "若官网确实提示登录，可到“TK登录”授权后重试");
  }
  // Only 401, 403 and 429 have a category of their own in this table; 402 and the negative code
  // fall back to invalid_response. The replies spell the field statusCode, unlike the status_code
  // used above.
  const std::pair<int, Cat> codes[] = {{401, Cat::login_required},
                                       {403, Cat::access_denied},
                                       {429, Cat::rate_limited},
                                       {402, Cat::invalid_response},
                                       {-1, Cat::invalid_response}};
  for (auto [code, cat] : codes) {
    TikTokPageState state;
    auto f = read_api_reply(json{{"statusCode", code}}.dump(), user_room_request("a"), "a", state);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->category, cat) << code;
    EXPECT_EQ(f->message, "备用用户接口返回错误码 " + std::to_string(code));
  }
  {
    TikTokPageState state;
    EXPECT_EQ(read_api_reply("<html>", detail, "a", state),
              (TikTokFailure{"直播详情接口未返回有效 JSON", Cat::invalid_response}));
  }
  {
    // The live detail reply names no streamer: it counts by its room id.
    TikTokPageState state;
    const json reply = {{"status_code", 0},
                        {"data",
                         {{"id_str", "7300"},
                          {"status", 2},
                          {"stream_url",
                           {{"flv_pull_url",
                             {{"HD1", "https://b.example.com/hd.flv"},
                              {"FULL_HD1", "https://b.example.com/f.flv"}}}}}}}};
    EXPECT_EQ(read_api_reply(reply.dump(), detail, "a", state), std::nullopt);
    EXPECT_TRUE(state.live_seen);
    EXPECT_EQ(state.room_id, "7300");
    ASSERT_EQ(state.candidates.size(), 2u);
    // FULL_HD1 ranks above HD1, although HD1 is listed first in the reply.
    EXPECT_EQ(order_candidates(state, "OD")[0].url, "https://b.example.com/f.flv");
    TikTokPageState other;
    // The same reply under a plan for room 7301 is ignored without an error, since its id_str is
    // 7300 and nothing else ties it to the requested streamer.
    EXPECT_EQ(read_api_reply(reply.dump(), room_info_request("7301"), "a", other), std::nullopt);
    EXPECT_FALSE(other.live_seen);
  }
  EXPECT_EQ(login_required_message({"x", Cat::cannot_check}), "TK配置无效：x");
  EXPECT_EQ(login_required_message({"x", Cat::network}),
            "TK检测暂未确认：x；任务已保留，后台会继续重试");
}

}  // namespace
}  // namespace plumacast::sites::tiktok
