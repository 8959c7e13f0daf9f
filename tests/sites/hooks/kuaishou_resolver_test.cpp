// The Kuaishou check against a loopback TLS server answering for the live
// site and the short-link host, on a fake clock that moves on only while the
// check pauses; the helper program and the page probe are scripted.

#include "plumacast/sites/kuaishou/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "../../support/connect_proxy.hpp"
#include "../../support/tls_platforms.hpp"
#include "plumacast/resolve/dispatch.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/probe_windows.hpp"
#include "plumacast/sites/site_checks.hpp"

namespace plumacast::sites {
namespace {

using namespace std::chrono_literals;
using test_support::TlsPlatforms;
using Kind = logins::kuaishou::FetchMode::Kind;

const std::string kSite = "live.kuaishou.com";
const std::string kShort = "v.kuaishou.com";
const std::string kPage = "https://live.kuaishou.com/u/abc";

std::string page_with(const std::string& item) {
  return "<html><script>window.__INITIAL_STATE__ = {\"liveroom\":{\"playList\":[" + item +
         "]}};window.x=1;</script></html>";
}
const std::string kOfflinePage =
    page_with(R"({"author":{"name":"主播甲","id":"abc","living":false}})");
const std::string kLivePage = page_with(
    R"({"author":{"name":"主播甲","id":"abc"},"liveStream":{"id":"s1","playUrls":{"h264":{"adaptationSet":{"representation":[{"bitrate":2000,"url":"https://cdn.example/2000.flv"}]}}}}})");

model::Room room(std::string id, std::string source) {
  model::Room r;
  r.id = std::move(id);
  r.name = "房间";
  r.source = std::move(source);
  return r;
}

model::ResolveResult result(bool live, bool verification = false) {
  model::ResolveResult r;
  r.platform = "kuaishou";
  r.live = live;
  r.needs_verification = verification;
  r.message = live ? "直播中" : "未开播";
  return r;
}

// Moves the fake time on while something sleeps on it, so the pauses of a
// check pass at once and stay measurable on the fake clock.
class ClockDriver {
 public:
  explicit ClockDriver(os::FakeClock& clock)
      : thread_([&clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (clock.sleepers() > 0) {
              clock.advance(100ms);
            } else {
              std::this_thread::sleep_for(1ms);
            }
          }
        }) {}

 private:
  std::jthread thread_;
};

struct Status {
  std::string room_id, mode, status, message;
};

class ScriptedSession : public logins::kuaishou::Services {
 public:
  base::Result<logins::kuaishou::FetchMode> fetch_mode(const resolve::ResolveHost&,
                                                       std::string_view) override {
    std::lock_guard lock(mutex);
    return mode;
  }
  std::uint64_t session_generation(std::string_view) override { return generation; }
  std::optional<logins::kuaishou::ProbeLease> lease_session_probe(const resolve::ResolveHost&,
                                                                  std::string_view) override {
    if (!lease_available) return std::nullopt;
    return logins::kuaishou::ProbeLease{generation, "/profile", nullptr};
  }
  std::optional<base::Result<model::ResolveResult>> check_page(const resolve::ResolveHost&,
                                                               const logins::kuaishou::ProbeLease&,
                                                               const logins::kuaishou::PageProbe& p,
                                                               std::stop_token) override {
    probed_pages.push_back(p.page);
    return page_answer;
  }
  bool session_is_fresh(const logins::kuaishou::ProbeLease&) override { return fresh; }
  void session_unchanged(const logins::kuaishou::ProbeLease&) override {
    std::lock_guard lock(mutex);
    ++marked;
    mode = logins::kuaishou::FetchMode{
        Kind::paused, "快手会话需要验证：请到“登陆 → 快手登陆”重新验证；已暂停旧会话请求"};
  }
  void log_fetch_mode(const resolve::ResolveHost&, const model::Room& r, std::string_view m,
                      std::string_view s, std::string_view text) override {
    std::lock_guard lock(mutex);
    statuses.push_back({r.id, std::string(m), std::string(s), std::string(text)});
  }
  std::vector<Status> logged() {
    std::lock_guard lock(mutex);
    return statuses;
  }

  std::mutex mutex;
  logins::kuaishou::FetchMode mode;
  std::uint64_t generation = 0;
  bool lease_available = true;
  bool fresh = true;
  std::optional<base::Result<model::ResolveResult>> page_answer;
  std::vector<std::string> probed_pages;
  int marked = 0;
  std::vector<Status> statuses;
};

// A scripted channel: its answers in turn (the last one repeats), with the
// fake time of every call.
class ScriptedChannel {
 public:
  void answer(std::vector<base::Result<model::ResolveResult>> answers) {
    std::lock_guard lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }
  base::Result<model::ResolveResult> call(os::Clock& clock, const std::string& source) {
    std::lock_guard lock(mutex_);
    calls.push_back({clock.now(), source});
    if (answers_.empty()) return base::fail("未配置");
    auto a = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return a;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return calls.size();
  }
  std::vector<std::pair<os::SteadyTime, std::string>> calls;

 private:
  std::mutex mutex_;
  std::deque<base::Result<model::ResolveResult>> answers_;
};

class NoWindows : public resolve::ResolveHost {
 public:
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

class Kuaishou : public ::testing::Test {
 protected:
  Kuaishou() : hosts_({kSite, kShort}), driver_(clock_), checks_(clock_, channels(), session_) {
    resolve::net::test_hooks::set_transport({hosts_.connect_to(), hosts_.ca_file()});
  }
  ~Kuaishou() override { resolve::net::test_hooks::set_transport({}); }

  void SetUp() override {
    ASSERT_TRUE(hosts_.ok());
    hosts_.route(kSite + "/", [this](const httplib::Request&, httplib::Response& res) {
      arrivals("/");
      res.status = home_status_;
      res.set_header("Set-Cookie", "did=web_1; Path=/; Domain=kuaishou.com");
      res.set_content("<html></html>", "text/html");
    });
    serve_page("/u/abc", kOfflinePage);
    serve_page("/u/other", kOfflinePage);
  }

  sites::kuaishou::KuaishouChannels channels() {
    sites::kuaishou::KuaishouChannels c;
    c.helper = [this](const resolve::ResolveHost&, const model::Room& r, const model::Settings&,
                      std::stop_token) { return helper_.call(clock_, r.source); };
    c.probe = [this](const resolve::ResolveHost&, std::string_view page, const model::Settings&,
                     const model::Room&,
                     std::stop_token) { return probe_.call(clock_, std::string(page)); };
    return c;
  }

  void serve_page(const std::string& path, std::string body, int status = 200) {
    hosts_.route(kSite + path, [this, path, body = std::move(body), status](
                                   const httplib::Request&, httplib::Response& res) {
      arrivals(path);
      res.status = status;
      res.set_content(body, "text/html");
    });
  }
  void arrivals(const std::string& path) {
    std::lock_guard lock(arrival_mutex_);
    arrivals_.push_back({clock_.now(), path});
  }
  std::vector<std::pair<os::SteadyTime, std::string>> arrival_log() {
    std::lock_guard lock(arrival_mutex_);
    return arrivals_;
  }

  base::Result<model::ResolveResult> resolve(const model::Room& r, model::Settings settings = {},
                                             std::stop_token stop = {}) {
    return sites::kuaishou::resolve_kuaishou(host_, r, settings, std::move(stop), checks_);
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& q : hosts_.log()) out.push_back(q.host + q.path);
    return out;
  }

  TlsPlatforms hosts_;
  os::FakeClock clock_;
  ClockDriver driver_;
  ScriptedSession session_;
  ScriptedChannel helper_, probe_;
  sites::kuaishou::KuaishouChecks checks_;
  NoWindows host_;
  int home_status_ = 200;
  std::mutex arrival_mutex_;
  std::vector<std::pair<os::SteadyTime, std::string>> arrivals_;
};

TEST_F(Kuaishou, OfflineHelperThenPageWithWarmUpCookiesAndPageFirstNextTime) {
  helper_.answer({result(false)});
  const auto start = clock_.now();
  auto r = resolve(room("k1", kPage));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->live);
  EXPECT_EQ(r->message, "未开播");
  EXPECT_EQ(r->live_page_url, kPage);
  ASSERT_EQ(helper_.count(), 1u);
  EXPECT_EQ(helper_.calls[0].second, kPage);
  EXPECT_EQ(probe_.count(), 0u);

  auto log = hosts_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/");
  EXPECT_EQ(log[0].header("User-Agent"), sites::kuaishou::kKuaishouUserAgent);
  EXPECT_EQ(log[0].header("Accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(log[0].header("Accept-Language"), "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(log[0].header("Sec-Fetch-Site"), "none");
  EXPECT_EQ(log[0].header("Referer"), "");
  EXPECT_EQ(log[0].header("Cookie"), "");
  EXPECT_EQ(log[1].path, "/u/abc");
  EXPECT_EQ(log[1].header("Referer"), "https://live.kuaishou.com/");
  EXPECT_EQ(log[1].header("Sec-Fetch-Site"), "same-origin");
  EXPECT_EQ(log[1].header("Sec-Fetch-Mode"), "navigate");
  EXPECT_EQ(log[1].header("Sec-Fetch-Dest"), "document");
  EXPECT_EQ(log[1].header("Upgrade-Insecure-Requests"), "1");
  EXPECT_EQ(log[1].header("Cookie"), "did=web_1");
  // 2 s after the helper's answer, then 2 s after the warm-up.
  const auto times = arrival_log();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[0].first - helper_.calls[0].first, 2s);
  EXPECT_GE(times[1].first - times[0].first, 2s);
  EXPECT_EQ(helper_.calls[0].first, start);  // the first check waits for nothing

  auto statuses = session_.logged();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].status, "fetching");
  EXPECT_EQ(statuses[0].mode, "anonymous");
  EXPECT_EQ(statuses[1].status, "offline");
  EXPECT_EQ(statuses[1].message, "已确认未开播");

  // The page answered last: it goes first, with no second warm-up, and no
  // sooner than 2 s after the previous check ended.
  const auto ended = clock_.now();
  auto again = resolve(room("k2", "https://live.kuaishou.com/u/other"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(helper_.count(), 1u);
  EXPECT_EQ(paths(), (std::vector<std::string>{kSite + "/", kSite + "/u/abc", kSite + "/u/other"}));
  EXPECT_GE(arrival_log().back().first - ended, 2s);
}

TEST_F(Kuaishou, AcceptanceOfChannelAnswers) {
  // A failed warm-up is tried again next time and costs no pause.
  home_status_ = 503;
  helper_.answer({result(false, true)});
  auto verification = resolve(room("k1", kPage));
  ASSERT_TRUE(verification) << verification.error().message;
  EXPECT_TRUE(verification->needs_verification);
  EXPECT_EQ(verification->live_page_url, kPage);  // filled in
  EXPECT_EQ(session_.logged().back().status, "verification");
  EXPECT_TRUE(paths().empty());

  // The helper fails, the page fails, the probe answers live: the probe's
  // result, and the probe goes first next time.
  helper_.answer({base::fail("解析器超时")});
  serve_page("/u/abc", "<html>no state</html>");
  auto live = result(true);
  live.stream_url = "https://cdn.example/a.flv";
  probe_.answer({live});
  clock_.advance(10s);
  auto r = resolve(room("k1", kPage));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->live);
  EXPECT_EQ(session_.logged().back().status, "live");
  EXPECT_EQ(session_.logged().back().message, "已取得直播源");
  EXPECT_EQ(paths(), (std::vector<std::string>{kSite + "/", kSite + "/u/abc"}));
  ASSERT_EQ(probe_.count(), 1u);
  // The home page failed, so the page request came at once after its pause
  // for the channel, not 2 s after the warm-up.
  clock_.advance(10s);
  auto next = resolve(room("k1", kPage));
  ASSERT_TRUE(next);
  EXPECT_EQ(probe_.count(), 2u);
  EXPECT_EQ(helper_.count(), 2u);
}

TEST_F(Kuaishou, Http429StartsGrowingChannelCooldownsUntilASuccess) {
  helper_.answer({base::fail("解析器进程超时")});
  serve_page("/u/abc", "slow down", 429);
  probe_.answer({base::fail("WebView2 页面响应超时")});
  auto r = resolve(room("k1", kPage));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("快手检测暂未确认，将降低频率继续重试；"));
  EXPECT_TRUE(r.error().message.ends_with("；平台明确限频 HTTP 429")) << r.error().message;
  EXPECT_NE(r.error().message.find("网页：直播数据不完整或结构变化"), std::string::npos);
  EXPECT_EQ(session_.logged().back().status, "error");

  for (const auto cooldown : {60s, 120s, 240s, 300s, 300s}) {
    const auto requests = hosts_.log().size();
    const auto failed_at = clock_.now();
    // Every room is refused at once, without a request.
    for (const std::string id : {"k1", "k2"}) {
      auto refused = resolve(room(id, id == "k1" ? kPage : "https://live.kuaishou.com/u/other"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, sites::kuaishou::kKuaishouChannelCooldownText);
    }
    clock_.advance(failed_at + cooldown - 1s - clock_.now());
    ASSERT_FALSE(resolve(room("k2", "https://live.kuaishou.com/u/other")));
    EXPECT_EQ(hosts_.log().size(), requests);
    clock_.advance(1s);
    auto again = resolve(room("k1", kPage));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message.ends_with("HTTP 429")) << again.error().message;
    EXPECT_GT(hosts_.log().size(), requests);
  }

  // A success clears the cool-down and the strikes: the next 429 gives 60 s.
  clock_.advance(300s);
  serve_page("/u/abc", kOfflinePage);
  ASSERT_TRUE(resolve(room("k1", kPage)));
  serve_page("/u/abc", "slow down", 429);
  clock_.advance(5s);
  ASSERT_FALSE(resolve(room("k1", kPage)));
  clock_.advance(60s);
  auto after = resolve(room("k2", "https://live.kuaishou.com/u/other"));
  EXPECT_NE(after.error().message, sites::kuaishou::kKuaishouChannelCooldownText);
}

TEST_F(Kuaishou, FailedRoomCoolsDownAloneAndSessionChangeLiftsIt) {
  helper_.answer({base::fail("解析器退出")});
  serve_page("/u/abc", "", 500);
  probe_.answer({base::fail("快手 WebView2 页面仍在加载")});
  auto r = resolve(room("k1", kPage));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.ends_with("HTTP 429"));

  auto refused = resolve(room("k1", "https://live.kuaishou.com/profile/abc"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "快手检测暂未确认，该直播间冷却中；上次原因：" +
                                         r.error().message + "；任务已保留，将自动重试");
  const auto requests = hosts_.log().size();
  auto other = resolve(room("k2", "https://live.kuaishou.com/u/other"));
  EXPECT_TRUE(other) << other.error().message;
  EXPECT_GT(hosts_.log().size(), requests);

  // A new session generation lets the room be checked at once.
  session_.generation = 7;
  serve_page("/u/abc", kOfflinePage);
  helper_.answer({result(false)});
  clock_.advance(3s);
  EXPECT_TRUE(resolve(room("k1", kPage)));
}

TEST_F(Kuaishou, LinksThatAreNotRoomsAndShortLinks) {
  auto other = resolve(room("k1", "https://www.kuaishou.com/short-video/3x"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "该快手地址不是可监控的直播间，请粘贴手机直播分享链接或 "
            "https://live.kuaishou.com/u/主播标识");
  EXPECT_EQ(session_.logged().back().status, "error");

  hosts_.route(kShort + "/good", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://live.kuaishou.com/u/abc?cc=share");
  });
  hosts_.answer(kShort + "/bad", "<html>gone</html>", 404, "text/html");
  helper_.answer({result(true)});
  auto expanded = resolve(room("k2", "https://v.kuaishou.com/good"));
  ASSERT_TRUE(expanded) << expanded.error().message;
  ASSERT_EQ(helper_.count(), 1u);
  EXPECT_EQ(helper_.calls[0].second, kPage);

  clock_.advance(3s);
  const std::string bad = "v.kuaishou.com/bad";
  auto stuck = resolve(room("k3", bad));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message,
            "快手手机分享链接暂时无法展开；任务已保留，自动值守会继续重试。也可粘贴 "
            "https://live.kuaishou.com/u/主播标识");
  // The room's key is its normalised short link.
  EXPECT_TRUE(checks_.state.room_cooldowns.contains("https://v.kuaishou.com/bad"));
}

TEST_F(Kuaishou, ProxyChangeResetsTheStateAndABadProxyEndsTheCheck) {
  helper_.answer({base::fail("解析器进程超时")});
  serve_page("/u/abc", "", 429);
  probe_.answer({base::fail("WebView2 页面响应超时")});
  ASSERT_FALSE(resolve(room("k1", kPage)));
  ASSERT_EQ(resolve(room("k1", kPage)).error().message,
            sites::kuaishou::kKuaishouChannelCooldownText);

  model::Settings bad;
  bad.proxy = "\u3000http://u:s3cret@127.0.0.1:1/path\u3000";
  const auto probes = probe_.count();
  auto r = resolve(room("k1", kPage), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("快手检测代理地址无效")) << r.error().message;
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos);
  EXPECT_EQ(probe_.count(), probes);  // the check ended at once
  EXPECT_EQ(checks_.state.proxy_key, "http://u:s3cret@127.0.0.1:1/path");
  EXPECT_EQ(checks_.state.preferred_channel, sites::kuaishou::KuaishouChannel::helper);
  for (const auto& s : session_.logged()) EXPECT_EQ(s.message.find("s3cret"), std::string::npos);
}

TEST_F(Kuaishou, ProxySettingCarriesThePageRequestsAndStaysSecret) {
  test_support::ConnectProxy proxy({kSite}, hosts_.port());
  resolve::net::test_hooks::set_transport({{}, hosts_.ca_file()});
  model::Settings settings;
  settings.proxy = "\u3000http://u:s3cret@127.0.0.1:" + std::to_string(proxy.port()) + " ";
  helper_.answer({base::fail("解析器超时")});
  auto r = resolve(room("k1", kPage), settings);
  ASSERT_TRUE(r) << r.error().message;
  const auto tunnelled = proxy.log();
  EXPECT_EQ(std::count_if(tunnelled.begin(), tunnelled.end(),
                          [](const std::string& l) {
                            return l.find("CONNECT live.kuaishou.com:443") != std::string::npos;
                          }),
            2)
      << ::testing::PrintToString(tunnelled);

  // Failures through the proxy never quote it: the page fails, then a
  // proxy that is no address.
  serve_page("/u/abc", "", 503);
  probe_.answer({base::fail("WebView2 页面响应超时")});
  clock_.advance(3s);
  auto failed = resolve(room("k1", kPage), settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("s3cret"), std::string::npos) << failed.error().message;
  settings.proxy = "http://u:s3cret@[bad";
  auto bad = resolve(room("k2", "https://live.kuaishou.com/u/other"), settings);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("s3cret"), std::string::npos) << bad.error().message;
  for (const auto& s : session_.logged()) {
    EXPECT_EQ(s.message.find("s3cret"), std::string::npos) << s.message;
  }
  for (const auto& [room_key, entry] : checks_.state.room_cooldowns) {
    EXPECT_EQ(entry.reason.find("s3cret"), std::string::npos) << entry.reason;
  }
}

TEST_F(Kuaishou, ChecksRunOneAtATimeTwoSecondsApartAndAStoppedWaiterLeaves) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> release{false};
  std::vector<std::pair<os::SteadyTime, os::SteadyTime>> spans;
  std::mutex spans_mutex;
  checks_.channels.helper = [&](const resolve::ResolveHost&, const model::Room&,
                                const model::Settings&,
                                std::stop_token) -> base::Result<model::ResolveResult> {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const auto begin = clock_.now();
    while (!release) std::this_thread::sleep_for(1ms);
    const auto end = clock_.now();
    {
      std::lock_guard lock(spans_mutex);
      spans.push_back({begin, end});
    }
    inside.fetch_sub(1);
    return result(true);
  };
  std::optional<base::Result<model::ResolveResult>> a, b, c;
  std::jthread first([&] { a = resolve(room("k1", kPage)); });
  while (inside == 0) std::this_thread::sleep_for(1ms);
  std::jthread second([&] { b = resolve(room("k2", "https://live.kuaishou.com/u/other")); });
  std::stop_source stop;
  std::jthread third([&] { c = resolve(room("k3", kPage), {}, stop.get_token()); });
  while (checks_.lock.waiting() < 2) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  third.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->error().message, resolve::kProbeStoppedText);
  release = true;
  first.join();
  second.join();
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_GE(spans[1].first - spans[0].second, 2s);
  for (const auto& s : session_.logged()) EXPECT_NE(s.room_id, "k3");
}

TEST_F(Kuaishou, QueuedChecksHoldNoResolvePermit) {
  os::Semaphore permits(3);
  checks_.admission = [&](std::stop_token stop) { return permits.acquire(std::move(stop)); };
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  checks_.channels.helper = [&](const resolve::ResolveHost&, const model::Room&,
                                const model::Settings&,
                                std::stop_token) -> base::Result<model::ResolveResult> {
    ++started;
    while (!release) std::this_thread::sleep_for(1ms);
    return result(true);
  };
  std::vector<std::jthread> runs;
  std::vector<std::optional<base::Result<model::ResolveResult>>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    runs.emplace_back([&, i] {
      const std::string id = "q" + std::to_string(i);
      results[i] = resolve(room(id, "https://live.kuaishou.com/u/" + id));
    });
  }
  while (started == 0 || checks_.lock.waiting() < 3) std::this_thread::sleep_for(1ms);
  // One check runs with one permit; another platform still gets one at once.
  EXPECT_EQ(permits.available(), 2u);
  EXPECT_TRUE(permits.try_acquire().has_value());
  release = true;
  runs.clear();
  for (const auto& r : results) {
    ASSERT_TRUE(r && *r) << (r ? r->error().message : "not run");
  }
  EXPECT_EQ(permits.available(), 3u);
}

TEST_F(Kuaishou, SessionModeUsesOnlyTheSessionProbe) {
  session_.mode = {Kind::session, ""};
  auto answer = result(false, true);
  answer.live_page_url = "";
  session_.page_answer = answer;
  auto r = resolve(room("k1", kPage));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->needs_verification);
  EXPECT_EQ(r->live_page_url, "");  // returned unchanged
  EXPECT_EQ(session_.marked, 1);
  EXPECT_EQ(session_.probed_pages, std::vector<std::string>{kPage});
  EXPECT_EQ(helper_.count(), 0u);
  EXPECT_TRUE(paths().empty());
  EXPECT_EQ(session_.logged().back().mode, "session");
  EXPECT_EQ(session_.logged().back().status, "verification");

  // Marked: the next check is paused before any gate.
  auto paused = resolve(room("k1", kPage));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, session_.mode.paused_text);
  EXPECT_EQ(session_.logged().back().mode, "");
  EXPECT_EQ(session_.logged().back().status, "paused");

  struct Case {
    bool lease, fresh, changed;
    std::string error;
  };
  const Case cases[] = {
      {false, true, false, "快手会话暂不可用，请完成官方窗口检查后再试"},
      {true, true, true, "快手检测暂未确认，旧授权已取消；不采用旧网页结果"},
      {true, false, false, "快手检测暂未确认，授权已清除或变化"},
  };
  int n = 0;
  for (const auto& c : cases) {
    session_.mode = {Kind::session, ""};
    session_.lease_available = c.lease;
    session_.fresh = c.fresh;
    session_.page_answer =
        c.changed ? std::nullopt : std::optional<base::Result<model::ResolveResult>>(result(true));
    // Each room its own page, so no room cool-down answers for it.
    const std::string id = "s" + std::to_string(n++);
    auto failed = resolve(room(id, "https://live.kuaishou.com/u/" + id));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(session_.logged().back().status, "error");
  }
}

TEST_F(Kuaishou, PageBodyIsCappedAndStatusFailuresNameTheirPhrase) {
  auto client = sites::kuaishou::kuaishou_http_client(checks_.state);
  ASSERT_TRUE(client);
  model::Settings settings;
  checks_.state.home_visited = true;
  serve_page("/u/abc", std::string(sites::kuaishou::kKuaishouPageLimit + 1, 'x'));
  auto big = fetch_kuaishou_live_page(checks_, **client, kPage, settings, room("k", kPage), {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "快手网页读取失败");
  hosts_.route(kSite + "/u/abc", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/html", [](size_t offset, httplib::DataSink& sink) {
      if (offset > sites::kuaishou::kKuaishouPageLimit) {
        sink.done();
        return true;
      }
      const std::string chunk(64 * 1024, 'y');
      sink.write(chunk.data(), chunk.size());
      return true;
    });
  });
  auto streamed =
      fetch_kuaishou_live_page(checks_, **client, kPage, settings, room("k", kPage), {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, "快手网页读取失败");
  serve_page("/u/abc", "", 429);
  auto limited = fetch_kuaishou_live_page(checks_, **client, kPage, settings, room("k", kPage), {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().full_text(), "快手网页返回异常状态: HTTP 429 Too Many Requests");
  serve_page("/u/abc", kLivePage);
  auto live = fetch_kuaishou_live_page(checks_, **client, kPage, settings, room("k", kPage), {});
  ASSERT_TRUE(live) << live.error().full_text();
  EXPECT_EQ(live->stream_url, "https://cdn.example/2000.flv");
}

TEST_F(Kuaishou, ClientKeepsCookiesAcrossRedirectHops) {
  hosts_.route(kShort + "/hop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Set-Cookie", "hop=1; Domain=kuaishou.com; Path=/");
    res.set_header("Location", "https://live.kuaishou.com/landing");
  });
  hosts_.route(kSite + "/landing", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  auto client = sites::kuaishou::KuaishouHttpClient::create("");
  ASSERT_TRUE(client);
  auto r = (*client)->get("https://v.kuaishou.com/hop", {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->final_url, "https://live.kuaishou.com/landing");
  EXPECT_EQ(r->body, "hop=1");

  // Nine redirects in a row: the eighth is followed, the ninth returned.
  for (int i = 0; i < 10; ++i) {
    hosts_.route(kSite + "/r" + std::to_string(i),
                 [i](const httplib::Request&, httplib::Response& res) {
                   res.status = 302;
                   res.set_header("Location", "/r" + std::to_string(i + 1));
                 });
  }
  auto chain = (*client)->get("https://live.kuaishou.com/r0", {});
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->status, 302);
  EXPECT_EQ(chain->final_url, "https://live.kuaishou.com/r8");
}

TEST(KuaishouDispatch, InstalledCheckAnswersKuaishouRooms) {
  sites::install_site_checks();
  const NoWindows host;
  // A Kuaishou link that is no room ends inside the check, before any
  // channel runs.
  auto r = resolve::resolve_live(host, room("d1", "https://www.kuaishou.com/short-video/3x"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("该快手地址不是可监控的直播间")) << r.error().message;
  auto refused =
      resolve::resolve_live(host, room("d1", "https://www.kuaishou.com/short-video/3x"), {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("快手检测暂未确认，该直播间冷却中"));
  resolve::install_site_check("kuaishou", {});
}

}  // namespace
}  // namespace plumacast::sites
