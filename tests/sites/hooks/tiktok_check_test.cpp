// The TikTok live check over a loopback TLS server that answers for the
// TikTok hosts and a stream host.

#include "plumacast/sites/tiktok/check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "../../support/gate.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/room_import.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::sites {
namespace {

using json = nlohmann::json;
// Serves both as a host the loopback server answers for and as the host of the URL in the test
// pages, so a probe of that URL stays on the loopback server.
constexpr const char* kStreamHost = "pull-f5.tiktokcdn.com";
// Placed in the replies as the stream to find and compared with the check's result. Its path has
// to match the "/stage/a.flv" answers the tests register.
const std::string kFlv = std::string("https://") + kStreamHost + "/stage/a.flv";

// Points the HTTP client's transport at a loopback server for as long as the object lives. The
// hook is shared by the whole process, so two of these must not overlap.
class TikTokHosts {
 public:
  // The server member is built before this body runs, so its address map and CA file are ready
  // when the hook takes them.
  TikTokHosts() : server({"www.tiktok.com", "webcast.tiktok.com", kStreamHost}) {
    resolve::net::test_hooks::set_transport({server.connect_to(), server.ca_file()});
  }
  // A destructor body runs before the members are destroyed, so the hook is cleared while the
  // server still exists.
  ~TikTokHosts() { resolve::net::test_hooks::set_transport({}); }
  test_support::TlsPlatforms server;

  std::size_t requests_to(const std::string& host) {
    std::size_t n = 0;
    // The comparison adds 0 or 1 to the count.
    for (const auto& r : server.log()) n += r.host == host;
    return n;
  }
};

// The state goes into the script element as raw JSON without HTML escaping, so it must not contain
// a closing script tag. The visible text lands in the body, outside the state.
std::string page(const json& state, const std::string& visible = "") {
  return "<html><script id=\"SIGI_STATE\" type=\"application/json\">" + state.dump() +
         "</script><body>" + visible + "</body></html>";
}

// In these nested braces, a list whose items are all pairs starting with a string becomes a JSON
// object. A lost or extra brace pair can silently turn an object into an array. The room id 7301
// comes back as the session id "tiktok:7301" and the nickname as the room name.
json live_state() {
  return {{"LiveRoom",
           {{"liveRoomUserInfo",
             {{"user", {{"uniqueId", "some.user"}, {"nickname", "小明"}, {"roomId", "7301"}}},
              {"liveRoom",
               {{"status", 2}, {"stream_url", {{"flv_pull_url", {{"FULL_HD1", kFlv}}}}}}}}}}}};
}

// Status 4 stands both on the user and on the room, and there is neither a room id nor a stream.
json offline_state() {
  return {
      {"LiveRoom",
       {{"liveRoomUserInfo",
         {{"user", {{"uniqueId", "some.user"}, {"status", 4}}}, {"liveRoom", {{"status", 4}}}}}}}};
}

// The handle is in mixed case on purpose: the tests serve the page under "@some.user" only, so the
// check has to lower the case before it asks.
model::Room mp3_room() {
  model::Room r;
  r.source = "https://www.tiktok.com/@Some.User/live";
  r.name = "room";
  r.record_format = "mp3";  // the ranged GET probe; the video probe runs ffmpeg
  return r;
}

TEST(TikTokCheck, LivePageGivesTheProbedStream) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  hosts.server.answer("www.tiktok.com/@some.user/live", page(live_state()), 200, "text/html");
  // This answer is a 206, as fits a ranged request. Other tests here answer the same probe with
  // 200 and it passes as well.
  hosts.server.answer(std::string(kStreamHost) + "/stage/a.flv", "FLV\x01", 206, "video/x-flv");
  os::FakeClock clock;
  auto r = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->stream_url, kFlv);
  EXPECT_TRUE(r->backup_urls.empty());
  EXPECT_EQ(r->live_session_id, "tiktok:7301");
  EXPECT_EQ(r->room_name, "小明");
  EXPECT_EQ(r->canonical_source, "https://www.tiktok.com/@some.user/live");
  EXPECT_TRUE(r->message.starts_with("TK 公开直播源检测成功；线路：")) << r->message;
  const auto log = hosts.server.log();
  ASSERT_FALSE(log.empty());
  // The probe comes after the page request, so it is the last entry in the log, and it asks for
  // the first 1024 bytes only.
  EXPECT_EQ(log.back().header("range"), "bytes=0-1023");
  EXPECT_EQ(log.front().header("referer"), "https://www.tiktok.com/");
}

// The observations survive between calls although each call gets a fresh room value, so the count
// is kept outside the room.
TEST(TikTokCheck, OfflineOnlyAfterTwoObservationsFiveSecondsApart) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  hosts.server.answer("www.tiktok.com/@some.user/live", page(offline_state()), 200, "text/html");
  os::FakeClock clock;
  const model::Settings settings;
  // These two checks run at 0 s and 2 s. The second is already a second offline answer, yet it
  // stays pending because only 2 s have passed since the first.
  for (int i = 0; i < 2; ++i) {
    auto r = sites::tiktok::resolve_room(mp3_room(), settings, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, sites::tiktok::kPendingOfflineText);
    clock.advance(std::chrono::seconds(2));
  }
  // The loop leaves the clock at 4 s, so this step brings the third check to exactly 5 s after the
  // first, the earliest moment that confirms.
  clock.advance(std::chrono::seconds(1));
  auto offline = sites::tiktok::resolve_room(mp3_room(), settings, clock);
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_FALSE(offline->live);
  EXPECT_TRUE(offline->message.starts_with("已连续确认 TK 主播未开播")) << offline->message;

  // A live answer in between starts the count again.
  hosts.server.answer("www.tiktok.com/@some.user/live", page(live_state()), 200, "text/html");
  hosts.server.answer(std::string(kStreamHost) + "/stage/a.flv", "FLV", 200, "video/x-flv");
  ASSERT_TRUE(sites::tiktok::resolve_room(mp3_room(), settings, clock));
  hosts.server.answer("www.tiktok.com/@some.user/live", page(offline_state()), 200, "text/html");
  // Ten seconds is more than the 5 s needed, so a pending answer here can only mean that the live
  // result dropped the earlier observations.
  clock.advance(std::chrono::seconds(10));
  auto again = sites::tiktok::resolve_room(mp3_room(), settings, clock);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, sites::tiktok::kPendingOfflineText);
}

TEST(TikTokCheck, AgeWallWithoutSavedLoginAsksForLogin) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  // The state is an empty object, which leaves the visible heading as the only sign of the age
  // wall.
  hosts.server.answer("www.tiktok.com/@some.user/live",
                      page(json::object(), "<h1>Log in to confirm your age</h1>"), 200,
                      "text/html");
  os::FakeClock clock;
  auto r = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("TK需要登录或完成平台验证：该直播明确要求年龄确认；"))
      << r.error().message;
  // One request means the wall ends the check at the page: no backup API is asked and no stream is
  // probed.
  EXPECT_EQ(hosts.server.log().size(), 1u);
}

TEST(TikTokCheck, AgeWallGivesWayToTheInstalledSavedLoginCheck) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  constexpr const char* kSessionAgent = "plumacast-session-test";
  // The page shows the room only to the client of the saved session.
  hosts.server.route(
      "www.tiktok.com/@some.user/live", [](const httplib::Request& req, httplib::Response& res) {
        // The user agent stands in for a saved login here, so the log can tell the two clients
        // apart.
        const bool session = req.get_header_value("User-Agent") == kSessionAgent;
        res.set_content(session ? page(live_state())
                                : page(json::object(), "<h1>Log in to confirm your age</h1>"),
                        "text/html");
      });
  hosts.server.answer(std::string(kStreamHost) + "/stage/a.flv", "FLV", 200, "video/x-flv");
  const auto session_requests = [&hosts] {
    std::size_t n = 0;
    for (const auto& r : hosts.server.log()) n += r.header("User-Agent") == kSessionAgent;
    return n;
  };
  os::FakeClock clock;
  // Installed, but no login is saved: the public answer stands.
  sites::tiktok::install_authorized_check([](const sites::tiktok::CheckInput&, bool&) {
    return std::optional<sites::tiktok::TikTokResult<sites::tiktok::CheckSuccess>>();
  });
  auto anonymous = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  ASSERT_FALSE(anonymous);
  EXPECT_TRUE(anonymous.error().message.starts_with("TK需要登录或完成平台验证："))
      << anonymous.error().message;
  EXPECT_EQ(session_requests(), 0u);

  // This replaces the hook above. It runs the same room check again, with the input copied and
  // only the client exchanged for one that carries the session's agent.
  sites::tiktok::install_authorized_check(
      [](const sites::tiktok::CheckInput& input, bool& success) {
        resolve::net::ClientOptions options;
        options.user_agent = kSessionAgent;
        auto client = resolve::net::HttpClient::create(std::move(options));
        sites::tiktok::CheckInput in = input;
        in.client = std::make_shared<const resolve::net::HttpClient>(std::move(*client));
        auto outcome = sites::tiktok::check_room(in);
        // Success is reported apart from the outcome and needs a valid result, a room seen live
        // and a stream address, so an offline answer would not count.
        success = outcome && outcome->state.live_seen && !outcome->stream_url.empty();
        return std::optional<sites::tiktok::TikTokResult<sites::tiktok::CheckSuccess>>(
            std::move(outcome));
      });
  auto with_login = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  // Removed before the assertions below, because a failed ASSERT returns from the test at once and
  // would leave the hook installed for later tests.
  sites::tiktok::install_authorized_check(nullptr);
  ASSERT_TRUE(with_login) << with_login.error().message;
  EXPECT_TRUE(with_login->live);
  EXPECT_EQ(with_login->stream_url, kFlv);
  EXPECT_TRUE(with_login->message.starts_with("TK 授权会话已取得可录制直播源；线路："))
      << with_login->message;
  // A lower bound only: the page must have been fetched by the session's client, while the number
  // of further requests it makes is left open.
  EXPECT_GE(session_requests(), 1u);
}

// A 403 closes the channel for 60 s of the check's clock. At 59 s the check fails without a
// request, and at 60 s it asks the site again.
TEST(TikTokCheck, RefusalStartsTheCoolDown) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  hosts.server.answer("www.tiktok.com/@some.user/live", "denied", 403, "text/plain");
  os::FakeClock clock;
  auto first = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("TK检测暂未确认：网页返回 HTTP 403"))
      << first.error().message;
  // Taken as a baseline instead of a fixed number, so the test does not depend on how many
  // requests the refused check made.
  const std::size_t requests = hosts.server.log().size();
  clock.advance(std::chrono::seconds(59));
  auto cooling = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  ASSERT_FALSE(cooling);
  EXPECT_TRUE(cooling.error().message.starts_with(
      "TK检测暂未确认：TK 通道正在冷却，避免高频请求；任务已保留，后台会继续重试；线路："))
      << cooling.error().message;
  EXPECT_EQ(hosts.server.log().size(), requests);
  clock.advance(std::chrono::seconds(1));
  // The page turns live only now, so success at 60 s proves that a new request went out.
  hosts.server.answer("www.tiktok.com/@some.user/live", page(live_state()), 200, "text/html");
  hosts.server.answer(std::string(kStreamHost) + "/stage/a.flv", "FLV", 200, "video/x-flv");
  EXPECT_TRUE(sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock));
}

// Two checks in flight take both channels; a third is turned away at once
// without a request, and the channels are free again once they end.
TEST(TikTokCheck, AThirdSimultaneousCheckIsBusy) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  auto gate = test_support::Gate::make();
  // The list holds C strings; the loop variable is a std::string so that the host and path can be
  // joined with +.
  for (const std::string user : {"a.user", "b.user"}) {
    hosts.server.route("www.tiktok.com/@" + user + "/live",
                       [gate](const httplib::Request&, httplib::Response& res) {
                         gate->pass(std::chrono::seconds(8));
                         res.set_content(page(offline_state()), "text/html");
                       });
  }
  // Three different users show that the limit counts checks across rooms and not per room.
  const auto room_of = [](const std::string& user) {
    model::Room r = mp3_room();
    r.source = "https://www.tiktok.com/@" + user + "/live";
    return r;
  };
  os::FakeClock clock;
  // The async policy forces a thread of its own. A deferred task would start only at get(), and
  // the wait for two arrivals below would fail.
  auto a = std::async(std::launch::async, [&] {
    return sites::tiktok::resolve_room(room_of("a.user"), model::Settings{}, clock);
  });
  auto b = std::async(std::launch::async, [&] {
    return sites::tiktok::resolve_room(room_of("b.user"), model::Settings{}, clock);
  });
  // Both requests must have reached the server before the third check starts, otherwise it could
  // take a free channel itself.
  ASSERT_TRUE(gate->wait_arrivals(2, std::chrono::seconds(10)));
  // Real time is measured here, since the fake clock stands still and would hide a third check
  // that waits for a channel.
  const auto t0 = std::chrono::steady_clock::now();
  auto third = sites::tiktok::resolve_room(room_of("c.user"), model::Settings{}, clock);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  // Opened before the assertions: a future from std::async blocks in its destructor until its task
  // ends, so an early return would wait on the held replies.
  gate->open();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, sites::tiktok::kBusyText);
  EXPECT_EQ(hosts.requests_to("www.tiktok.com"), 2u);
  // Both checks have to be finished before the next one, since they hold the channels until they
  // end.
  a.get();
  b.get();
  hosts.server.answer("www.tiktok.com/@c.user/live", page(offline_state()), 200, "text/html");
  auto later = sites::tiktok::resolve_room(room_of("c.user"), model::Settings{}, clock);
  // Success cannot be asked for, because a first offline page is itself reported as an error with
  // the pending text. Only the busy text is ruled out.
  EXPECT_FALSE(!later && later.error().message == sites::tiktok::kBusyText);
}

// A site that takes the request and never answers: the check ends at 35 s
// of its clock, not before, with the time-out text, and its request is
// cancelled.
TEST(TikTokCheck, ASiteThatNeverAnswersTimesOutAtTheLimit) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  auto gate = test_support::Gate::make();
  hosts.server.route("www.tiktok.com/@some.user/live",
                     [gate](const httplib::Request&, httplib::Response& res) {
                       gate->pass(std::chrono::seconds(30));
                       res.set_content(page(live_state()), "text/html");
                     });
  os::FakeClock clock;
  auto check = std::async(std::launch::async, [&] {
    return sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  });
  ASSERT_TRUE(gate->wait_arrivals(1, std::chrono::seconds(10)));
  // The clock may move only once the check is waiting on it. An earlier step could fall before the
  // check's limit starts to run, and 35 s would then not be reached.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::milliseconds(5000)));
  clock.advance(std::chrono::seconds(34));
  // The 200 ms are real time, giving the check's thread a chance to end wrongly at 34 s.
  EXPECT_NE(check.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  clock.advance(std::chrono::seconds(1));
  // The result is kept and asserted after the gate opens, so a failure does not leave the future's
  // destructor waiting for the held reply.
  const bool ended = check.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  gate->open();
  ASSERT_TRUE(ended);
  auto r = check.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("TK检测暂未确认：" +
                                            std::string(sites::tiktok::kTimeoutText) +
                                            "；任务已保留，后台会继续重试；线路："))
      << r.error().message;
}

TEST(TikTokCheck, ApiFallbackAndOffSiteRedirect) {
  TikTokHosts hosts;
  ASSERT_TRUE(hosts.server.ok());
  // The page has no state; the backup API names the room, the live detail
  // API shows it live.
  hosts.server.answer("www.tiktok.com/@some.user/live", "<html></html>", 200, "text/html");
  // This reply gives only the room id, with no status and no stream, so the check needs the detail
  // call for both.
  hosts.server.answer(
      "www.tiktok.com/api-live/user/room",
      json{{"statusCode", 0}, {"data", {{"user", {{"uniqueId", "some.user"}, {"roomId", "88"}}}}}}
          .dump());
  hosts.server.answer(
      "webcast.tiktok.com/webcast/room/info/",
      json{{"status_code", 0},
           {"data", {{"id_str", "88"}, {"status", 2}, {"stream_url", {{"rtmp_pull_url", kFlv}}}}}}
          .dump());
  hosts.server.answer(std::string(kStreamHost) + "/stage/a.flv", "FLV", 200, "video/x-flv");
  os::FakeClock clock;
  auto r = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  ASSERT_TRUE(r) << r.error().message;
  // The id 88 appears only in the API replies, which proves that the page was not the source.
  EXPECT_EQ(r->live_session_id, "tiktok:88");

  // Both API answers above are still registered and would show the room live, so the error below
  // shows that a redirect to the login path settles the check without them.
  hosts.server.route("www.tiktok.com/@some.user/live",
                     [](const httplib::Request&, httplib::Response& res) {
                       res.status = 302;
                       res.set_header("Location", "https://www.tiktok.com/login?redirect=live");
                     });
  auto login = sites::tiktok::resolve_room(mp3_room(), model::Settings{}, clock);
  ASSERT_FALSE(login);
  EXPECT_TRUE(
      login.error().message.starts_with("TK需要登录或完成平台验证：平台将请求明确跳转至登录页"))
      << login.error().message;
}

// A TikTok share link through the program: pasted into the room list, then
// checked by the installed site check, which asks the room-info call for
// the shared room straight away. The call's server answers the linkscout
// fixtures of that room and refuses any other room or a call without the
// web client's aid.
struct ShareCheckApp : core::AppHandle {
  // Inside the parentheses dir is the parameter, which hides the member of the same name.
  explicit ShareCheckApp(std::filesystem::path dir) : dir(std::move(dir)) {}
  // Does nothing, so a request to exit cannot end the test process.
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir; }
  std::filesystem::path dir;
};

// Read in binary to keep the bytes as they are. A file that cannot be opened gives an empty string
// and no error, so the caller has to check for that.
std::string linkscout_fixture(const std::string& name) {
  std::ifstream in(std::string(PLUMACAST_SOURCE_DIR) + "/tests/fixtures/linkscout/" + name,
                   std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(TikTokCheck, ShareLinkIsImportedAndCheckedByItsRoomInfo) {
  // Kept as text: the value is far above 2^53, where a double could not tell it from the id ending
  // in 43 used at the end.
  const std::string kRoomId = "7400000000000000042";
  // Without the query that the result carries. The server is given this path alone, and the
  // expected address adds "?expire=1".
  const std::string kHls = "https://pull-hls-f1.tiktokcdn.com/stage/stream-9_or4/index.m3u8";
  test_support::TlsPlatforms server({"www.tiktok.com", "m.tiktok.com", "webcast.tiktok.com",
                                     "pull-hls-f1.tiktokcdn.com", "pull-flv-f1.tiktokcdn.com"});
  ASSERT_TRUE(server.ok());
  resolve::net::test_hooks::set_transport({server.connect_to(), server.ca_file()});
  // Declared after the server and so destroyed before it, which clears the hook on an early return
  // from an ASSERT too.
  struct Unhook {
    ~Unhook() { resolve::net::test_hooks::set_transport({}); }
  } unhook;
  std::string room_reply = linkscout_fixture("tiktok/room_live.json");
  ASSERT_FALSE(room_reply.empty());
  // The handler reads the reply text on a server thread while the test exchanges it further down.
  std::mutex reply_mutex;
  server.route("webcast.tiktok.com/webcast/room/info/", [&](const httplib::Request& req,
                                                            httplib::Response& res) {
    std::lock_guard lock(reply_mutex);
    const bool ours =
        req.get_param_value("aid") == "1988" && req.get_param_value("room_id") == kRoomId;
    res.set_content(
        ours ? room_reply : R"({"status_code": 4003110, "data": {"message": "no room"}})",
        "application/json");
  });
  server.answer("pull-hls-f1.tiktokcdn.com/stage/stream-9_or4/index.m3u8", "#EXTM3U\n", 206,
                "application/vnd.apple.mpegurl");

  test_support::TempDir dir;
  auto opened = store::migrate_database(dir.path() / "plumacast.db", dir.path().string());
  ASSERT_TRUE(opened) << opened.error().message;
  auto app = std::make_shared<ShareCheckApp>(dir.path());
  auto core = core::new_core_state(app, std::move(*opened));
  os::FakeClock clock;
  // The calls through the dispatcher below take no clock argument, so this is how the 5 s step
  // reaches the check.
  core->clock = &clock;
  sites::install_site_checks(core);

  // The pasted link has a trailing slash and a language query; the stored source has neither.
  auto imported = core::import_rooms_from_text(
      *core, "https://m.tiktok.com/share/live/" + kRoomId + "/?language=en", false);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(imported->added, 1u);
  auto rooms = store::list_rooms(*core->store.lock());
  ASSERT_TRUE(rooms);
  ASSERT_EQ(rooms->size(), 1u);
  // A copy, so the changes made to it below do not reach the stored room.
  model::Room room = rooms->front();
  EXPECT_EQ(room.platform, "tiktok");
  EXPECT_EQ(room.source, "https://m.tiktok.com/share/live/" + kRoomId);
  room.record_format = "mp3";  // the ranged GET probe, not the video one

  auto live = resolve::resolve_live(*app, room, model::Settings{});
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_TRUE(live->live);
  EXPECT_EQ(live->stream_url, kHls + "?expire=1");
  EXPECT_EQ(live->live_session_id, "tiktok:" + kRoomId);
  EXPECT_EQ(live->room_name, "Moon 🌙 Cat");
  EXPECT_EQ(live->account_id, "moon.cat");
  // The page address is built on the account named in the reply, since the share link holds only a
  // room id.
  EXPECT_EQ(live->live_page_url, "https://www.tiktok.com/@moon.cat/live");
  // The room stays the one broadcast it was added for.
  EXPECT_EQ(live->canonical_source, room.source);
  const auto log = server.log();
  // Exactly the room-info call and the stream probe, in that order, with no page request before
  // them.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].host, "webcast.tiktok.com");
  EXPECT_EQ(log[0].query, "aid=1988&room_id=" + kRoomId);
  EXPECT_EQ(log[0].header("referer"), "https://www.tiktok.com/");
  EXPECT_EQ(log[1].host, "pull-hls-f1.tiktokcdn.com");

  // Ended: offline once two answers 5 s apart say so.
  {
    // The block ends the lock before the next check. The handler takes the same mutex, so holding
    // it longer would keep the reply from being sent.
    std::lock_guard lock(reply_mutex);
    room_reply = linkscout_fixture("tiktok/room_ended.json");
  }
  auto first = resolve::resolve_live(*app, room, model::Settings{});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, sites::tiktok::kPendingOfflineText);
  // The second offline answer comes exactly 5 s after the first, the shortest gap that confirms.
  clock.advance(std::chrono::seconds(5));
  auto ended = resolve::resolve_live(*app, room, model::Settings{});
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_FALSE(ended->live);
  EXPECT_EQ(ended->live_session_id, "");
  EXPECT_TRUE(ended->message.starts_with("已连续确认 TK 主播未开播")) << ended->message;

  // Another room than the reply's owner names gives nothing to trust.
  room.source = "https://m.tiktok.com/share/live/7400000000000000043";
  // The id now ends in 43, so the server sends its error reply, and the code 4003110 has to show
  // up in the message.
  auto other = resolve::resolve_live(*app, room, model::Settings{});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("直播详情接口返回错误码 4003110"), std::string::npos)
      << other.error().message;
  // Covers the live, ended and refused checks together. The fixture serves this host too, so a
  // fallback to the page would have shown up in the log.
  for (const auto& r : server.log()) EXPECT_NE(r.host, "www.tiktok.com") << r.path;
}

}  // namespace
}  // namespace plumacast::sites
