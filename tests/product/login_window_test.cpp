// The login probe series, its window rules and the logout, against a login
// window whose answers are scripted; the database is a real SQLite file.

#include "plumacast/product/login_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "../store/store_fixture.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/product/login_probe.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::product {
namespace {

using namespace std::chrono_literals;

const char* const kLoggedInPage =
    R"({"ready":true,"host":"live.douyin.com","dialog":false,"entry":false,"has_content":true})";
const char* const kLoadingPage =
    R"({"ready":false,"host":"live.douyin.com","dialog":false,"entry":false,"has_content":false})";

struct ScriptedWindow : login_windows::LoginWindow {
  explicit ScriptedWindow(login_windows::LoginWindowSpec s)
      : spec(std::move(s)), shown(spec.visible) {}
  const std::string& label() const override { return spec.label; }
  Status navigate(const std::string& uri) override {
    navigations.push_back(uri);
    return {};
  }
  Result<json::Value> evaluate_json(std::string_view) override {
    ++evaluations;
    if (answers.empty()) return fail("no answer scripted");
    auto next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (!next) return fail(next.error());
    return json::Value::parse(*next);
  }
  Result<std::vector<model::Cookie>> all_cookies(std::size_t, std::string_view) override {
    return std::vector<model::Cookie>{};
  }
  Status disable_context_menu() override { return {}; }
  Status set_muted(bool m) override {
    muted = m;
    return {};
  }
  Result<std::string> current_uri() override { return spec.first_uri; }
  Status close() override {
    closed = true;
    return {};
  }
  Status show() override {
    shown = true;
    return {};
  }
  Status focus() override {
    focused = true;
    return {};
  }
  Result<bool> visible() override { return shown; }
  // The engine's answer comes from another thread, as in the desktop layer.
  Status clear_profile_data(std::shared_ptr<login_windows::ClearOutcomeSlot> slot) override {
    if (clear == Clear::refused) return fail("窗口已关闭");
    if (clear == Clear::dropped) return {};  // the slot goes unanswered
    if (clear == Clear::held) {
      // Kept and never answered, as an engine that hangs.
      held = std::move(slot);
      return {};
    }
    const bool ok = clear == Clear::ok;
    if (ok) cleared = true;
    std::thread([slot, ok] { slot->send(ok); }).detach();
    return {};
  }

  enum class Clear { ok, failed, dropped, refused, held };
  login_windows::LoginWindowSpec spec;
  bool shown = false;
  bool focused = false;
  bool muted = false;
  bool closed = false;
  bool cleared = false;
  int evaluations = 0;
  Clear clear = Clear::ok;
  std::shared_ptr<login_windows::ClearOutcomeSlot> held;
  std::vector<std::string> navigations;
  // The last answer repeats.
  std::deque<Result<std::string>> answers;
};

struct LoginHost : login_windows::LoginWindowHost {
  login_windows::LoginWindowRef find(std::string_view label) override {
    std::lock_guard lock(mutex);
    if (current && !current->closed && current->label() == label) return current;
    return nullptr;
  }
  Result<login_windows::LoginWindowRef> open(const login_windows::LoginWindowSpec& spec) override {
    std::lock_guard lock(mutex);
    current = std::make_shared<ScriptedWindow>(spec);
    current->answers = next_answers;
    ++created;
    return current;
  }
  std::mutex mutex;
  std::shared_ptr<ScriptedWindow> current;
  std::deque<Result<std::string>> next_answers;
  int created = 0;
};

struct LoginApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return data; }
  std::filesystem::path data;
};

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
    login_windows::set_host(host_);
  }
  void TearDown() override { login_windows::set_host(nullptr); }
  std::optional<std::string> stored_word() {
    auto store = core_->store.lock();
    auto word = store::get_app_state(*store, "douyin_login_status");
    EXPECT_TRUE(word);
    return word ? *word : std::nullopt;
  }
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }

  store_test::TempDir dir_;
  std::filesystem::path db_;
  std::shared_ptr<LoginApp> app_;
  std::shared_ptr<LoginHost> host_;
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(LoginWindowTest, HiddenProbeRetriesAfterAnErrorAndClosesTheWindowItMade) {
  host_->next_answers = {fail("页面脚本执行超时"), std::string(kLoggedInPage)};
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
  EXPECT_EQ(spec.data_dir, app_->data / "douyin-webview-profile");
  EXPECT_TRUE(std::filesystem::is_directory(spec.data_dir));
}

TEST_F(LoginWindowTest, EveryEvaluationFailingStoresNothingAndGivesTheLastError) {
  host_->next_answers = {fail("第一次失败"), fail("页面脚本执行超时")};
  auto status = probe_douyin_login(core_, false);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "页面脚本执行超时");
  EXPECT_EQ(host_->current->evaluations, 8);
  EXPECT_EQ(stored_word(), std::nullopt);
}

TEST_F(LoginWindowTest, EightLoadingAnswersStoreChecking) {
  host_->next_answers = {std::string(kLoadingPage)};
  auto status = probe_douyin_login(core_, false);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->label, "检查中");
  EXPECT_EQ(host_->current->evaluations, 8);
  EXPECT_EQ(stored_word(), "checking");
}

TEST_F(LoginWindowTest, AnOpenWindowOutlivesHiddenProbesAndVisibleProbesBringItUp) {
  host_->next_answers = {std::string(kLoggedInPage)};
  auto shown = show_login_window(core_, false);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->label, "等待登录");
  auto window = host_->current;
  EXPECT_TRUE(window->spec.visible);
  EXPECT_TRUE(window->focused);

  ASSERT_TRUE(probe_douyin_login(core_, false));
  EXPECT_FALSE(window->closed);
  EXPECT_EQ(host_->created, 1);

  window->shown = false;
  window->focused = false;
  ASSERT_TRUE(probe_douyin_login(core_, true));
  EXPECT_TRUE(window->shown);
  EXPECT_TRUE(window->focused);
  EXPECT_FALSE(window->closed);

  ASSERT_TRUE(show_login_window(core_, true));
  EXPECT_EQ(window->navigations, std::vector<std::string>{"https://live.douyin.com/"});
  window->close();  // ends the watchers
}

TEST_F(LoginWindowTest, EveryWatcherLogsTheLoginItSees) {
  host_->next_answers = {std::string(kLoggedInPage)};
  ASSERT_TRUE(show_login_window(core_, false));
  ASSERT_TRUE(show_login_window(core_, false));
  const std::string count = "SELECT count(*) FROM event_logs WHERE event='product_login_ready';";
  for (int i = 0; i < 300 && sql(count) != "2\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sql(count), "2\n");
  EXPECT_EQ(stored_word(), "logged_in");
  EXPECT_FALSE(host_->current->closed);
  host_->current->close();
}

TEST_F(LoginWindowTest, LogoutClearsTheProfileClosesTheWindowAndStoresLoggedOut) {
  {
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
    host_->next_answers = {std::string(kLoggedInPage)};
    ASSERT_TRUE(probe_douyin_login(core_, true));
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
  runtime::FakeClock clock;
  core_->use_clock(clock);
  {
    auto store = core_->store.lock();
    ASSERT_TRUE(store::set_app_state(*store, "douyin_login_status", "logged_in"));
  }
  host_->next_answers = {std::string(kLoggedInPage)};
  ASSERT_TRUE(probe_douyin_login(core_, true));
  host_->current->clear = ScriptedWindow::Clear::held;
  const auto began = clock.now();
  std::atomic<bool> done{false};
  Result<model::DouyinLoginStatus> status = fail(std::string("not run"));
  std::thread t([&] {
    status = logout_douyin(core_);
    done = true;
  });
  runtime::Duration waited{};
  for (int i = 0; i < 100'000 && !done.load(); ++i) {
    if (!clock.wait_for_sleepers(1, 200ms)) continue;
    clock.advance(100ms);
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

TEST_F(LoginWindowTest, WithoutAWindowHostTheCommandsSaySo) {
  login_windows::set_host(nullptr);
  for (auto status :
       {probe_douyin_login(core_, false), show_login_window(core_, false), logout_douyin(core_)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "当前运行环境没有界面窗口。");
  }
}

}  // namespace
}  // namespace plumacast::product
