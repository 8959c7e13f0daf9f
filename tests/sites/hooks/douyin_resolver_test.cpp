// The Douyin check against a loopback TLS server answering for the Douyin
// hosts, the linkscout stand-in answering per address, and hidden windows
// that play recorded page-script answers (the scripts themselves run in
// real WebKitGTK in the desktop tests).

#include "plumacast/sites/douyin/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "../../resolve/standin.hpp"
#include "../../support/connect_proxy.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/douyin/probe.hpp"
#include "plumacast/sites/site_checks.hpp"

namespace plumacast::sites {
namespace {

using test_support::TlsPlatforms;

const std::string kWeb = "www.douyin.com";
const std::string kLive = "live.douyin.com";
const std::string kShort = "v.douyin.com";
const std::string kShare = "www.iesdouyin.com";
const std::string kProfile = "https://www.douyin.com/user/SEC_1";

std::string page_with(const std::string& user) {
  return "<html><script>window.__INITIAL_STATE__ = " + user + ";</script></html>";
}
const std::string kLivePage =
    page_with(R"({"sec_uid":"SEC_1","live_status":1,"web_rid":"777","nickname":"主页名",
      "avatar_thumb":{"url_list":["https://p3.douyinpic.com/av.jpg"]},
      "room_data":{"status":2,"id_str":"7300000000000000001","owner":{"sec_uid":"SEC_1"}}})");
const std::string kOfflinePage =
    page_with(R"({"sec_uid":"SEC_1","live_status":0,"nickname":"主页名"})");

const std::string kHelperLive =
    R"({"is_live": true, "stream_url": "https://cdn.example/a.flv", "title": "直播标题", "message": "直播中"})";
const std::string kHelperOffline = R"({"is_live": false, "message": "未开播"})";

// A hidden window that answers each evaluation with the next recorded
// record of its page (the last one repeats).
class RecordedWindow : public resolve::HiddenWindow {
 public:
  RecordedWindow(std::string label, std::deque<base::json::Value> answers, std::atomic<int>& open,
                 std::function<void()> on_evaluate)
      : label_(std::move(label)),
        answers_(std::move(answers)),
        open_(open),
        on_evaluate_(std::move(on_evaluate)) {
    ++open_;
  }
  ~RecordedWindow() override { close(); }
  const std::string& label() const override { return label_; }
  base::Status navigate(const std::string&, std::chrono::milliseconds) override { return {}; }
  base::Result<base::json::Value> evaluate_json(std::string_view) override {
    if (on_evaluate_) on_evaluate_();
    std::lock_guard lock(mutex_);
    ++evaluations;
    if (answers_.empty()) return base::fail("页面没有回应");
    base::json::Value v = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return v;
  }
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool) override { return {}; }
  base::Status keep_running() override { return {}; }
  std::string current_uri() override { return {}; }
  void close() override {
    if (!closed_.exchange(true)) --open_;
  }
  int evaluations = 0;

 private:
  std::string label_;
  std::deque<base::json::Value> answers_;
  std::atomic<int>& open_;
  std::function<void()> on_evaluate_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
};

class RecordedApp : public resolve::ResolveHost {
 public:
  RecordedApp() : dir_("plumacast-douyin-app") {}
  std::filesystem::path app_data_dir() const override { return dir_.path(); }
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    std::lock_guard lock(mutex_);
    opened.push_back(spec.title + " " + spec.first_uri);
    auto it = pages_.find(spec.first_uri);
    std::deque<base::json::Value> answers;
    if (it != pages_.end()) answers = it->second;
    return std::make_shared<RecordedWindow>(spec.label, std::move(answers), open, on_evaluate);
  }
  void page(const std::string& uri, std::deque<base::json::Value> answers) {
    std::lock_guard lock(mutex_);
    pages_[uri] = std::move(answers);
  }
  // Runs before every evaluation of every window (on the check's thread).
  std::function<void()> on_evaluate;
  mutable std::vector<std::string> opened;
  mutable std::atomic<int> open{0};

 private:
  test_support::TempDir dir_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<base::json::Value>> pages_;
};

base::json::Value js(const std::string& text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::json::Value();
}

base::json::Value probe_record(const std::string& state, const std::string& pages = "[]") {
  return js(R"({"ready":true,"host":"www.douyin.com","secUid":"SEC_1","account":"",
    "nickname":"探针名","avatar":"","livePages":)" +
            pages + R"(,"invalid":false,"verification":false,"accessLimited":false,
    "evidence":true,"liveSessionId":"","liveState":")" +
            state + R"(","verificationReason":"","restrictionReason":""})");
}

model::Room room(std::string source) {
  model::Room r;
  r.id = "d1";
  r.name = "房间";
  r.source = std::move(source);
  return r;
}

class Douyin : public ::testing::Test {
 protected:
  Douyin() : hosts_({kWeb, kLive, kShort, kShare}) {
    resolve::net::test_hooks::set_transport({hosts_.connect_to(), hosts_.ca_file()});
    std::lock_guard lock(sites::douyin::homepage_check_state().mutex);
    sites::douyin::homepage_check_state().state = {};
  }
  ~Douyin() override { resolve::net::test_hooks::set_transport({}); }
  void SetUp() override { ASSERT_TRUE(hosts_.ok()); }

  std::size_t requests_to(const std::string& host) {
    std::size_t n = 0;
    for (const auto& r : hosts_.log()) n += r.host == host;
    return n;
  }
  std::vector<std::string> helper_addresses() {
    std::vector<std::string> out;
    for (const auto& call : helper_.calls()) {
      if (call.args.size() > 1) out.push_back(call.args[1]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TlsPlatforms hosts_;
  test_support::LinkscoutStandIn helper_;
  RecordedApp app_;
};

TEST_F(Douyin, LiveRoomAndOtherAddresses) {
  helper_.out_for("https://live.douyin.com/777", kHelperLive);
  auto live = sites::douyin::resolve_douyin(app_, room("https://live.douyin.com/777?enter=1"), {});
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_TRUE(live->live);
  EXPECT_EQ(live->stream_url, "https://cdn.example/a.flv");
  EXPECT_EQ(helper_addresses(), std::vector<std::string>{"https://live.douyin.com/777"});
  EXPECT_TRUE(hosts_.log().empty());

  // The helper's failure comes back as it said it.
  helper_.clear();
  helper_.out_for("https://live.douyin.com/777", R"({"error": true, "message": "房间已关闭"})");
  auto failed = sites::douyin::resolve_douyin(app_, room("https://live.douyin.com/777"), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "直播解析失败：房间已关闭");

  // A video page is no room: no request, no helper, no window.
  const auto calls = helper_.calls().size();
  auto video = sites::douyin::resolve_douyin(app_, room("https://www.douyin.com/video/7123"), {});
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().message, sites::douyin::kDouyinNotConvertibleText);
  EXPECT_TRUE(hosts_.log().empty());
  EXPECT_EQ(helper_.calls().size(), calls);
  EXPECT_TRUE(app_.opened.empty());
}

TEST_F(Douyin, HomepageLiveTakesTheStreamsOfItsLiveRoom) {
  hosts_.answer(kWeb + "/user/SEC_1", kLivePage, 200, "text/html");
  helper_.out_for("https://live.douyin.com/777", kHelperLive);
  auto r = sites::douyin::resolve_douyin(app_, room(kProfile + "?from=share"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(r->stream_url, "https://cdn.example/a.flv");
  EXPECT_EQ(r->canonical_source, kProfile);
  EXPECT_EQ(r->account_id, "SEC_1");
  EXPECT_EQ(r->room_name, "主页名");
  EXPECT_EQ(r->avatar_url, "https://p3.douyinpic.com/av.jpg");
  EXPECT_EQ(r->live_page_url, "https://live.douyin.com/777");
  EXPECT_EQ(r->live_session_id, "douyin:7300000000000000001");
  EXPECT_EQ(r->message, "直播中");
  EXPECT_EQ(helper_addresses(), std::vector<std::string>{"https://live.douyin.com/777"});
  EXPECT_TRUE(app_.opened.empty());

  // Live page, but the helper has no stream: the two disagree.
  helper_.clear();
  helper_.out_for("https://live.douyin.com/777", kHelperOffline);
  auto disagree = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_FALSE(disagree);
  EXPECT_EQ(disagree.error().message, sites::douyin::kDouyinDisagreementText);

  helper_.clear();
  helper_.out_for("https://live.douyin.com/777", R"({"error": true, "message": "源站超时"})");
  auto broken = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "已确认主播开播，但直播流解析暂未成功：直播解析失败：源站超时");

  // A helper answer that asks for a login is no stream, even with a stream
  // address in it: the mapping turns it into its login failure, so the
  // live homepage is never completed with it.
  helper_.clear();
  helper_.out_for("https://live.douyin.com/777",
                  R"({"is_live": true, "stream_url": "https://cdn.example/a.flv",
                      "message": "请先登录后观看"})");
  auto login = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message,
            "已确认主播开播，但直播流解析暂未成功：平台明确要求登录或安全验证：请先登录后观看");
}

TEST_F(Douyin, ShareLinks) {
  // Plain HTTP reaches the profile: no window.
  hosts_.route(kShort + "/abc/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://www.iesdouyin.com/share/user/SEC_1?u_code=1");
  });
  hosts_.answer(kShare + "/share/user/SEC_1", "<html></html>", 200, "text/html");
  hosts_.answer(kWeb + "/user/SEC_1", kOfflinePage, 200, "text/html");
  auto r = sites::douyin::resolve_douyin(app_, room("https://v.douyin.com/abc/"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->live);
  EXPECT_EQ(r->canonical_source, kProfile);
  EXPECT_EQ(r->message, "主播当前未开播");
  EXPECT_TRUE(app_.opened.empty());

  // A landing page without the streamer: the share window reads it.
  hosts_.answer(kShort + "/gone/", "<html>nothing</html>", 200, "text/html");
  app_.page("https://v.douyin.com/gone/",
            {js(R"({"ready":false,"host":"v.douyin.com"})"),
             js(R"({"ready":true,"host":"v.douyin.com","invalid":true})")});
  auto gone = sites::douyin::resolve_douyin(app_, room("https://v.douyin.com/gone/"), {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "抖音页面辅助检测：抖音分享链接已经失效");
  EXPECT_EQ(app_.open, 0);

  // A login prompt ends the wait at once; without one of the plain
  // phrases the text says the state is not confirmed.
  app_.page("https://v.douyin.com/gone/",
            {js(R"({"ready":true,"host":"v.douyin.com","verification":true})")});
  auto login = sites::douyin::resolve_douyin(app_, room("https://v.douyin.com/gone/"), {});
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().message.starts_with("抖音主页检测暂未确认：")) << login.error().message;
  EXPECT_TRUE(login.error().message.ends_with(
      "检测详情：抖音分享网页检测遇到登录或安全验证，暂未取得稳定主播地址"));

  app_.page("https://v.douyin.com/gone/", {js(R"({"ready":true,"host":"v.douyin.com",
                   "candidates":["https://live.douyin.com/777","https://www.douyin.com/user/SEC_1"]})")});
  auto found = sites::douyin::resolve_douyin(app_, room("https://v.douyin.com/gone/"), {});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->canonical_source, kProfile);
  EXPECT_EQ(app_.open, 0);
}

TEST_F(Douyin, AccountLinkGivesTheHomepageAnswer) {
  app_.page("https://www.douyin.com/search//abc_123?type=user",
            {js(R"({"ready":true,"host":"www.douyin.com","entries":[
              {"href":"https://www.douyin.com/user/SEC_1","account":"abc_123","text":"卡片名\n抖音号：abc_123"}]})")});
  hosts_.answer(kWeb + "/user/SEC_1", kOfflinePage, 200, "text/html");
  auto r = sites::douyin::resolve_douyin(app_, room("douyin://account?id=abc_123"), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->live);
  EXPECT_EQ(r->message, "主播当前未开播");
  EXPECT_EQ(r->canonical_source, kProfile);
  EXPECT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(app_.open, 0);

  // A failed search ends the check with the search's own text.
  app_.page("https://www.douyin.com/search//abc_123?type=user",
            {js(R"({"ready":true,"host":"www.douyin.com","verification":true})")});
  auto login = sites::douyin::resolve_douyin(app_, room("douyin://account?id=abc_123"), {});
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message, "抖音号查询需要登录或安全验证，请先在“商品”页面完成抖音登录");
  EXPECT_EQ(app_.opened.size(), 2u);
}

TEST_F(Douyin, RedirectToAnotherStreamerGoesOnToHelperAndProbe) {
  hosts_.route(kWeb + "/user/SEC_1", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://www.douyin.com/user/OTHER");
  });
  hosts_.answer(kWeb + "/user/OTHER", page_with(R"({"sec_uid":"OTHER","live_status":0})"), 200,
                "text/html");
  helper_.out_for(kProfile, R"({"is_live": false, "message": "未开播", "title": "解析名"})");
  app_.page(kProfile, {js(R"({"ready":false,"host":"www.douyin.com","secUid":"SEC_1"})"),
                       probe_record("offline")});
  auto r = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->live);
  EXPECT_TRUE(r->profile_state_confirmed);
  EXPECT_EQ(r->message, "主播当前未开播");
  EXPECT_EQ(r->room_name, "探针名");
  EXPECT_EQ(r->canonical_source, kProfile);
  EXPECT_EQ(helper_addresses(), std::vector<std::string>{kProfile});
  ASSERT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(app_.opened[0], std::string(sites::douyin::kDouyinProbeTitle) + " " + kProfile);
  EXPECT_EQ(app_.open, 0);

  // Within 8 s the stored answer is reused: no second window.
  auto again = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(app_.opened.size(), 1u);
}

TEST_F(Douyin, HelperConfirmedByTheProfileDecisionNeedsNoProbe) {
  sites::install_site_checks();
  hosts_.answer(kWeb + "/user/SEC_1", "", 503, "text/plain");
  const std::string offline =
      R"({"is_live": false, "message": "未开播", "title": "解析名",
          "extra": {"user": {"sec_uid": "SEC_1", "live_status": 0}}})";
  helper_.out_for(kProfile, offline);
  auto r = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->live);
  EXPECT_TRUE(r->profile_state_confirmed);
  EXPECT_EQ(r->canonical_source, kProfile);
  EXPECT_EQ(r->account_id, "SEC_1");
  EXPECT_TRUE(app_.opened.empty());

  // The decision sees a live room where the helper says offline: not
  // confirmed, so the probe window decides.
  helper_.out_for(kProfile, R"({"is_live": false, "message": "未开播",
      "extra": {"user": {"sec_uid": "SEC_1", "live_status": 1, "web_rid": "777"}}})");
  app_.page(kProfile, {probe_record("offline")});
  auto probed = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_EQ(app_.opened.size(), 1u);
  resolve::install_site_check("douyin", nullptr);
}

TEST_F(Douyin, ProbeLiveAndProbeBusy) {
  hosts_.answer(kWeb + "/user/SEC_1", "", 503, "text/plain");
  helper_.out_for(kProfile, R"({"error": true, "message": "解析失败"})");
  helper_.out_for("https://live.douyin.com/888", kHelperLive);
  app_.page(kProfile, {probe_record("live", R"(["https://live.douyin.com/888"])")});
  auto live = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_TRUE(live->live);
  EXPECT_EQ(live->stream_url, "https://cdn.example/a.flv");
  EXPECT_EQ(live->live_page_url, "https://live.douyin.com/888");
  EXPECT_EQ(live->room_name, "探针名");

  // Another room's window holds the turn: no waiting, no window.
  {
    std::lock_guard lock(sites::douyin::homepage_check_state().mutex);
    sites::douyin::homepage_check_state().state = {};
  }
  auto turn = sites::douyin::try_douyin_window_lock();
  ASSERT_TRUE(turn);
  const auto opened = app_.opened.size();
  auto busy = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            "抖音主页检测暂未确认：任务已保存，自动录制设置不受影响；当前状态暂时无法确认，"
            "将继续值守。检测详情：网页确认：" +
                std::string(sites::douyin::kDouyinWindowBusyText) +
                "；公开主页：HTTP 503 Service Unavailable；解析器：直播解析失败：解析失败");
  EXPECT_EQ(app_.opened.size(), opened);
  EXPECT_FALSE(sites::douyin::try_douyin_window_lock());
}

TEST_F(Douyin, ProbeStoresNothingWhenTheRouteChangedOrTheCheckStopped) {
  hosts_.answer(kWeb + "/user/SEC_1", "", 503, "text/plain");
  helper_.out_for(kProfile, R"({"error": true, "message": "解析失败"})");
  app_.page(kProfile, {probe_record("offline")});
  // Another check binds the state to a new route while this probe runs.
  app_.on_evaluate = [] {
    std::lock_guard lock(sites::douyin::homepage_check_state().mutex);
    sites::douyin::homepage_assist_bind_proxy(sites::douyin::homepage_check_state().state,
                                              "http://127.0.0.1:9");
  };
  auto r = sites::douyin::resolve_douyin(app_, room(kProfile), {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->live);
  {
    std::lock_guard lock(sites::douyin::homepage_check_state().mutex);
    EXPECT_TRUE(sites::douyin::homepage_check_state().state.entries.empty());
  }

  // A stop during the probe: the window closes, both locks are free and
  // nothing is stored.
  std::stop_source stop;
  app_.page(kProfile, {js(R"({"ready":false,"host":"www.douyin.com","secUid":"SEC_1"})")});
  app_.on_evaluate = [&] { stop.request_stop(); };
  auto stopped = sites::douyin::resolve_douyin(app_, room(kProfile), {}, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, resolve::kProbeStoppedText);
  EXPECT_EQ(app_.open, 0);
  EXPECT_TRUE(sites::douyin::try_douyin_window_lock());
  std::unique_lock lock(sites::douyin::homepage_check_state().mutex, std::try_to_lock);
  ASSERT_TRUE(lock.owns_lock());
  EXPECT_TRUE(sites::douyin::homepage_check_state().state.entries.empty());
}

TEST_F(Douyin, HomepageRequestLimits) {
  const std::string state = page_with(R"({"sec_uid":"SEC_1","live_status":0})");
  const std::string exact = state + std::string(3145728 - state.size(), ' ');
  struct Case {
    std::string body;
    bool chunked;
    bool ok;
  };
  const Case cases[] = {{exact, false, true},
                        {exact + " ", false, false},
                        {exact, true, true},
                        {exact + " ", true, false}};
  for (const auto& c : cases) {
    hosts_.route(kWeb + "/user/SEC_1", [&c](const httplib::Request&, httplib::Response& res) {
      if (!c.chunked) {
        res.set_content(c.body, "text/html");
        return;
      }
      res.set_chunked_content_provider(
          "text/html", [&c](std::size_t offset, httplib::DataSink& sink) {
            const std::size_t n = std::min<std::size_t>(65536, c.body.size() - offset);
            if (n > 0) sink.write(c.body.data() + offset, n);
            if (offset + n >= c.body.size()) sink.done();
            return true;
          });
    });
    auto r = sites::douyin::fetch_douyin_homepage(kProfile, "房间", "");
    EXPECT_EQ(r.has_value(), c.ok) << c.body.size() << (c.chunked ? " chunked" : "");
    if (!r) {
      EXPECT_EQ(r.error().message, sites::douyin::kDouyinHomepageTooLargeText);
    }
  }

  // A redirect loop: five addresses at most.
  hosts_.route(kWeb + "/user/SEC_1", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location",
                   "/user/SEC_1?n=" + std::to_string(req.get_param_value("n").size() + 1) +
                       req.get_param_value("n"));
  });
  const auto before = requests_to(kWeb);
  auto loop = sites::douyin::fetch_douyin_homepage(kProfile, "房间", "");
  EXPECT_EQ(requests_to(kWeb) - before, 5u);
  EXPECT_FALSE(loop);

  // http and foreign targets are not followed: the redirect is the answer.
  for (const std::string target :
       {"http://www.douyin.com/user/SEC_1", "https://evil.example/user/SEC_1"}) {
    hosts_.route(kWeb + "/user/SEC_1", [target](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", target);
      res.set_content("moved", "text/plain");
    });
    const auto n = hosts_.log().size();
    auto r = sites::douyin::fetch_douyin_homepage(kProfile, "房间", "");
    EXPECT_EQ(hosts_.log().size(), n + 1) << target;
    ASSERT_FALSE(r);
  }
  hosts_.answer(kWeb + "/user/SEC_1", "", 404, "text/plain");
  auto missing = sites::douyin::fetch_douyin_homepage(kProfile, "房间", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "HTTP 404 Not Found");
}

TEST_F(Douyin, HomepageClientKeepsCookiesPerRoute) {
  hosts_.route(kWeb + "/user/SEC_1", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "ttwid=t1; Path=/; Secure");
    res.set_content(page_with(R"({"sec_uid":"SEC_1","live_status":0})"), "text/html");
  });
  ASSERT_TRUE(sites::douyin::fetch_douyin_homepage(kProfile, "房间", " "));
  ASSERT_TRUE(sites::douyin::fetch_douyin_homepage(kProfile, "房间", ""));
  auto log = hosts_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Cookie"), "");
  EXPECT_EQ(log[1].header("Cookie"), "ttwid=t1") << "a blank proxy is the same route as none";

  // A new route: a new client, through the proxy, with no old cookies.
  test_support::ConnectProxy proxy({kWeb}, hosts_.port());
  resolve::net::test_hooks::set_transport({{}, hosts_.ca_file()});
  const std::string with_secret = "http://u:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(sites::douyin::fetch_douyin_homepage(kProfile, "房间", with_secret));
  log = hosts_.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].header("Cookie"), "");
  EXPECT_TRUE(proxy.saw("CONNECT www.douyin.com:443"));

  auto bad = sites::douyin::fetch_douyin_homepage(kProfile, "房间", "http://u:s3cret@[bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, sites::douyin::kDouyinProxyInvalidText);
  // The bad text left the working client in place.
  ASSERT_TRUE(sites::douyin::fetch_douyin_homepage(kProfile, "房间", with_secret));
  EXPECT_EQ(hosts_.log().back().header("Cookie"), "ttwid=t1");
}

TEST_F(Douyin, ProxySecretStaysOutOfEveryText) {
  test_support::ConnectProxy proxy({kWeb, kLive, kShort, kShare}, hosts_.port());
  resolve::net::test_hooks::set_transport({{}, hosts_.ca_file()});
  model::Settings settings;
  // A user name that is also a piece of the texts: only the password and
  // the user:password@ form are scrubbed, never the user name on its own.
  settings.proxy = "http://S:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  hosts_.answer(kWeb + "/user/SEC_1", "<html></html>", 200, "text/html");
  helper_.out_for(kProfile, kHelperOffline);
  auto r = sites::douyin::resolve_douyin(app_, room(kProfile), settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("***"), std::string::npos) << r.error().message;
  // The window refused the proxy with its own text; the HTTP client used it.
  EXPECT_NE(r.error().message.find("抖音主页辅助检测需要不含用户名密码的 HTTP 或 SOCKS5 代理"),
            std::string::npos)
      << r.error().message;
  EXPECT_TRUE(proxy.saw("CONNECT www.douyin.com:443"));
  EXPECT_TRUE(app_.opened.empty());
  for (const auto& call : helper_.calls()) {
    EXPECT_EQ(call.args.size() > 1 ? call.args[1] : "", kProfile);
  }
}

TEST(DouyinProxySecret, OnlyThePasswordAndTheCredentialFormAreScrubbed) {
  const std::string proxy = "http://u:p%40ss@127.0.0.1:8080";
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"Couldn't connect to server", "Couldn't connect to server"},
      {"Failed to connect to http://u:p%40ss@127.0.0.1:8080 user u",
       "Failed to connect to http://***@127.0.0.1:8080 user u"},
      {"proxy u:p@ss@127.0.0.1 refused", "proxy ***@127.0.0.1 refused"},
      {"password p@ss or p%40ss was wrong", "password *** or *** was wrong"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sites::douyin::without_proxy_secret(c.text, proxy), c.expected) << c.text;
  // A user name without a password is scrubbed only in its credential form.
  EXPECT_EQ(sites::douyin::without_proxy_secret("via socks5://bob@h:1 for bob", "socks5://bob@h:1"),
            "via socks5://***@h:1 for bob");
  EXPECT_EQ(sites::douyin::without_proxy_secret("unchanged u", ""), "unchanged u");
  EXPECT_EQ(sites::douyin::without_proxy_secret("unchanged u", "http://127.0.0.1:1"),
            "unchanged u");
}

TEST_F(Douyin, StopEndsTheWaitForTheWindowTurn) {
  auto turn = sites::douyin::try_douyin_window_lock();
  ASSERT_TRUE(turn);
  hosts_.answer(kShort + "/wait/", "<html></html>", 200, "text/html");
  std::stop_source stop;
  base::Result<model::ResolveResult> r = base::fail("not run");
  std::thread check([&] {
    r = sites::douyin::resolve_douyin(app_, room("https://v.douyin.com/wait/"), {},
                                      stop.get_token());
  });
  while (sites::douyin::douyin_window_lock().waiting() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  check.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(resolve::kProbeStoppedText), std::string::npos)
      << r.error().message;
  EXPECT_EQ(sites::douyin::douyin_window_lock().waiting(), 0u);
  EXPECT_TRUE(app_.opened.empty());
}

// The search page never answers; the stop ends the search between two
// readings, with its window closed and the window turn free again.
TEST_F(Douyin, StopEndsASearchWithinASecond) {
  std::stop_source stop;
  base::Result<model::ResolveResult> r = base::fail("not run");
  std::thread check([&] {
    r = sites::douyin::resolve_douyin(app_, room("douyin://account/?id=abc_123"), {},
                                      stop.get_token());
  });
  for (int i = 0; i < 500 && app_.open == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(app_.open, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  check.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(resolve::kProbeStoppedText), std::string::npos)
      << r.error().message;
  EXPECT_EQ(app_.open, 0);
  EXPECT_TRUE(sites::douyin::try_douyin_window_lock());
  ASSERT_EQ(app_.opened.size(), 1u);
  EXPECT_NE(app_.opened[0].find("https://www.douyin.com/search//abc_123?type=user"),
            std::string::npos)
      << app_.opened[0];
  EXPECT_TRUE(hosts_.log().empty());
}

TEST_F(Douyin, DispatcherRunsTheInstalledCheck) {
  sites::install_site_checks();
  helper_.out_for("https://live.douyin.com/777", kHelperLive);
  auto r = resolve::resolve_live(app_, room("https://live.douyin.com/777"), {});
  resolve::install_site_check("douyin", nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stream_url, "https://cdn.example/a.flv");
}

}  // namespace
}  // namespace plumacast::sites
