// The login probe series, its window rules and the logout, against a login
// window whose answers are scripted; the database is a real SQLite file.

#include "plumacast/product/login_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../store/store_fixture.hpp"
#include "login_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/login_probe.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;

using product_test::kLoadingPage;
using product_test::kLoggedInPage;
using product_test::LoginApp;
using product_test::LoginHost;
using product_test::ScriptedWindow;

// Gives each test a migrated database and an app data folder inside a temporary directory, and a
// fresh host registered for the whole process.
class LoginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() / "plumacast.db";
    std::filesystem::create_directories(dir_.path() / "videos");
    auto opened = store::migrate_database(db_, (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<LoginApp>();
    app_->data = dir_.path() / "app";
    core_ = core::new_core_state(app_, std::move(*opened));
    host_ = std::make_shared<LoginHost>();
    logins::set_host(host_);
  }
  // The host is global state; without this the next user of the registry would still find this
  // test's host.
  void TearDown() override { logins::set_host(nullptr); }
  std::optional<std::string> stored_word() {
    // Holds the store only for this read. An absent word gives nullopt, and so does a failed read,
    // which also fails the test.
    auto store = core_->store.lock();
    auto word = store::get_app_state(*store, "douyin_login_status");
    EXPECT_TRUE(word);
    return word ? *word : std::nullopt;
  }
  // Queries the database by its path instead of through the core's store, so it sees what has
  // really reached the file.
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }

  store_test::TempDir dir_;
  std::filesystem::path db_;
  std::shared_ptr<LoginApp> app_;
  std::shared_ptr<LoginHost> host_;
  std::shared_ptr<core::CoreState> core_;
};

// A host whose first build waits (at most 2 s) for a second build to begin
// beside it, and counts how many ever ran at once.
struct SlowFirstBuild : LoginHost {
  // Counts a build in under the gate, builds outside it, then counts it out. Two builds at the
  // same time would leave overlap at 2.
  base::Result<resolve::LoginWindowRef> open(const resolve::LoginWindowSpec& spec) override {
    {
      std::unique_lock lock(gate);
      const int me = ++began;
      overlap = std::max(overlap, ++building);
      arrived.notify_all();
      // Waiting releases the gate, so a second build can enter and be counted. The call's own
      // notify does not end the wait, as began is still 1; if builds are kept apart, the time
      // limit lets this one go on.
      if (me == 1) arrived.wait_for(lock, 2s, [&] { return began > 1; });
    }
    // Runs without the gate, since holding it would itself keep two builds apart and hide an
    // overlap.
    auto made = product_test::LoginHost::open(spec);
    std::lock_guard lock(gate);
    --building;
    return made;
  }
  // Lets a test act while the first build is known to be under way; false means none began within
  // the limit.
  bool first_began(std::chrono::milliseconds limit) {
    std::unique_lock lock(gate);
    return arrived.wait_for(lock, limit, [&] { return began > 0; });
  }
  std::mutex gate;
  std::condition_variable arrived;
  int began = 0;
  int building = 0;
  int overlap = 0;
};

// The user opens the login while a background probe is still building the
// window: the builds never overlap, and the user ends with a window that is
// up, findable and left open (the probe's own, or a new one when the probe
// was done and had closed its own first).
TEST_F(LoginWindowTest, AnOpenDuringTheProbesBuildGetsTheSameWindow) {
  auto host = std::make_shared<SlowFirstBuild>();
  // Logged in: the watcher of the open ends at its first look.
  host->next_answers = {std::string(product_test::kLoggedInPage)};
  logins::set_host(host);
  // Starts as a failure, so a probe that never assigned its result could not pass for a success.
  base::Result<model::DouyinLoginStatus> probed = base::fail(std::string("not run"));
  std::thread probe([&] { probed = probe_douyin_login(core_, false); });
  // Without this wait the open could come before the probe and the two would not compete at all.
  ASSERT_TRUE(host->first_began(10s));
  auto shown = show_login_window(core_, false);
  // The probe thread writes probed, so it is read only after the join.
  probe.join();
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_TRUE(probed) << probed.error().message;
  // One, not zero: builds did happen, and no two ran side by side.
  EXPECT_EQ(host->overlap, 1);
  ASSERT_TRUE(host->current);
  EXPECT_EQ(logins::find(kLoginWindowLabel), host->current);
  EXPECT_TRUE(host->current->shown);
  EXPECT_TRUE(host->current->focused);
  EXPECT_FALSE(host->current->closed);
  // The open leaves a watcher running in the background, which has to end before the test's state
  // goes away.
  EXPECT_TRUE(core::background_tasks().wait_idle_for(20s));
  (void)host->current->close();
}

// The first answer is an error and the second a signed-in page, so the probe evaluates twice and
// then stops. It closes the window because it had to make it.
TEST_F(LoginWindowTest, HiddenProbeRetriesAfterAnErrorAndClosesTheWindowItMade) {
  host_->next_answers = {base::fail("页面脚本执行超时"), std::string(product_test::kLoggedInPage)};
  auto status = probe_douyin_login(core_, false);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->status, "logged_in");
  EXPECT_EQ(status->label, "已登录");
  EXPECT_EQ(stored_word(), "logged_in");
  ASSERT_TRUE(host_->current);
  EXPECT_EQ(host_->current->evaluations, 2);
  EXPECT_TRUE(host_->current->closed);
  EXPECT_TRUE(host_->current->muted);
  const auto& spec = host_->current->spec;
  EXPECT_EQ(spec.label, "douyin-product-login");
  EXPECT_EQ(spec.title, "泰萨直播录屏 · 登录抖音");
  EXPECT_FALSE(spec.visible);
  EXPECT_EQ(spec.width, 1000);
  EXPECT_EQ(spec.min_height, 560);
  EXPECT_TRUE(spec.allow_navigation("https://sso.douyin.com/login"));
  EXPECT_FALSE(spec.allow_navigation("http://live.douyin.com/"));
  // No proxy has been set here, so the profile is the root folder itself and not a subfolder.
  EXPECT_EQ(spec.data_dir, app_->data / "douyin-webview-profile");
  EXPECT_TRUE(std::filesystem::is_directory(spec.data_dir));
}

TEST_F(LoginWindowTest, EveryEvaluationFailingStoresNothingAndGivesTheLastError) {
  // The first error is used up and the second repeats, so of eight tries seven give the later
  // message, and that one is returned.
  host_->next_answers = {base::fail("第一次失败"), base::fail("页面脚本执行超时")};
  auto status = probe_douyin_login(core_, false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "页面脚本执行超时");
  EXPECT_EQ(host_->current->evaluations, 8);
  EXPECT_EQ(stored_word(), std::nullopt);
}

// The single answer repeats for all eight tries. A page that answers but stays unready is a result
// and gets stored, unlike a series of failures.
TEST_F(LoginWindowTest, EightLoadingAnswersStoreChecking) {
  host_->next_answers = {std::string(product_test::kLoadingPage)};
  auto status = probe_douyin_login(core_, false);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->label, "检查中");
  EXPECT_EQ(host_->current->evaluations, 8);
  EXPECT_EQ(stored_word(), "checking");
}

TEST_F(LoginWindowTest, AnOpenWindowOutlivesHiddenProbesAndVisibleProbesBringItUp) {
  host_->next_answers = {std::string(product_test::kLoggedInPage)};
  auto shown = show_login_window(core_, false);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->label, "等待登录");
  auto window = host_->current;
  EXPECT_TRUE(window->spec.visible);
  EXPECT_TRUE(window->focused);

  // The hidden probe finds the user's window and reads it in place: nothing new is created, and it
  // does not close what it did not make.
  ASSERT_TRUE(probe_douyin_login(core_, false));
  EXPECT_FALSE(window->closed);
  EXPECT_EQ(host_->created, 1);

  // Both flags are cleared first, so that finding them true afterwards can only be the visible
  // probe's doing.
  window->shown = false;
  window->focused = false;
  ASSERT_TRUE(probe_douyin_login(core_, true));
  EXPECT_TRUE(window->shown);
  EXPECT_TRUE(window->focused);
  EXPECT_FALSE(window->closed);

  ASSERT_TRUE(show_login_window(core_, true));
  // The list holds exactly one entry, so the earlier open and both probes left the page where it
  // was; only the call with true sends it to the live page.
  EXPECT_EQ(window->navigations, std::vector<std::string>{"https://live.douyin.com/"});
  window->close();  // ends the watchers
}

// Opening twice starts two watchers on one window, and each writes its own log row, hence the
// count of 2.
TEST_F(LoginWindowTest, EveryWatcherLogsTheLoginItSees) {
  host_->next_answers = {std::string(product_test::kLoggedInPage)};
  ASSERT_TRUE(show_login_window(core_, false));
  ASSERT_TRUE(show_login_window(core_, false));
  const std::string count = "SELECT count(*) FROM event_logs WHERE event='product_login_ready';";
  // The watchers write from the background, so the count is polled for up to 300 times 100 ms,
  // about 30 s.
  for (int i = 0; i < 300 && sql(count) != "2\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sql(count), "2\n");
  EXPECT_EQ(stored_word(), "logged_in");
  EXPECT_FALSE(host_->current->closed);
  host_->current->close();
}

// No window is open beforehand, so the logout has to make a hidden one to reach the profile, and
// closes it afterwards.
TEST_F(LoginWindowTest, LogoutClearsTheProfileClosesTheWindowAndStoresLoggedOut) {
  {
    // The inner scope gives the store back before the logout, which has to write the new word
    // itself.
    auto store = core_->store.lock();
    ASSERT_TRUE(store::set_app_state(*store, "douyin_login_status", "logged_in"));
  }
  auto status = logout_douyin(core_);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->status, "logged_out");
  EXPECT_EQ(status->label, "未登录");
  ASSERT_TRUE(host_->current);
  EXPECT_FALSE(host_->current->spec.visible);
  EXPECT_TRUE(host_->current->cleared);
  EXPECT_TRUE(host_->current->closed);
  EXPECT_EQ(stored_word(), "logged_out");
  EXPECT_EQ(sql("SELECT event FROM event_logs WHERE event='product_logout';"), "product_logout\n");
}

// Every Douyin profile goes: the one of each proxy ever used (a subfolder
// named by the proxy's digest) and the proxy-less one (the folder's own
// entries); the current one is the engine's to clear.
TEST_F(LoginWindowTest, LogoutWipesTheProfilesOfEveryEarlierProxy) {
  const auto root = app_->data / "douyin-webview-profile";
  // A SHA-256 digest in hex has 64 digits, so this name looks like the folder of some other proxy.
  const std::string earlier(64, 'a');
  const std::string current = resolve::text::sha256_hex("http://127.0.0.1:7890");
  // In the first round no proxy is current and the folder named current is just one more earlier
  // profile; in the second it is the one in use.
  for (const std::string& proxy : {std::string(), std::string("http://127.0.0.1:7890")}) {
    SCOPED_TRACE(proxy);
    {
      auto store = core_->store.lock();
      auto settings = store::load_settings(*store);
      ASSERT_TRUE(settings);
      settings->proxy = proxy;
      ASSERT_TRUE(store::write_settings(*store, *settings));
    }
    // All four are filled again each round, because the round before removed some. The folder
    // other has no digest for a name, so it belongs to the proxy-less profile.
    for (const auto& folder : {root, root / earlier, root / current, root / "other"}) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "cookies.sqlite") << "session=secret";
    }
    ASSERT_TRUE(logout_douyin(core_));
    EXPECT_FALSE(std::filesystem::exists(root / earlier));
    if (proxy.empty()) {
      // The proxy-less profile is current: its own entries stay for the engine.
      EXPECT_TRUE(std::filesystem::exists(root / "cookies.sqlite"));
      EXPECT_TRUE(std::filesystem::exists(root / "other"));
      EXPECT_FALSE(std::filesystem::exists(root / current));
    } else {
      EXPECT_FALSE(std::filesystem::exists(root / "cookies.sqlite"));
      EXPECT_FALSE(std::filesystem::exists(root / "other"));
      // The scripted window touches no files, so a current profile that is still on disk shows
      // that the logout left it to the engine.
      EXPECT_TRUE(std::filesystem::exists(root / current / "cookies.sqlite"));
    }
  }
}

// An answer of false and a slot dropped without an answer end in the same message, while a refusal
// passes on the window's own error. In each case the stored word stays logged_in, because it
// changes only after a successful clearing.
TEST_F(LoginWindowTest, AClearingThatFailsOrIsRefusedKeepsTheWordAndTheWindow) {
  using Clear = ScriptedWindow::Clear;
  const struct {
    Clear clear;
    const char* error;
  } cases[] = {
      {Clear::failed, "抖音登录数据清除失败"},
      {Clear::dropped, "抖音登录数据清除失败"},
      {Clear::refused, "窗口已关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    {
      auto store = core_->store.lock();
      ASSERT_TRUE(store::set_app_state(*store, "douyin_login_status", "logged_in"));
    }
    // A visible probe opens the window without a watcher, which could
    // replace it with a hidden one of its own between the cases.
    host_->next_answers = {std::string(product_test::kLoggedInPage)};
    ASSERT_TRUE(probe_douyin_login(core_, true));
    // Set after the probe, because the field belongs to the window and each case gets a new one.
    host_->current->clear = c.clear;
    auto status = logout_douyin(core_);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_FALSE(host_->current->closed);
    EXPECT_EQ(stored_word(), "logged_in");
    (void)host_->current->close();
  }
}

TEST_F(LoginWindowTest, AClearingThatNeverAnswersTimesOutAfterFifteenSeconds) {
  os::FakeClock clock;
  // Put in place before the logout starts, so that its timeout runs on the fake clock and the test
  // need not wait 15 real seconds.
  core_->use_clock(clock);
  {
    auto store = core_->store.lock();
    ASSERT_TRUE(store::set_app_state(*store, "douyin_login_status", "logged_in"));
  }
  host_->next_answers = {std::string(product_test::kLoggedInPage)};
  ASSERT_TRUE(probe_douyin_login(core_, true));
  host_->current->clear = ScriptedWindow::Clear::held;
  const auto began = clock.now();
  std::atomic<bool> done{false};
  base::Result<model::DouyinLoginStatus> status = base::fail(std::string("not run"));
  // The logout blocks until its timeout, so it needs a thread of its own while this one moves the
  // clock.
  std::thread t([&] {
    status = logout_douyin(core_);
    done = true;
  });
  os::Duration waited{};
  for (int i = 0; i < 100'000 && !done.load(); ++i) {
    // Time moves only once the logout is asleep on the clock; otherwise steps could pass before
    // its wait began and spoil the measurement. The 200 ms here are real time.
    if (!clock.wait_for_sleepers(1, 200ms)) continue;
    clock.advance(100ms);
    // Recorded only while the logout is still running. If it ends right after the step to 15.0 s,
    // the last value kept is 14.9 s, which is why the lower bound is 14,900 ms.
    if (!done.load()) waited = clock.now() - began;
  }
  t.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "抖音登录数据清除超时");
  EXPECT_GE(waited, 14900ms);
  EXPECT_LE(waited, 15100ms);
  EXPECT_FALSE(host_->current->closed);
  EXPECT_EQ(stored_word(), "logged_in");
  (void)host_->current->close();
}

// All three calls are made while the list is built, before the first check, and each has to return
// the same error instead of using the absent host.
TEST_F(LoginWindowTest, WithoutAWindowHostTheCommandsSaySo) {
  logins::set_host(nullptr);
  for (auto status :
       {probe_douyin_login(core_, false), show_login_window(core_, false), logout_douyin(core_)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "当前运行环境没有界面窗口。");
  }
}

}  // namespace
}  // namespace plumacast::product
