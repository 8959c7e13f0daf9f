// The TikTok check falls back to the saved login installed at start-up: a
// sealed session record on disk, its cookies sent to the site hosts of a
// loopback TLS fixture that shows the room only to that session.

#include <gtest/gtest.h>

#include <strings.h>

#include <chrono>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../../logins/login_support.hpp"
#include "../../support/folder_app.hpp"
#include "../../support/gate.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/logins/tiktok/login.hpp"
#include "plumacast/logins/tiktok/window.hpp"
#include "plumacast/recorder/part_arguments.hpp"
#include "plumacast/recorder/tiktok_recovery.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/sites/tiktok/authorized.hpp"
#include "plumacast/sites/tiktok/check.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;

using json = nlohmann::json;
constexpr const char* kStreamHost = "pull-f5.tiktokcdn.com";
const std::string kFlv = std::string("https://") + kStreamHost + "/stage/a.flv";
constexpr const char* kSessionCookie = "sessionid=s3cret";

using AppIn = test_support::FolderApp;

std::string page(const json& state, const std::string& visible = "") {
  return "<html><script id=\"SIGI_STATE\" type=\"application/json\">" + state.dump() +
         "</script><body>" + visible + "</body></html>";
}

json live_state() {
  return {{"LiveRoom",
           {{"liveRoomUserInfo",
             {{"user", {{"uniqueId", "some.user"}, {"nickname", "小明"}, {"roomId", "7301"}}},
              {"liveRoom",
               {{"status", 2}, {"stream_url", {{"flv_pull_url", {{"FULL_HD1", kFlv}}}}}}}}}}}};
}

json offline_state() {
  return {
      {"LiveRoom",
       {{"liveRoomUserInfo",
         {{"user", {{"uniqueId", "some.user"}, {"status", 4}}}, {"liveRoom", {{"status", 4}}}}}}}};
}

std::string cookie_of(const test_support::LoggedRequest& r) {
  for (const auto& [n, v] : r.headers) {
    if (::strcasecmp(n.c_str(), "cookie") == 0) return v;
  }
  return {};
}

class TikTokSavedLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    resolve::net::test_hooks::set_transport({server_.connect_to(), server_.ca_file()});
    logins::tiktok::use_clock(clock_);
    logins::tiktok::shared().state = {};
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<AppIn>(dir_.path()), std::move(*opened));
    core_->use_clock(clock_);
    // Behind the age wall unless the saved session's cookie comes along.
    server_.route("www.tiktok.com/@some.user/live", [](const httplib::Request& req,
                                                       httplib::Response& res) {
      const bool session = req.get_header_value("Cookie").find(kSessionCookie) != std::string::npos;
      res.set_content(session ? page(live_state())
                              : page(json::object(), "<h1>Log in to confirm your age</h1>"),
                      "text/html");
    });
    server_.answer(std::string(kStreamHost) + "/stage/a.flv", "FLV", 200, "video/x-flv");
    room_.source = "https://www.tiktok.com/@Some.User/live";
    room_.name = "room";
    room_.record_format = "mp3";  // the ranged GET probe, no ffmpeg
  }
  void TearDown() override {
    sites::install_site_checks();
    logins::tiktok::shared().state = {};
    resolve::net::test_hooks::set_transport({});
  }
  void save_session() {
    model::Payload p;
    p.consent = true;
    p.saved_at = login_test::unix_seconds(clock_);
    p.proxy_digest = logins::proxy_digest("");
    p.cookies = {{"sessionid", "s3cret", ".tiktok.com", "/", 0, true}};
    ASSERT_TRUE(logins::tiktok::save_cache(*logins::tiktok::cache_path(*core_->app), p));
  }
  std::size_t requests_with_session() {
    std::size_t n = 0;
    for (const auto& r : server_.log()) n += cookie_of(r).find(kSessionCookie) != std::string::npos;
    return n;
  }

  test_support::TlsPlatforms server_{{"www.tiktok.com", "webcast.tiktok.com", kStreamHost}};
  os::FakeClock clock_;
  test_support::TempDir dir_{"plumacast-tiktok-seam"};
  std::shared_ptr<core::CoreState> core_;
  model::Room room_;
};

TEST_F(TikTokSavedLogin, AgeWallWithSavedSessionGoesThroughTheAuthorisedCheck) {
  save_session();
  sites::install_site_checks(core_);
  auto r = sites::tiktok::resolve_room(room_, model::Settings{}, clock_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->stream_url, kFlv);
  EXPECT_TRUE(r->message.starts_with("TK 授权会话已取得可录制直播源；线路：")) << r->message;
  EXPECT_GE(requests_with_session(), 1u);
  // The session's cookies go to the site's hosts only, never to the CDN.
  for (const auto& req : server_.log()) {
    if (req.host == kStreamHost) {
      EXPECT_EQ(cookie_of(req), "") << req.path;
    }
  }
  // A recordable stream marks the saved session verified.
  auto status = logins::tiktok::status(*core_->app, "");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->label, "授权会话已验证");
}

TEST_F(TikTokSavedLogin, WithoutSavedSessionThePublicAnswerStands) {
  sites::install_site_checks(core_);
  auto r = sites::tiktok::resolve_room(room_, model::Settings{}, clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("TK需要登录或完成平台验证：")) << r.error().message;
  EXPECT_EQ(requests_with_session(), 0u);
  EXPECT_EQ(server_.log().size(), 1u);
}

// A log-out between the pick of the session and the check's end: the old
// login's answer is not used.
TEST_F(TikTokSavedLogin, SessionLoggedOutMeanwhileIsNotUsed) {
  save_session();
  auto session = logins::tiktok::authorized_session(*core_->app, "");
  ASSERT_TRUE(session);
  {
    std::lock_guard lock(logins::tiktok::shared().mutex);
    logins::tiktok::shared().state.generation += 1;
  }
  sites::tiktok::CheckInput input;
  input.unique_id = "some.user";
  input.live_url = "https://www.tiktok.com/@some.user/live";
  input.clock = &clock_;
  model::Settings settings;
  input.settings = &settings;
  input.video_check = false;
  bool success = false;
  auto r = sites::tiktok::check_room_authorized(*session, input, success);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message == sites::tiktok::kSessionEndedText ||
              r.error().message == sites::tiktok::kSessionClearedText)
      << r.error().message;
  EXPECT_FALSE(success);
}

// The recording's re-check after a lost connection goes through the same
// dispatcher, so a room behind the wall comes back on the saved login.
TEST_F(TikTokSavedLogin, RecordingRecheckUsesTheSavedLogin) {
  save_session();
  sites::install_site_checks(core_);
  auto cells = std::make_shared<core::ActiveTask>();
  auto r = recorder::recheck_source(core_, cells, room_, model::Settings{});
  EXPECT_FALSE(r.stopped);
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_TRUE(r.result->live);
  EXPECT_EQ(r.result->stream_url, kFlv);
  EXPECT_TRUE(r.result->message.starts_with("TK 授权会话已取得可录制直播源；线路："))
      << r.result->message;
  EXPECT_GE(requests_with_session(), 1u);

  // Logged out, the same re-check makes no authorised request and brings
  // back the wall's answer.
  ASSERT_TRUE(logins::tiktok::logout(*core_));
  const auto before = requests_with_session();
  auto after = recorder::recheck_source(core_, cells, room_, model::Settings{});
  ASSERT_FALSE(after.result);
  EXPECT_TRUE(after.error.starts_with("TK需要登录或完成平台验证：")) << after.error;
  EXPECT_EQ(requests_with_session(), before);
}

// The user logs out while the authorised request is still on its way: the
// check is cancelled at once with the log-out text, and nothing marks the
// gone session verified.
TEST_F(TikTokSavedLogin, LogOutDuringTheAuthorisedCheckCancelsIt) {
  auto gate = test_support::Gate::make();
  server_.route("www.tiktok.com/@some.user/live", [gate](const httplib::Request& req,
                                                         httplib::Response& res) {
    const bool session = req.get_header_value("Cookie").find(kSessionCookie) != std::string::npos;
    if (session) gate->pass(30s);
    res.set_content(
        session ? page(live_state()) : page(json::object(), "<h1>Log in to confirm your age</h1>"),
        "text/html");
  });
  save_session();
  sites::install_site_checks(core_);
  auto check = std::async(std::launch::async, [&] {
    return sites::tiktok::resolve_room(room_, model::Settings{}, clock_);
  });
  ASSERT_TRUE(gate->wait_arrivals(1, 20s));
  auto out = logins::tiktok::logout(*core_);
  ASSERT_TRUE(out) << out.error().message;
  const auto logged_out = std::chrono::steady_clock::now();
  const bool ended = check.wait_for(5s) == std::future_status::ready;
  gate->open();
  ASSERT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - logged_out, 3s);
  auto r = check.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("TK检测暂未确认：" +
                                            std::string(sites::tiktok::kSessionEndedText) +
                                            "；任务已保留，后台会继续重试"))
      << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(*logins::tiktok::cache_path(*core_->app)));
  std::lock_guard lock(logins::tiktok::shared().mutex);
  EXPECT_FALSE(logins::tiktok::shared().state.verified);
}

// The dispatcher's TikTok check and the recording's options read the core's
// clock: the offline confirmation, the cool-down and the age of a verified
// source all move with it and with nothing else.
TEST_F(TikTokSavedLogin, InstalledCheckRunsItsTimedRulesOnTheCoresClock) {
  sites::install_site_checks(core_);
  room_.platform = "tiktok";
  const model::Settings settings;
  const auto check = [&] { return resolve::resolve_live(*core_->app, room_, settings); };

  server_.answer("www.tiktok.com/@some.user/live", page(offline_state()), 200, "text/html");
  auto first = check();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, sites::tiktok::kPendingOfflineText);
  clock_.advance(5s);
  auto confirmed = check();
  ASSERT_TRUE(confirmed) << confirmed.error().message;
  EXPECT_FALSE(confirmed->live);

  server_.answer("www.tiktok.com/@some.user/live", "denied", 403, "text/plain");
  ASSERT_FALSE(check());
  const std::size_t requests = server_.log().size();
  clock_.advance(59s);
  auto cooling = check();
  ASSERT_FALSE(cooling);
  EXPECT_NE(cooling.error().message.find("TK 通道正在冷却"), std::string::npos)
      << cooling.error().message;
  EXPECT_EQ(server_.log().size(), requests);
  clock_.advance(1s);
  server_.answer("www.tiktok.com/@some.user/live", page(live_state()), 200, "text/html");
  auto live = check();
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(live->stream_url, kFlv);

  // The source was verified on the direct line; a recording takes that line
  // for 30 minutes of the core's clock, then the setting's route again.
  model::Settings routed;
  routed.proxy = "http://127.0.0.1:9/";
  const std::string verified_line = resolve::net::tiktok_proxy_route(settings.proxy).proxy;
  const std::string setting_line = resolve::net::tiktok_proxy_route(routed.proxy).proxy;
  ASSERT_NE(verified_line, setting_line);
  const auto part_proxy = [&] {
    auto part = recorder::part_arguments("tiktok", kFlv, dir_.path() / "a.mp3", routed, "");
    return part ? part->proxy : std::string("(failed)");
  };
  EXPECT_EQ(part_proxy(), verified_line);
  clock_.advance(29min);
  EXPECT_EQ(part_proxy(), verified_line);
  clock_.advance(1min);
  EXPECT_EQ(part_proxy(), setting_line);
}

}  // namespace
}  // namespace plumacast
