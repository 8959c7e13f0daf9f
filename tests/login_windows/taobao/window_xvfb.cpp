// The Taobao official window on the real WebKitGTK with a real core: the
// loopback live page carries a mimic of the site's request SDK whose answer
// to the login check the test picks; the confirmation task runs on a fake
// clock. The clear must leave the profile's cookie store empty.

#include "plumacast/login_windows/taobao/window.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "../../desktop/gtk_fixture.hpp"
#include "../../desktop/login_window_fixture.hpp"
#include "../../store/store_fixture.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/login_windows/taobao/clear.hpp"
#include "plumacast/login_windows/taobao/session.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/sites/taobao/taobao.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"

namespace plumacast::login_windows::taobao {
namespace {

using namespace std::chrono_literals;
using desktop::testing::with_loop;

// The fake sites, the proxy's list of names and the certificate exceptions are all built from this
// list. A page that starts to use another host needs it added here, or its requests find no
// answer.
const std::vector<std::string> kHosts = {"tbzb.taobao.com", "login.taobao.com",
                                         "h5api.m.taobao.com"};
const std::string kSource = "https://tbzb.taobao.com/live?liveId=12345";

// Unlike a bare handle, this one passes hidden windows on to the desktop code, so work that opens
// one gets a real WebKit view on the test's data folder.
struct TestApp : core::AppHandle {
  explicit TestApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    return desktop::open_hidden_window(spec);
  }
  std::filesystem::path dir_;
};

// The room's detail as the h5 API answers it: live with a stream only for
// a request that carries the signed-in cookie.
std::string detail_reply(bool signed_in) {
  if (!signed_in) {
    return R"({"api":"mtop.roomstudio.live.detail.get","ret":["FAIL_SYS_SESSION_EXPIRED::Session过期"]})";
  }
  // The liveId matches kSource, and the flvUrl is the very address the live check must return at
  // the end.
  return R"({"api":"mtop.roomstudio.live.detail.get","ret":["SUCCESS::调用成功"],"data":{"liveId":"12345","streamStatus":"1","broadCaster":{"accountName":"主播甲"},"liveUrlList":[{"flvUrl":"https://cdn.example/12345.flv","definition":"hd"}]}})";
}

// The exception is stored per web context and per host, so this runs for each view the observers
// report. Both objects are references owned here and are released even when the other one is null.
void trust(const desktop::WebViewRef& view, const std::string& cert_file) {
  GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_file.c_str(), nullptr);
  WebKitWebView* v = view->impl().view_ref();
  if (v && cert)
    for (const auto& h : kHosts)
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(v), cert,
                                                        h.c_str());
  if (v) g_object_unref(v);
  if (cert) g_object_unref(cert);
}

// The SDK mimic answers getUserSimple as localStorage's "scenario" says,
// so the choice survives the reloads that start a new page operation.
constexpr const char* kLive = R"(<!doctype html><html><head><title>tb-live</title><script>
// Signing in (an address the test opens only then) sets the session cookie.
if (location.search.indexOf("signin=1") >= 0)
  document.cookie = "tbsess=abc; Max-Age=86400; Domain=taobao.com; Path=/; Secure";
window.asked = 0;
// Room 4040 tries to leave for another site and reports that it stayed;
// room 1616 shows the slider of a security check.
if (/liveId=4040/.test(location.search)) {
  location.href = "https://www.example.com/away";
  setTimeout(function () { new Image().src = "/stayed-4040"; }, 300);
}
if (/liveId=1616/.test(location.search))
  document.addEventListener("DOMContentLoaded", function () {
    document.body.insertAdjacentHTML("beforeend", '<div class="baxia-dialog" role="dialog">' +
        '<p>请拖动滑块完成安全验证</p></div>');
  });
window.lib = {mtop: {request: function (p) {
  window.asked++;
  var s = localStorage.getItem("scenario") || "never";
  if (p.api !== "mtop.user.getUserSimple") {
    return new Promise(function (resolve) {
      var cb = "mtopjsonp" + window.asked;
      window[cb] = resolve;
      var el = document.createElement("script");
      el.src = "https://h5api.m.taobao.com/h5/" + p.api + "/" + p.v + "/?jsv=2.7.2&data=" +
          encodeURIComponent(JSON.stringify(p.data)) + "&type=jsonp&callback=" + cb;
      document.head.appendChild(el);
    });
  }
  if (s === "never") return new Promise(function () {});
  if (s === "verify") return Promise.reject({ret: ["RGV587_ERROR::SM::哎哟喂,被挤爆啦"]});
  if (s === "expired") return Promise.reject({ret: ["FAIL_SYS_SESSION_EXPIRED::Session过期"]});
  if (s === "anonymous") return Promise.resolve({ret: ["SUCCESS::调用成功"], data: {}});
  return Promise.resolve({ret: ["SUCCESS::调用成功"], data: {userNumId: "123"}});
}}};
</script></head><body>live</body></html>)";

// This polls in real time and never moves the fake clock, so it suits things WebKit or a server
// does by itself. Steps of the confirmation task need rounds_until instead.
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A failed script and a result that is not a boolean both count as no, so this can be polled while
// a page is still loading.
bool says(resolve::LoginWindow& w, const std::string& script) {
  auto v = w.evaluate_json(script);
  return v && v->is_boolean() && v->get<bool>();
}

// The confirmation task changes the phase while the test runs, so the text is copied under the
// lock.
std::string phase() {
  std::lock_guard lock(shared().mutex);
  return shared().state.phase;
}

// The steps build on one another and cannot be reordered freely: signing in gives the cookie the
// session check needs, the slider then spoils that session, and the clear needs a filled profile
// to empty. The last login relies on the record being without an approval.
TEST(TaobaoWindow, ThePageConfirmsTheLoginAndTheClearWipesTheProfile) {
  PLUMACAST_REQUIRE_DISPLAY();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  test_support::TlsPlatforms sites(kHosts);
  ASSERT_TRUE(sites.ok());
  sites.answer("tbzb.taobao.com/live", kLive, 200, "text/html; charset=utf-8");
  // The proxy leads the listed names to the local TLS server, so pages load under their official
  // addresses without leaving the machine.
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, sites.port());
  test_support::TempDir data("plumacast-tb-window");
  auto opened = store::migrate_database(data.path() / "plumacast.db", data.path().string());
  ASSERT_TRUE(opened) << opened.error().message;
  auto app = std::make_shared<TestApp>(data.path());
  auto core = core::new_core_state(app, std::move(*opened));
  os::FakeClock clock;
  clock.set_system_time(std::chrono::system_clock::now());
  core->use_clock(clock);
  use_clock(clock);
  model::Settings settings;
  {
    // The store lock ends with this block, before save_settings is called on the same core.
    auto lock = core->store.lock();
    auto loaded = store::load_settings(*lock);
    ASSERT_TRUE(loaded);
    settings = *loaded;
  }
  // The spaces are deliberate. The setting is stored untrimmed, and the digest compared after the
  // login is that of the bare address, so trimming has to happen along the way.
  settings.proxy = " " + proxy.address() + " ";
  ASSERT_TRUE(core::save_settings(*core, settings));
  logins::set_host(desktop::login_window_host());
  const std::string cert_file = sites.ca_file();
  // The observers must be in place before the first window opens, or its page would fail on the
  // test's certificate. Login windows and hidden windows are reported separately, so each kind
  // needs one.
  desktop::set_login_view_observer(
      [cert_file](const desktop::WebViewRef& view) { trust(view, cert_file); });
  desktop::set_hidden_view_observer(
      [cert_file](const desktop::WebViewRef& view) { trust(view, cert_file); });
  sites.route("h5api.m.taobao.com/h5/mtop.roomstudio.live.detail.get/1.0/",
              [](const httplib::Request& req, httplib::Response& res) {
                // The answer depends on the cookie that really arrived, so a live result later
                // proves that the check ran on the signed-in profile.
                const bool signed_in =
                    req.get_header_value("Cookie").find("tbsess=abc") != std::string::npos;
                // The page asks by script tag, so the reply has to call the function named in its
                // own request.
                res.set_content(
                    "/**/" + req.get_param_value("callback") + "(" + detail_reply(signed_in) + ")",
                    "application/javascript");
              });
  shared().state = {};
  sites::taobao::clear_fetch_statuses();
  const auto record = data.path() / "taobao-login.dat";
  const auto profile = data.path() / "taobao-login-profile";

  // Moves the task on round by round until `done` holds (at most `rounds`).
  const auto rounds_until = [&](const std::function<bool()>& done, int rounds) {
    // The task sleeps on the fake clock. Each round waits up to 2 s of real time for it to be
    // asleep, moves the clock 2 s, then pauses so that the page and the task can react. 40 rounds
    // give the task at most 80 s of its own time, and with nobody asleep the clock stays put.
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      if (clock.wait_for_sleepers(1, 2s)) clock.advance(2s);
      std::this_thread::sleep_for(150ms);
    }
    return done();
  };
  const auto reload_with = [&](resolve::LoginWindow& w, const std::string& scenario) {
    // The choice is stored before the page is loaded again, because the SDK mimic reads it from
    // there when asked. The closing \"true\" gives the script a plain value to return.
    ASSERT_TRUE(w.evaluate_json("localStorage.setItem('scenario', '" + scenario + "'); true"));
    // Only the \"user\" scenario asks for the address that sets the session cookie, so the profile
    // holds none until the login that is meant to succeed.
    ASSERT_TRUE(w.navigate(scenario == "user" ? kSource + "&signin=1" : kSource));
    ASSERT_TRUE(eventually([&] {
      // The old and the new page have the same title. A request count of zero rules out an old
      // page whose SDK was already asked.
      return says(w,
                  "document.title === 'tb-live' && document.readyState === 'complete' && "
                  "window.asked === 0");
    }));
  };

  desktop::testing::with_loop([&] {
    // Missing consent and an address without a live number are both refused before anything
    // starts, which is why the attempt number is still 0 afterwards.
    auto refused = open_taobao_login(core, false, kSource, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "请确认授权本机淘宝官方窗口会话");
    auto no_id = open_taobao_login(core, true, "https://tbzb.taobao.com/live", false);
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error().message,
              "请选择淘宝网页直播间地址，例如 https://tbzb.taobao.com/live?liveId=直播编号");
    EXPECT_EQ(shared().state.attempt, 0u);

    auto status = open_taobao_login(core, true, kSource, false);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->status, "pending");
    EXPECT_EQ(status->label, "等待完成登录");
    EXPECT_EQ(status->message, "请在官方窗口完成登录，软件会自动保存并启用");
    EXPECT_TRUE(status->window_open);
    auto window = logins::find(kWindowLabel);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return says(*window, "document.title === 'tb-live'"); }));
    EXPECT_TRUE(says(*window, "window.innerWidth === 1080 && window.innerHeight === 760"));
    // The page's title alone would not show how it was reached; the proxy's log shows that the
    // window used the configured proxy.
    EXPECT_TRUE(proxy.saw("CONNECT tbzb.taobao.com:443"));

    // A security check the SDK reports: "请完成安全验证", nothing saved.
    reload_with(*window, "verify");
    // The mimic rejects the request with a security code, and the task has to tell that apart from
    // a session that is merely gone.
    EXPECT_TRUE(rounds_until([] { return phase() == "verification"; }, 40)) << phase();
    EXPECT_EQ(login_windows::taobao::status(*app, settings.proxy).value().label, "请完成安全验证");
    // A session the site calls expired, or a reply without a user.
    for (const char* scenario : {"expired", "anonymous"}) {
      SCOPED_TRACE(scenario);
      reload_with(*window, scenario);
      // One scenario is a rejected request, the other a success whose data has no user number.
      // Success alone is therefore no proof of a login.
      EXPECT_TRUE(rounds_until([] { return phase() == "signed_out"; }, 40)) << phase();
    }
    EXPECT_FALSE(std::filesystem::exists(record));

    // A commit refuses a page that moved on, an observation 30 s old and an
    // older attempt; nothing is saved.
    {
      sites::taobao::ObserverRef observer;
      std::uint64_t attempt = 0;
      {
        // The observer and the attempt are copied together so that they belong to the same login,
        // and the lock is let go before the commits below are tried.
        std::lock_guard lock(shared().mutex);
        observer = shared().state.page_observer;
        attempt = shared().state.attempt;
      }
      ASSERT_TRUE(observer);
      const std::string origin = "https://tbzb.taobao.com";
      const std::uint64_t operation = sites::taobao::current_operation(*observer);
      const std::string trimmed = proxy.address();
      struct Case {
        const char* what;
        Observation seen;
        std::uint64_t attempt;
        std::string_view text;
      };
      // Each row spoils one thing in an otherwise current observation: the page operation, the
      // age, the origin or the attempt. An age of exactly 30 s is already too old. The attempt has
      // a text of its own, while the other three share one.
      const std::vector<Case> cases = {
          {"reloaded", {origin, operation - 1, clock.now()}, attempt, kPageChangedText},
          {"30 s old", {origin, operation, clock.now() - 30s}, attempt, kPageChangedText},
          {"other origin",
           {"https://login.taobao.com", operation, clock.now()},
           attempt,
           kPageChangedText},
          {"older attempt", {origin, operation, clock.now()}, attempt - 1, kStaleAttemptText},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused =
            commit_confirmed_login(*core, *window, observer, c.seen, c.attempt, trimmed, kSource);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.text);
        EXPECT_FALSE(std::filesystem::exists(record));
      }
    }

    // A room status logged before the login is forgotten by the commit.
    model::Room room;
    room.id = "tb-room";
    sites::taobao::log_fetch_mode(room, "anonymous", "offline", "淘宝主播当前未开播");
    // The only scenario whose reply names a user. It is loaded after the refused commits, so the
    // record that appears comes from the task itself.
    reload_with(*window, "user");
    EXPECT_TRUE(rounds_until([&] { return std::filesystem::exists(record); }, 40));
    // A successful commit closes the login window without help from the test. That can come a
    // little after the record is written, so it is polled.
    EXPECT_TRUE(eventually([] { return logins::find(kWindowLabel) == nullptr; }));
    window.reset();
    auto ready = login_windows::taobao::status(*app, settings.proxy);
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_EQ(ready->status, "ready");
    EXPECT_EQ(ready->source, kSource);
    EXPECT_TRUE(sites::taobao::fetch_statuses().empty());
    auto sealed = logins::load_taobao(record);
    ASSERT_TRUE(sealed && *sealed && (*sealed)->approval);
    EXPECT_EQ((*sealed)->approval->source, kSource);
    // The settings hold the address with spaces around it, yet the digest is that of the bare
    // address. Otherwise a mere space in the setting would end the approval.
    EXPECT_EQ((*sealed)->approval->proxy_digest, logins::proxy_digest(proxy.address()));
    auto mode = fetch_mode(*app, settings.proxy);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->kind, TaobaoFetchMode::Kind::session);

    // A session check: the live page, in a window on the official profile,
    // asks for its detail with the signed-in cookie and is decided live.
    {
      sites::taobao::PageTimings quick;
      // A shorter wait before the SDK is asked keeps the check well inside its 45 s deadline.
      quick.sdk_request_after = 1s;
      SessionCheckServices services(core, quick);
      // One gate serves all the checks below, so the 3 s spacing carries over from one to the
      // next. That is why each later check first moves the clock on by 10 s.
      sites::taobao::BackoffGate gate(clock);
      // The fake time runs at about the real pace, so the page's replies
      // arrive within the check's deadline.
      std::jthread pump([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // check_room blocks the test's thread, so another one has to move the time: 100 ms of
          // fake time for about 100 ms of real time. The thread is declared after the services and
          // the gate, so it is stopped and joined before they go.
          if (clock.wait_for_sleepers(1, 50ms)) clock.advance(100ms);
          std::this_thread::sleep_for(100ms);
        }
      });
      model::Room room_live;
      room_live.id = "tb-live";
      room_live.source = kSource;
      model::Settings s = settings;
      s.quality = "OD";
      auto live = sites::taobao::check_room(*app, room_live, s, {},
                                            sites::taobao::CheckContext{&services, &gate, 45000ms});
      ASSERT_TRUE(live) << live.error().message;
      EXPECT_TRUE(live->live);
      EXPECT_EQ(live->stream_url, "https://cdn.example/12345.flv");
      bool sent_cookie = false;
      // The log may hold several requests to this host; the verdict of the last one counts.
      for (const auto& r : sites.log())
        if (r.host == "h5api.m.taobao.com")
          sent_cookie = r.header("Cookie").find("tbsess=abc") != std::string::npos;
      EXPECT_TRUE(sent_cookie);
      // The check may return before its window is fully gone, so the list of labels is polled.
      EXPECT_TRUE(eventually([] {
        const auto labels = desktop::hidden_window_labels();
        return std::find(labels.begin(), labels.end(), std::string(kWindowLabel)) == labels.end();
      }));

      // A login command holding the window lock: TB_BUSY, the session
      // untouched, and only the 3 s spacing.
      {
        // Holding the permit stands for a login command in progress. It is given back when this
        // block ends, so the next check can have the window.
        auto held = request_gate().try_acquire();
        ASSERT_TRUE(held);
        clock.advance(10s);
        const auto attempt = current_attempt();
        auto busy = sites::taobao::check_room(
            *app, room_live, s, {}, sites::taobao::CheckContext{&services, &gate, 45000ms});
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().message, kWindowBusyText);
        EXPECT_EQ(current_attempt(), attempt);
        std::lock_guard lock(gate.mutex);
        // The record exists because the spacing is stored in it, but a busy window says nothing
        // about the site and must not lengthen the back-off.
        EXPECT_EQ(gate.record->failures, 0u);
      }
      EXPECT_EQ(login_windows::taobao::status(*app, settings.proxy).value().status, "ready");

      const auto window_gone = [] {
        const auto labels = desktop::hidden_window_labels();
        return std::find(labels.begin(), labels.end(), std::string(kWindowLabel)) == labels.end();
      };
      // A check cancelled while its page is open (a page that never gets
      // its own room's detail, and tries to leave for another site): the
      // window is closed, the window lock free, the session untouched, the
      // gate holds only the spacing; the other site never reached the
      // network.
      {
        clock.advance(10s);
        const auto attempt = current_attempt();
        model::Room leaving = room_live;
        leaving.id = "tb-leave";
        // This page tries to leave at once and 300 ms later asks for an image. That request
        // reaching the server shows the page is still open, which is the moment to cancel.
        leaving.source = "https://tbzb.taobao.com/live?liveId=4040";
        std::stop_source cancel;
        // The check blocks this thread, so the server's log has to be watched from another one.
        std::jthread canceller([&] {
          const bool stayed = eventually([&] {
            const auto log = sites.log();
            return std::any_of(log.begin(), log.end(),
                               [](const auto& r) { return r.path == "/stayed-4040"; });
          });
          EXPECT_TRUE(stayed) << "the page never reported that it stayed";
          // The stop is requested even when the page never reported, or the check would run on to
          // its deadline.
          cancel.request_stop();
        });
        auto cancelled =
            sites::taobao::check_room(*app, leaving, s, cancel.get_token(),
                                      sites::taobao::CheckContext{&services, &gate, 45000ms});
        canceller.join();
        // Cancelling may end in an error or in a result that is not live. Both are fine; only a
        // live answer would be wrong.
        EXPECT_FALSE(cancelled && cancelled->live);
        EXPECT_TRUE(eventually(window_gone));
        // The permit taken here is a temporary, so it is given back at once and the next check is
        // not held up.
        EXPECT_TRUE(request_gate().try_acquire()) << "the window lock was left held";
        EXPECT_EQ(current_attempt(), attempt);
        EXPECT_EQ(login_windows::taobao::status(*app, settings.proxy).value().status, "ready");
        {
          std::lock_guard lock(gate.mutex);
          EXPECT_EQ(gate.record->failures, 0u);
        }
        // The navigation filter has to stop the page before any connection is made. If it stopped
        // it later, the proxy would already have been asked for the other host.
        for (const auto& line : proxy.log()) {
          EXPECT_EQ(line.find("example.com"), std::string::npos) << line;
        }
      }

      // The slider on the room's page: TB_VERIFY, and the session is paused
      // until a new login (attempt and generation one on, needs
      // verification), read back through the status.
      {
        clock.advance(10s);
        std::uint64_t attempt = 0, generation = 0;
        {
          // Both counters are read under one lock, so they form a matching pair to compare with
          // after the check.
          std::lock_guard lock(shared().mutex);
          attempt = shared().state.attempt;
          generation = shared().state.generation;
        }
        model::Room slider = room_live;
        slider.id = "tb-slider";
        slider.source = "https://tbzb.taobao.com/live?liveId=1616";
        auto refused = sites::taobao::check_room(
            *app, slider, s, {}, sites::taobao::CheckContext{&services, &gate, 45000ms});
        ASSERT_FALSE(refused);
        // Only the beginning is compared, as the message may go on with details after the
        // category's text.
        EXPECT_TRUE(refused.error().message.starts_with(
            sites::taobao::lead_text(resolve::FailureCategory::verification)))
            << refused.error().message;
        {
          std::lock_guard lock(shared().mutex);
          // Exactly one step each: a check that meets the wall counts once, and fetches begun
          // under the old numbers can tell that the session changed.
          EXPECT_EQ(shared().state.attempt, attempt + 1);
          EXPECT_EQ(shared().state.generation, generation + 1);
          EXPECT_TRUE(shared().state.needs_verification);
        }
        auto paused = login_windows::taobao::status(*app, settings.proxy);
        ASSERT_TRUE(paused) << paused.error().message;
        EXPECT_NE(paused->status, "ready");
        EXPECT_TRUE(eventually(window_gone));
      }
    }

    // The page's cookie reached the profile's session; the clear empties it
    // through an offscreen clean-up window and rewrites the record.
    EXPECT_TRUE(eventually([&] {
      // The profile writes its cookies in its own time, so the store is polled. A text that starts
      // with a bracket is not taken for a cookie name.
      const auto names = desktop::testing::session_cookie_names(profile);
      return !names.empty() && names.front() != '(';
    })) << desktop::testing::session_cookie_names(profile);
    auto cleared = clear_taobao_login(*core);
    ASSERT_TRUE(cleared) << cleared.error().message;
    EXPECT_EQ(cleared->status, "idle");
    // This is not polled: the store has to be empty by the time the clear returns, since its
    // success is what tells the user the session is gone.
    EXPECT_EQ(desktop::testing::session_cookie_names(profile), "");
    auto rewritten = logins::load_taobao(record);
    ASSERT_TRUE(rewritten && *rewritten);
    EXPECT_FALSE((*rewritten)->approval);
    EXPECT_EQ(fetch_mode(*app, settings.proxy).value().kind, TaobaoFetchMode::Kind::anonymous);
    EXPECT_TRUE(eventually([] { return !logins::find(kWindowLabel); }));

    // Closing the window before any confirmation: idle again, no error.
    auto again = open_taobao_login(core, true, kSource, true);
    ASSERT_TRUE(again) << again.error().message;
    window = logins::find(kWindowLabel);
    ASSERT_TRUE(window);
    // The login page was asked for, with the room as its way back.
    EXPECT_TRUE(eventually([&] { return proxy.saw("CONNECT login.taobao.com:443"); }));
    EXPECT_TRUE(eventually([&] {
      auto uri = window->current_uri();
      // The room's address is percent-encoded as a whole. A bare \"?\" or \"=\" in it could be
      // read as part of the login page's own query.
      return uri && *uri ==
                        "https://login.taobao.com/member/login.jhtml?redirectURL=https%3A%2F%2F"
                        "tbzb.taobao.com%2Flive%3FliveId%3D12345";
    }));
    // A check for another room is refused; one while the window shows no
    // Taobao page answers the status without running a script.
    auto other = check_taobao_login(*core, "https://tbzb.taobao.com/live?liveId=999");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "淘宝目标或代理已变化，请先重新打开官方窗口");
    ASSERT_TRUE(window->navigate("about:blank"));
    ASSERT_TRUE(eventually([&] {
      auto uri = window->current_uri();
      return uri && *uri == "about:blank";
    }));
    auto blank = check_taobao_login(*core, kSource);
    ASSERT_TRUE(blank) << blank.error().message;
    EXPECT_EQ(blank->status, "pending");
    // The phase is still the one set when the window opened, so the check neither asked the page
    // nor recorded an answer.
    EXPECT_EQ(phase(), "login");
    ASSERT_TRUE(window->close());
    window.reset();
    // The task notices the closed window only when it next wakes, so the clock has to move on:
    // five rounds are at most 10 s for it.
    EXPECT_TRUE(rounds_until([] { return !shared().state.logging_in; }, 5));
    auto closed = login_windows::taobao::status(*app, settings.proxy);
    ASSERT_TRUE(closed);
    // It is idle only because the clear removed the approval. With an older approval still there,
    // the row would ask for verification instead.
    EXPECT_EQ(closed->status, "idle");
  });
  // The observers and the host belong to the process, so they are taken out again before another
  // test opens windows.
  desktop::set_login_view_observer(nullptr);
  desktop::set_hidden_view_observer(nullptr);
  logins::set_host(nullptr);
}

}  // namespace
}  // namespace plumacast::login_windows::taobao
