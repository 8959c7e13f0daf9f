// The official Kuaishou window's open command, its confirmation task and the
// user's check, on a fake clock with a scripted window: the page answers the
// page scripts with what the test sets, the window lives in a scripted host.
// The core, the settings and the sealed record are real.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../../logins/login_support.hpp"
#include "../../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/login_windows/kuaishou/check.hpp"
#include "plumacast/login_windows/kuaishou/window.hpp"
#include "plumacast/logins/kuaishou/record.hpp"
#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/kuaishou/state.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/sites/kuaishou/page_probe.hpp"
#include "plumacast/sites/kuaishou/session_probe.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::login_windows::kuaishou {
namespace {

using namespace std::chrono_literals;

const std::string kTarget = "https://live.kuaishou.com/u/abc";
const std::string kProxy = "http://127.0.0.1:3128";

// The page-state answer of a room page as the page script builds it.
base::json::Value room_page(const std::string& room, const std::string& kind) {
  base::json::Value page = {{"ready", true},
                            {"host", "live.kuaishou.com"},
                            {"pageUrl", "https://live.kuaishou.com/u/" + room},
                            {"verification", kind == "slider"},
                            {"hasState", kind != "slider"},
                            {"hasPlay", kind != "slider"},
                            {"author", nullptr},
                            {"privateLive", kind == "private"},
                            {"liveSessionId", ""},
                            {"errorType", nullptr},
                            {"poster", ""},
                            {"representations", base::json::Value::array()},
                            {"bodyText", kind == "slider" ? "请拖动滑块完成验证" : ""}};
  if (kind != "slider") {
    page["author"] = {
        {"id", room}, {"name", "主播"}, {"avatar", ""}, {"living", kind != "offline"}};
  }
  if (kind == "live") {
    page["representations"] = base::json::Value::array(
        {{{"bitrate", 4000}, {"url", "https://live.kuaishou.com/" + room + ".flv"}}});
  }
  return page;
}

class ScriptedWindow final : public resolve::LoginWindow {
 public:
  ScriptedWindow(resolve::LoginWindowSpec spec, std::function<void()> on_close)
      : spec_(std::move(spec)), uri_(spec_.first_uri), on_close_(std::move(on_close)) {}

  const std::string& label() const override { return spec_.label; }
  const resolve::LoginWindowSpec& spec() const { return spec_; }
  base::Result<std::string> current_uri() override {
    std::lock_guard lock(m_);
    return uri_;
  }
  base::Status navigate(const std::string& uri) override {
    std::lock_guard lock(m_);
    uri_ = uri;
    navigations_.push_back(uri);
    return {};
  }
  base::Status show() override {
    std::lock_guard lock(m_);
    shown_ = true;
    return {};
  }
  base::Status focus() override {
    std::lock_guard lock(m_);
    ++focused_;
    return {};
  }
  base::Result<bool> visible() override {
    std::lock_guard lock(m_);
    return shown_;
  }
  base::Status close() override {
    on_close_();
    return {};
  }
  base::Result<base::json::Value> evaluate_json(std::string_view script) override {
    std::unique_lock lock(m_);
    ++evaluations_;
    // A hung page: the evaluation returns once the test lets it go.
    cv_.wait_for(lock, 30s, [&] { return !hang_; });
    if (script == signed_in_script()) return base::json::Value{{"signedIn", signed_in_}};
    if (script == sites::kuaishou::page_state_script()) return page_;
    return base::fail("unknown script");
  }
  base::Result<std::vector<model::Cookie>> all_cookies(std::size_t, std::string_view) override {
    return std::vector<model::Cookie>{};
  }
  base::Status clear_profile_data(std::shared_ptr<resolve::ClearOutcomeSlot> slot) override {
    slot->send(true);
    return {};
  }
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool) override { return {}; }

  void set_page(base::json::Value page) {
    std::lock_guard lock(m_);
    page_ = std::move(page);
  }
  void set_signed_in(bool v) {
    std::lock_guard lock(m_);
    signed_in_ = v;
  }
  void set_uri(std::string uri) {
    std::lock_guard lock(m_);
    uri_ = std::move(uri);
  }
  void set_hang(bool v) {
    {
      std::lock_guard lock(m_);
      hang_ = v;
    }
    cv_.notify_all();
  }
  int evaluations() {
    std::lock_guard lock(m_);
    return evaluations_;
  }
  std::vector<std::string> navigations() {
    std::lock_guard lock(m_);
    return navigations_;
  }
  int focused() {
    std::lock_guard lock(m_);
    return focused_;
  }

 private:
  resolve::LoginWindowSpec spec_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string uri_;
  base::json::Value page_ = base::json::Value::object();
  std::vector<std::string> navigations_;
  bool signed_in_ = false;
  bool shown_ = false;  // built hidden, as the real ones are
  bool hang_ = false;
  int evaluations_ = 0;
  int focused_ = 0;
  std::function<void()> on_close_;
};

class ScriptedHost final : public resolve::LoginWindowHost {
 public:
  base::Result<resolve::LoginWindowRef> open(const resolve::LoginWindowSpec& spec) override {
    std::lock_guard lock(m_);
    auto label = spec.label;
    auto w = std::make_shared<ScriptedWindow>(spec, [this, label] { drop(label); });
    windows_[label] = w;
    ++opened_;
    return w;
  }
  resolve::LoginWindowRef find(std::string_view label) override {
    std::lock_guard lock(m_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }
  std::shared_ptr<ScriptedWindow> window() {
    std::lock_guard lock(m_);
    auto it = windows_.find(std::string(logins::kuaishou::kWindowLabel));
    return it == windows_.end() ? nullptr : it->second;
  }
  int opened() {
    std::lock_guard lock(m_);
    return opened_;
  }
  void drop(const std::string& label) {
    std::lock_guard lock(m_);
    windows_.erase(label);
  }

 private:
  std::mutex m_;
  std::map<std::string, std::shared_ptr<ScriptedWindow>> windows_;
  int opened_ = 0;
};

struct AppIn : core::AppHandle {
  explicit AppIn(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  std::filesystem::path dir_;
};

// One clock for the whole run: confirmation tasks of a finished test may
// still be asleep on it until they notice their generation moved.
os::FakeClock& test_clock() {
  static os::FakeClock c;
  return c;
}

class KuaishouConfirm : public ::testing::Test {
 protected:
  void SetUp() override {
    logins::kuaishou::use_clock(test_clock());
    logins::kuaishou::shared().state = {};
    // Generations never repeat across tests, so a task left from an earlier
    // one can never take this test's for its own.
    static std::uint64_t base = 0;
    base += 1'000'000;
    logins::kuaishou::shared().state.generation = base;
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<AppIn>(dir_.path()), std::move(*opened));
    core_->use_clock(test_clock());
    set_proxy("  " + kProxy + " ");
    host_ = std::make_shared<ScriptedHost>();
    logins::set_host(host_);
    record_ = dir_.path() / "kuaishou-verification.dat";
  }
  void TearDown() override {
    // Every task still asleep ends at its next check.
    {
      std::lock_guard lock(logins::kuaishou::shared().mutex);
      logins::kuaishou::shared().state.generation += 1000;
    }
    // A task in the middle of a check sleeps again first: wait until none
    // has slept for a while.
    int quiet = 0;
    for (int i = 0; i < 200 && quiet < 10; ++i) {
      if (test_clock().sleepers() > 0) {
        quiet = 0;
        test_clock().advance(3s);
      } else {
        ++quiet;
      }
      std::this_thread::sleep_for(20ms);
    }
    logins::set_host(nullptr);
    logins::kuaishou::shared().state = {};
  }

  void set_proxy(const std::string& proxy) {
    auto db = core_->store.lock();
    auto s = store::load_settings(*db);
    ASSERT_TRUE(s);
    s->proxy = proxy;
    ASSERT_TRUE(store::write_settings(*db, *s));
  }
  // One confirmation check: the task is asleep, 3 s pass, it checks and
  // goes back to sleep (or, when `ends`, is let run for a moment).
  void one_check(bool ends = false) {
    ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s));
    test_clock().advance(3s);
    if (ends) {
      std::this_thread::sleep_for(100ms);
    } else {
      ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s));
    }
  }
  model::SessionStatus status_now() {
    auto st = logins::kuaishou::status(*core_->app, kProxy);
    EXPECT_TRUE(st) << st.error().message;
    return st.value_or(model::SessionStatus{});
  }
  bool saved() { return std::filesystem::exists(record_); }
  template <class F>
  static bool eventually(F&& ok, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return ok();
  }

  test_support::TempDir dir_{"plumacast-ks-confirm"};
  std::shared_ptr<core::CoreState> core_;
  std::shared_ptr<ScriptedHost> host_;
  std::filesystem::path record_;
};

TEST_F(KuaishouConfirm, NavigationFilter) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"about:blank", true},
      {"https://live.kuaishou.com/u/abc", true},
      {"https://passport.kuaishou.com/pc/account/login", true},
      {"https://kuaishou.com/", true},
      {"https://www.gifshow.com/x", true},
      {"https://a.chenzhongtech.com/x", true},
      {"http://live.kuaishou.com/u/abc", false},
      {"https://live.kuaishou.com:8443/u/abc", false},
      {"https://user:pw@live.kuaishou.com/u/abc", false},
      {"https://evilkuaishou.com/", false},
      {"https://kuaishou.com.evil.test/", false},
      {"about:srcdoc", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& [address, allowed] : cases)
    EXPECT_EQ(is_allowed_navigation(address), allowed) << address;
}

TEST_F(KuaishouConfirm, OpenRefusalsChangeNothing) {
  struct Case {
    bool consent;
    std::string source;
    std::string proxy;
    std::string text;
  };
  const std::vector<Case> cases = {
      {false, kTarget, kProxy, std::string(kConsentText)},
      {true, "https://v.kuaishou.com/AbCdEf", kProxy, bad_source_text()},
      {true, "https://live.kuaishou.com:8443/u/abc", kProxy, bad_source_text()},
      {true, "https://live.douyin.com/123", kProxy, bad_source_text()},
      {true, kTarget, "https://127.0.0.1:3128", std::string(kProxyKindText)},
      {true, kTarget, "http://me:secret@127.0.0.1:3128", std::string(kProxyKindText)},
      {true, kTarget, "http://[bad", std::string(kBadProxyText)},
  };
  for (const auto& c : cases) {
    set_proxy(c.proxy);
    auto opened = open_kuaishou_verification(core_, c.consent, c.source, false);
    ASSERT_FALSE(opened) << c.source << " " << c.proxy;
    EXPECT_EQ(opened.error().message, c.text) << c.source << " " << c.proxy;
    EXPECT_EQ(host_->opened(), 0);
  }
  // A proxy failure is shown with the opening text; the first three are
  // refused before anything changes.
  EXPECT_EQ(status_now().message, kOpenFailedText);

  const auto generation = logins::kuaishou::shared().state.generation;
  logins::kuaishou::shared().state = {};
  logins::kuaishou::shared().state.generation = generation;
  logins::kuaishou::shared().state.clearing = true;
  set_proxy(kProxy);
  auto clearing = open_kuaishou_verification(core_, true, kTarget, false);
  ASSERT_FALSE(clearing);
  EXPECT_EQ(clearing.error().message, kOpenClearingText);
  EXPECT_EQ(logins::kuaishou::shared().state.generation, generation);
}

TEST_F(KuaishouConfirm, RoomPageIsConfirmedOnlyWithoutAWall) {
  // A profile link opens the canonical room page; a proxy with a port is fine.
  auto opened =
      open_kuaishou_verification(core_, true, "https://www.kuaishou.com/profile/abc", false);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status, "checking");
  auto w = host_->window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec().first_uri, kTarget);
  EXPECT_EQ(w->spec().title, kWindowTitle);
  EXPECT_EQ(w->spec().width, 1000);
  EXPECT_EQ(w->spec().height, 720);
  EXPECT_EQ(w->spec().min_width, 760);
  EXPECT_EQ(w->spec().min_height, 560);
  EXPECT_EQ(w->spec().user_agent, kWindowUserAgent);
  EXPECT_EQ(w->spec().proxy, kProxy);
  EXPECT_EQ(w->spec().data_dir, dir_.path() / "kuaishou-verification-profile");
  EXPECT_TRUE(std::filesystem::is_directory(w->spec().data_dir));
  EXPECT_EQ(logins::kuaishou::shared().state.window_proxy, kProxy);

  // A slider, a private live and another room's page are never confirmed.
  for (const auto& page :
       {room_page("abc", "slider"), room_page("abc", "private"), room_page("zzz", "offline")}) {
    w->set_page(page);
    one_check();
    EXPECT_FALSE(saved());
    EXPECT_TRUE(host_->window());
  }
  // The target's own page, not live and without a wall.
  w->set_page(room_page("abc", "offline"));
  one_check(true);
  EXPECT_TRUE(eventually([&] { return saved() && !host_->window(); }));
  auto st = status_now();
  EXPECT_EQ(st.status, "ready");
  EXPECT_EQ(st.source, kTarget);
  auto back = logins::load_kuaishou(record_);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->source, kTarget);
  EXPECT_EQ((*back)->proxy_digest, logins::proxy_digest(kProxy));
  // The task ended with the save.
  EXPECT_TRUE(eventually([] { return test_clock().sleepers() == 0; }));
}

TEST_F(KuaishouConfirm, AnotherRoomRunsOutAfter200Checks) {
  ASSERT_TRUE(open_kuaishou_verification(core_, true, kTarget, false));
  auto w = host_->window();
  ASSERT_TRUE(w);
  w->set_page(room_page("zzz", "live"));
  for (int i = 0; i < kConfirmChecks - 1; ++i) {
    ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s)) << i;
    test_clock().advance(3s);
  }
  ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s));
  EXPECT_EQ(status_now().status, "checking");
  test_clock().advance(3s);
  EXPECT_TRUE(eventually([] { return !logins::kuaishou::shared().state.verifying; }));
  auto st = status_now();
  EXPECT_EQ(st.status, "error");
  EXPECT_EQ(st.message, "自动确认登录已超时，请重新点击“快手登录”");
  EXPECT_FALSE(saved());
  // The window is left to the user.
  EXPECT_TRUE(host_->window());
}

TEST_F(KuaishouConfirm, ClosingTheWindowEndsTheTask) {
  struct Case {
    bool older_record;
    std::string status;
  };
  for (const auto& c : {Case{false, "idle"}, Case{true, "needs_verification"}}) {
    const auto generation = logins::kuaishou::shared().state.generation;
    logins::kuaishou::shared().state = {};
    logins::kuaishou::shared().state.generation = generation;
    if (c.older_record) {
      const model::KuaishouApproval r{1, true, login_test::unix_seconds(test_clock()),
                                      logins::proxy_digest(kProxy), kTarget};
      ASSERT_TRUE(logins::save_kuaishou(record_, r));
    } else {
      std::filesystem::remove(record_);
    }
    ASSERT_TRUE(open_kuaishou_verification(core_, true, kTarget, false));
    ASSERT_TRUE(host_->window());
    ASSERT_TRUE(host_->window()->close());
    EXPECT_EQ(status_now().label, "官方窗口已关闭，尚未启用");
    one_check(true);
    EXPECT_TRUE(eventually([] { return !logins::kuaishou::shared().state.verifying; }));
    auto st = status_now();
    EXPECT_EQ(st.status, c.status);
    if (!c.older_record) {
      EXPECT_EQ(st.label, "未启用（可选）");
    }
    EXPECT_TRUE(eventually([] { return test_clock().sleepers() == 0; }));
  }
}

TEST_F(KuaishouConfirm, ASecondOpenReusesTheWindowAndEndsTheOlderTask) {
  ASSERT_TRUE(open_kuaishou_verification(core_, true, kTarget, false));
  auto w = host_->window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s));
  w->set_uri("https://live.kuaishou.com/u/zzz");
  ASSERT_TRUE(open_kuaishou_verification(core_, true, kTarget, false));
  EXPECT_EQ(host_->opened(), 1);
  EXPECT_EQ(host_->window(), w);
  EXPECT_EQ(w->navigations(), std::vector<std::string>{kTarget});
  EXPECT_EQ(w->focused(), 2);
  ASSERT_TRUE(test_clock().wait_for_sleepers(2, 10s));
  // Both wake; the older one sees the new generation and ends, the newer
  // one confirms the page.
  w->set_page(room_page("abc", "offline"));
  const int before = w->evaluations();
  test_clock().advance(3s);
  EXPECT_TRUE(eventually([&] { return saved(); }));
  EXPECT_TRUE(eventually([] { return test_clock().sleepers() == 0; }));
  EXPECT_EQ(w->evaluations() - before, 1);
}

TEST_F(KuaishouConfirm, AProxyChangeEndsTheTaskAndTheNextOpenClosesTheWindow) {
  ASSERT_TRUE(open_kuaishou_verification(core_, true, kTarget, false));
  auto w = host_->window();
  ASSERT_TRUE(w);
  w->set_page(room_page("abc", "offline"));
  set_proxy("http://127.0.0.1:3129");
  one_check(true);
  EXPECT_TRUE(eventually([] { return test_clock().sleepers() == 0; }));
  EXPECT_FALSE(saved());
  EXPECT_EQ(w->evaluations(), 0);

  auto again = open_kuaishou_verification(core_, true, kTarget, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kOpenProxyChangedText);
  EXPECT_FALSE(host_->window());
  auto st = status_now();
  EXPECT_EQ(st.message, kOpenFailedText);
  EXPECT_FALSE(logins::kuaishou::shared().state.verifying);
}

TEST_F(KuaishouConfirm, LoginModeSavesOnceSignedIn) {
  ASSERT_TRUE(open_kuaishou_verification(core_, true, kTarget, true));
  auto w = host_->window();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec().first_uri, "https://passport.kuaishou.com/pc/account/login");
  // The login page passes no room check.
  w->set_page(room_page("abc", "offline"));
  one_check();
  one_check();
  EXPECT_FALSE(saved());
  w->set_signed_in(true);
  one_check(true);
  EXPECT_TRUE(eventually([&] { return saved() && !host_->window(); }));
  auto back = logins::load_kuaishou(record_);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->source, kTarget);

  // With the site asking for verification again, login opens the room page.
  logins::kuaishou::shared().state.needs_verification = true;
  ASSERT_TRUE(open_kuaishou_verification(core_, true, kTarget, true));
  ASSERT_TRUE(host_->window());
  EXPECT_EQ(host_->window()->spec().first_uri, kTarget);
}

// The check runs its waits on the fake clock; this moves it on whenever
// something sleeps.
class ClockMover {
 public:
  explicit ClockMover(os::Duration step = 100ms)
      : thread_([step](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (test_clock().wait_for_sleepers(1, 20ms)) test_clock().advance(step);
            std::this_thread::sleep_for(2ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

class KuaishouCheck : public KuaishouConfirm {
 protected:
  // An open window on the target whose confirmation task is set aside (its
  // generation is taken over, as a later open would).
  std::shared_ptr<ScriptedWindow> opened_window() {
    EXPECT_TRUE(open_kuaishou_verification(core_, true, kTarget, false));
    auto w = host_->window();
    EXPECT_TRUE(w);
    {
      std::lock_guard lock(logins::kuaishou::shared().mutex);
      logins::kuaishou::shared().state.generation += 1;
    }
    // The task wakes, sees that and ends: only the check's waits are left.
    EXPECT_TRUE(test_clock().wait_for_sleepers(1, 10s));
    test_clock().advance(3s);
    EXPECT_TRUE(eventually([] { return test_clock().sleepers() == 0; }));
    return w;
  }
};

TEST_F(KuaishouCheck, RefusedBeforeTheProbe) {
  auto none = check_kuaishou_verification(*core_, kTarget);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kCheckOtherTargetText);

  auto w = opened_window();
  auto other = check_kuaishou_verification(*core_, "https://live.kuaishou.com/u/zzz");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kCheckOtherTargetText);

  set_proxy("http://127.0.0.1:3129");
  auto changed = check_kuaishou_verification(*core_, "  " + kTarget + "\n");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, logins::kuaishou::kProxyChangedText);
  set_proxy(kProxy);

  ASSERT_TRUE(w->close());
  auto gone = check_kuaishou_verification(*core_, kTarget);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kCheckNoWindowText);
  // Every way out gave the permit back.
  EXPECT_EQ(logins::kuaishou::probe_permit().available(), 1u);
  EXPECT_EQ(w->evaluations(), 0);
  EXPECT_FALSE(saved());
}

TEST_F(KuaishouCheck, PageOutcomes) {
  struct Case {
    base::json::Value page;
    std::string failure;  // empty: adopted
    bool needs_verification;
  };
  const std::vector<Case> cases = {
      {room_page("abc", "slider"), "需要手动验证", true},
      {room_page("abc", "private"), std::string(kCheckStillWalledText), true},
      {room_page("abc", "offline"), "", false},
  };
  for (const auto& c : cases) {
    auto w = opened_window();
    w->set_page(c.page);
    logins::kuaishou::shared().state.needs_verification = false;
    ClockMover mover;
    auto checked = check_kuaishou_verification(*core_, kTarget);
    if (c.failure.empty()) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->status, "ready");
      EXPECT_TRUE(saved());
      EXPECT_TRUE(eventually([&] { return !host_->window(); }));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message.find(c.failure), std::string::npos)
          << checked.error().message;
      EXPECT_FALSE(saved());
      EXPECT_TRUE(host_->window());
      EXPECT_FALSE(logins::kuaishou::shared().state.verifying);
    }
    EXPECT_EQ(logins::kuaishou::shared().state.needs_verification, c.needs_verification);
  }
}

TEST_F(KuaishouCheck, AWindowOnAnotherPageIsSentToTheTarget) {
  auto w = opened_window();
  w->set_uri("https://live.kuaishou.com/u/zzz");
  w->set_page(room_page("zzz", "live"));
  ClockMover mover;
  auto checked = check_kuaishou_verification(*core_, kTarget);
  EXPECT_EQ(w->navigations().back(), kTarget);
  // The scripted page still shows the other room: never adopted.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, sites::kuaishou::kWindowOtherRoomText);
  EXPECT_FALSE(saved());
  EXPECT_TRUE(logins::kuaishou::shared().state.needs_verification);
}

TEST_F(KuaishouCheck, AClearDuringTheProbeCancelsIt) {
  auto w = opened_window();
  w->set_page(room_page("zzz", "live"));
  auto checked =
      std::async(std::launch::async, [&] { return check_kuaishou_verification(*core_, kTarget); });
  ASSERT_TRUE(eventually([&] { return w->evaluations() > 0; }));
  // The watch and the attempt's pause are both asleep.
  ASSERT_TRUE(test_clock().wait_for_sleepers(2, 10s));
  {
    std::lock_guard lock(logins::kuaishou::shared().mutex);
    logins::kuaishou::clear_started(logins::kuaishou::shared().state);
  }
  // The watch looks again after 100 ms.
  test_clock().advance(100ms);
  ASSERT_EQ(checked.wait_for(5s), std::future_status::ready);
  auto out = checked.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kCheckCancelledText);
  EXPECT_FALSE(saved());
  EXPECT_EQ(logins::kuaishou::probe_permit().available(), 1u);
}

TEST_F(KuaishouCheck, AHungPageTimesOutAfter20Seconds) {
  auto w = opened_window();
  w->set_hang(true);
  auto checked =
      std::async(std::launch::async, [&] { return check_kuaishou_verification(*core_, kTarget); });
  ASSERT_TRUE(eventually([&] { return w->evaluations() > 0; }));
  // Only the watch sleeps; the evaluation hangs. At 19.9 s it still waits.
  for (int i = 0; i < 199; ++i) {
    ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s)) << i;
    test_clock().advance(100ms);
  }
  ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s));
  test_clock().advance(100ms);
  // At 20 s it stops waiting and awaits the evaluation under way.
  EXPECT_TRUE(eventually([] { return test_clock().sleepers() == 0; }));
  EXPECT_EQ(checked.wait_for(100ms), std::future_status::timeout);
  w->set_hang(false);
  ASSERT_EQ(checked.wait_for(10s), std::future_status::ready);
  auto out = checked.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, sites::kuaishou::kWindowProbeTimeoutText);
  EXPECT_TRUE(logins::kuaishou::shared().state.needs_verification);
  EXPECT_FALSE(logins::kuaishou::shared().state.verifying);
}

TEST_F(KuaishouCheck, ASecondCheckWaitsEightSecondsForThePermit) {
  auto w = opened_window();
  auto held = logins::kuaishou::probe_permit().try_acquire();
  ASSERT_TRUE(held);
  auto checked =
      std::async(std::launch::async, [&] { return check_kuaishou_verification(*core_, kTarget); });
  ASSERT_TRUE(test_clock().wait_for_sleepers(1, 10s));
  test_clock().advance(7s);
  EXPECT_EQ(checked.wait_for(200ms), std::future_status::timeout);
  test_clock().advance(1s);
  ASSERT_EQ(checked.wait_for(10s), std::future_status::ready);
  auto out = checked.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, kCheckBusyText);
  EXPECT_EQ(w->evaluations(), 0);
}

}  // namespace
}  // namespace plumacast::login_windows::kuaishou
