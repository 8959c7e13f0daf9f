// The BIGO and TikTok log-outs and confirmation passes against windows the
// test controls (a clearing that never answers, a cookie read that waits),
// on the fake clock: the paths a real engine cannot be made to take.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../logins/login_support.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/login_windows/bigo_window.hpp"
#include "plumacast/logins/bigo_login.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/logins/tiktok/login.hpp"
#include "plumacast/logins/tiktok/window.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;

class FakeHost;

// A window that answers what the test set: its cookies (a read can be held
// until released) and whether a clearing ever answers.
class FakeWindow final : public resolve::LoginWindow {
 public:
  FakeWindow(FakeHost& host, resolve::LoginWindowSpec spec)
      : host_(host), spec_(std::move(spec)), uri_(spec_.first_uri) {}
  const std::string& label() const override { return spec_.label; }
  base::Result<std::string> current_uri() override { return uri_; }
  base::Status navigate(const std::string& uri) override;
  base::Status show() override { return {}; }
  base::Status focus() override { return {}; }
  base::Result<bool> visible() override { return !closed_ && spec_.visible; }
  base::Status close() override;
  base::Result<base::json::Value> evaluate_json(std::string_view) override;
  base::Result<std::vector<model::Cookie>> all_cookies(std::size_t limit,
                                                       std::string_view too_many) override;
  base::Status clear_profile_data(std::shared_ptr<resolve::ClearOutcomeSlot> slot) override;
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool) override { return {}; }

  bool closed() const { return closed_; }

 private:
  FakeHost& host_;
  resolve::LoginWindowSpec spec_;
  std::string uri_;
  std::atomic<bool> closed_{false};
};

class FakeHost final : public resolve::LoginWindowHost {
 public:
  base::Result<resolve::LoginWindowRef> open(const resolve::LoginWindowSpec& spec) override {
    auto w = std::make_shared<FakeWindow>(*this, spec);
    std::lock_guard lock(mutex);
    if (refuse_open) return base::fail("无法创建网页视图");
    windows[spec.label] = w;
    opened.push_back(w);
    return w;
  }
  resolve::LoginWindowRef find(std::string_view label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }
  void forget(const std::string& label, const FakeWindow* w) {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it != windows.end() && it->second.get() == w) windows.erase(it);
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::vector<std::shared_ptr<FakeWindow>> opened;
  std::vector<model::Cookie> cookies;
  base::json::Value page;  // every script's answer
  // How the engine answers a clearing: at once with true or false, never
  // (the slot is kept), or by letting go of the slot unanswered.
  enum class Clearing { cleared, failed, held, dropped } clearing = Clearing::cleared;
  std::vector<std::shared_ptr<resolve::ClearOutcomeSlot>> held_slots;
  // The host cannot build windows.
  bool refuse_open = false;
  // Every window's navigations, clearings and closes, as "label step".
  std::vector<std::string> steps;
  // A cookie read or a script waits while `hold_reads` is set;
  // `reads_waiting` counts them.
  bool hold_reads = false;
  int reads_waiting = 0;
};

base::Status FakeWindow::navigate(const std::string& uri) {
  std::lock_guard lock(host_.mutex);
  host_.steps.push_back(spec_.label + " navigate " + uri);
  uri_ = uri;
  return {};
}

base::Status FakeWindow::close() {
  {
    std::lock_guard lock(host_.mutex);
    host_.steps.push_back(spec_.label + " close");
  }
  closed_ = true;
  host_.forget(spec_.label, this);
  return {};
}

base::Result<std::vector<model::Cookie>> FakeWindow::all_cookies(std::size_t limit,
                                                                 std::string_view too_many) {
  std::unique_lock lock(host_.mutex);
  ++host_.reads_waiting;
  host_.cv.notify_all();
  host_.cv.wait_for(lock, 30s, [&] { return !host_.hold_reads; });
  --host_.reads_waiting;
  if (host_.cookies.size() > limit) return base::fail(std::string(too_many));
  return host_.cookies;
}

base::Result<base::json::Value> FakeWindow::evaluate_json(std::string_view) {
  std::unique_lock lock(host_.mutex);
  ++host_.reads_waiting;
  host_.cv.notify_all();
  host_.cv.wait_for(lock, 30s, [&] { return !host_.hold_reads; });
  --host_.reads_waiting;
  return host_.page;
}

base::Status FakeWindow::clear_profile_data(std::shared_ptr<resolve::ClearOutcomeSlot> slot) {
  std::lock_guard lock(host_.mutex);
  host_.steps.push_back(spec_.label + " clear");
  switch (host_.clearing) {
    case FakeHost::Clearing::cleared:
    case FakeHost::Clearing::failed:
      slot->send(host_.clearing == FakeHost::Clearing::cleared);
      break;
    case FakeHost::Clearing::held:
      host_.held_slots.push_back(std::move(slot));
      break;
    case FakeHost::Clearing::dropped:
      break;
  }
  return {};
}

// Bounded: true once `done` holds, false after `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What one login kind gives the tables below.
struct Kind {
  const char* name;
  std::string_view label;
  std::string_view folder;
  const char* record;
  // The log-out's texts for each failing step.
  const char* timed_out_text;
  const char* dropped_text;
  const char* failed_text;
  const char* record_text;
  const char* unready_text;
  // What the status shows after a failed log-out.
  const char* unfinished_status;
  const char* unfinished_text;
  std::function<void(core::CoreState&)> save;
  std::function<base::Result<model::LoginStatus>(core::CoreState&)> logout;
  std::function<base::Result<model::LoginStatus>(const resolve::ResolveHost&)> status;
};

class LoginPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    logins::tiktok::use_clock(clock_);
    logins::use_clock(clock_);
    reset_states();
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<login_test::FolderApp>(dir_.path()),
                                 std::move(*opened));
    core_->use_clock(clock_);
    logins::set_host(host_);
  }
  void TearDown() override {
    // The confirmation tasks of the opens sleep on this test's clock: a new
    // generation and a turn of the clock end them before it goes.
    reset_states();
    for (int i = 0; i < 50 && !core::background_tasks().wait_idle_for(200ms); ++i)
      clock_.advance(3s);
    EXPECT_TRUE(core::background_tasks().wait_idle_for(10s));
    logins::set_host(nullptr);
  }
  static void reset_states() {
    logins::tiktok::shared().state = {};
    logins::shared().state = {};
  }

  model::Cookie session_cookie() const { return {"sid_tt", "s1d", ".tiktok.com", "/", 0.0, true}; }
  void save_tiktok() {
    const model::Payload p{
        1, true, login_test::unix_seconds(clock_), logins::proxy_digest(""), {session_cookie()}};
    ASSERT_TRUE(logins::tiktok::save_cache(*logins::tiktok::cache_path(*core_->app), p));
  }
  void save_bigo() {
    const logins::Approval r{1, true, login_test::unix_seconds(clock_), logins::proxy_digest(""),
                             "acc_1"};
    ASSERT_TRUE(logins::save_cache(*logins::cache_path(*core_->app), r));
  }

  // With a pass held in the window: the log-out waits for the pass and
  // answers once it is let go.
  base::Result<model::LoginStatus> logout_during_held_pass(
      const std::function<base::Result<model::LoginStatus>()>& logout) {
    {
      std::unique_lock lock(host_->mutex);
      if (!host_->cv.wait_for(lock, 10s, [&] { return host_->reads_waiting == 1; }))
        return base::fail("no pass reached the window");
    }
    auto out = std::async(std::launch::async, logout);
    EXPECT_EQ(out.wait_for(300ms), std::future_status::timeout) << "the log-out waits for the pass";
    {
      std::lock_guard lock(host_->mutex);
      host_->hold_reads = false;
    }
    host_->cv.notify_all();
    if (out.wait_for(30s) != std::future_status::ready)
      return base::fail("the log-out never ended");
    return out.get();
  }

  std::vector<Kind> kinds() {
    return {
        {"tiktok", logins::tiktok::kWindowLabel, logins::tiktok::kProfileFolder, "tiktok-login.dat",
         "TK 会话清除超时", "TK 会话清除已取消", "TK 官方窗口会话清除失败",
         "TK 本机缓存清除失败，请重试；旧会话已停用", "TK 本机窗口清理环境未就绪，请重试", "error",
         "旧 TK 授权已停用，但本机窗口或缓存清除未完成，请点击退出重试",
         [this](core::CoreState&) { save_tiktok(); },
         [](core::CoreState& c) { return logins::tiktok::logout(c); },
         [](const resolve::ResolveHost& app) { return logins::tiktok::status(app, ""); }},
        {"bigo", logins::kWindowLabel, logins::kProfileFolder, "bigo-login.dat",
         "BIGO 会话清除超时", "BIGO 会话清除已取消", "BIGO 官方窗口会话清除失败",
         "BIGO本机登录记录清除失败，请重试", "BIGO本机会话清理环境未就绪，请重试", "expired",
         "BIGO旧会话已停用，但本机清除尚未完成，请再次点击退出",
         [this](core::CoreState&) { save_bigo(); },
         [](core::CoreState& c) { return login_windows::logout(c); },
         [](const resolve::ResolveHost& app) { return logins::status(app, ""); }},
    };
  }

  os::FakeClock clock_;
  test_support::TempDir dir_{"plumacast-login-paths"};
  std::shared_ptr<core::CoreState> core_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(LoginPaths, AClearingThatNeverAnswersFailsAfterEightSecondsAndTheWindowGoes) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    reset_states();
    kind.save(*core_);
    std::filesystem::create_directories(dir_.path() / kind.folder);
    {
      std::lock_guard lock(host_->mutex);
      host_->clearing = FakeHost::Clearing::held;
      host_->held_slots.clear();
      host_->opened.clear();
    }
    auto out = std::async(std::launch::async, [&] { return kind.logout(*core_); });
    // The clean-up window holds the clearing; the wait runs on the fake clock.
    // A sleeper alone is not enough: the log-out's lock wait before the
    // clearing registers one for a moment, and time moved on then would
    // pass before the clearing's wait began.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(host_->mutex);
      return host_->held_slots.size() == 1;
    }));
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
    clock_.advance(7900ms);
    EXPECT_EQ(out.wait_for(300ms), std::future_status::timeout);
    clock_.advance(100ms);
    const bool answered = out.wait_for(30s) == std::future_status::ready;
    // A wait that began late would otherwise hold the test's end forever.
    if (!answered) clock_.advance(1h);
    ASSERT_TRUE(answered);
    auto r = out.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kind.timed_out_text);

    std::lock_guard lock(host_->mutex);
    ASSERT_EQ(host_->opened.size(), 1u);
    EXPECT_TRUE(host_->opened[0]->closed());
    EXPECT_FALSE(host_->windows.contains(std::string(kind.label)));
    // The record went before the clearing; a late answer is not taken.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / kind.record));
    ASSERT_EQ(host_->held_slots.size(), 1u);
    EXPECT_FALSE(host_->held_slots[0]->send(true));
  }
}

// Every failing step from the record on: the command answers with that
// step's text, the status with the login's stored one, the session stays
// out of use and any window used is closed.
TEST_F(LoginPaths, AFailingStepAnswersWithItsOwnTextAndTheStatusWithTheStoredOne) {
  enum class Road { record, unready, failed, dropped };
  for (const auto& kind : kinds()) {
    for (Road road : {Road::record, Road::unready, Road::failed, Road::dropped}) {
      SCOPED_TRACE(::testing::Message() << kind.name << " road " << static_cast<int>(road));
      reset_states();
      const auto record = dir_.path() / kind.record;
      std::filesystem::remove_all(record);
      kind.save(*core_);
      if (road == Road::record) {
        // A folder with content where the record is cannot be deleted.
        std::filesystem::remove(record);
        std::filesystem::create_directories(record / "inside");
      }
      std::filesystem::create_directories(dir_.path() / kind.folder);
      {
        std::lock_guard lock(host_->mutex);
        host_->refuse_open = road == Road::unready;
        host_->clearing = road == Road::failed    ? FakeHost::Clearing::failed
                          : road == Road::dropped ? FakeHost::Clearing::dropped
                                                  : FakeHost::Clearing::cleared;
        host_->opened.clear();
        host_->steps.clear();
      }
      auto out = kind.logout(*core_);
      ASSERT_FALSE(out);
      const char* text = road == Road::record    ? kind.record_text
                         : road == Road::unready ? kind.unready_text
                         : road == Road::failed  ? kind.failed_text
                                                 : kind.dropped_text;
      EXPECT_EQ(out.error().message, text);
      auto s = kind.status(*core_->app);
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(s->status, kind.unfinished_status);
      EXPECT_EQ(s->message, kind.unfinished_text);
      EXPECT_EQ(s->saved_at, "") << "the record stays dropped";

      std::lock_guard lock(host_->mutex);
      const std::string label(kind.label);
      const std::vector<std::string> steps =
          road == Road::record || road == Road::unready
              ? std::vector<std::string>{}
              : std::vector<std::string>{label + " clear", label + " close"};
      EXPECT_EQ(host_->steps, steps);
      EXPECT_FALSE(host_->windows.contains(label));
    }
    std::filesystem::remove_all(dir_.path() / kind.record);
  }
  std::lock_guard lock(host_->mutex);
  host_->refuse_open = false;
  host_->clearing = FakeHost::Clearing::cleared;
}

// An open login window leaves its page for about:blank before its folder
// is cleared through it, and is closed afterwards; the log-out succeeds.
TEST_F(LoginPaths, AnOpenLoginWindowGoesToABlankPageBeforeTheClearing) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    reset_states();
    kind.save(*core_);
    resolve::LoginWindowSpec spec;
    spec.label = std::string(kind.label);
    spec.first_uri = "https://www.example.com/live";
    ASSERT_TRUE(host_->open(spec));
    {
      std::lock_guard lock(host_->mutex);
      host_->steps.clear();
    }
    auto out = kind.logout(*core_);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status, "logged_out");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / kind.record));
    std::lock_guard lock(host_->mutex);
    const std::string label(kind.label);
    EXPECT_EQ(host_->steps, (std::vector<std::string>{label + " navigate about:blank",
                                                      label + " clear", label + " close"}));
    EXPECT_FALSE(host_->windows.contains(label));
  }
}

// The TikTok log-out takes the session out of use before it waits for the
// operation lock, so whoever holds the lock already sees the new
// generation. A second log-out raises it again at once; the one that
// finishes last resets the flags.
TEST_F(LoginPaths, TikTokLogoutRaisesTheGenerationBeforeItWaitsForTheLock) {
  save_tiktok();
  ASSERT_TRUE(logins::tiktok::load_cache(*core_->app));
  std::uint64_t before = 0;
  {
    std::lock_guard lock(logins::tiktok::shared().mutex);
    before = logins::tiktok::shared().state.generation;
  }
  auto held = logins::tiktok::operation_lock().try_acquire();
  ASSERT_TRUE(held);
  auto generation = [] {
    std::lock_guard lock(logins::tiktok::shared().mutex);
    return logins::tiktok::shared().state.generation;
  };
  auto first = std::async(std::launch::async, [&] { return logins::tiktok::logout(*core_); });
  ASSERT_TRUE(wait_until([&] { return generation() == before + 1; }));
  auto during = logins::tiktok::status(*core_->app, "");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, "clearing");
  EXPECT_EQ(during->saved_at, "");
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "it waits for the lock";

  auto second = std::async(std::launch::async, [&] { return logins::tiktok::logout(*core_); });
  ASSERT_TRUE(wait_until([&] { return generation() == before + 2; }));
  held->release();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  auto last = second.get();
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->status, "logged_out");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tiktok-login.dat"));
}

TEST_F(LoginPaths, TikTokOlderConfirmationTaskEndsWithoutWritingAfterASecondOpen) {
  ASSERT_TRUE(logins::tiktok::open_login(core_, true, std::nullopt));
  std::uint64_t first = 0;
  {
    std::lock_guard lock(logins::tiktok::shared().mutex);
    first = logins::tiktok::shared().state.generation;
  }
  ASSERT_TRUE(logins::tiktok::open_login(core_, true, std::nullopt));
  {
    std::lock_guard lock(host_->mutex);
    host_->cookies = {session_cookie()};
  }
  // A pass of the older generation is refused before it reads or saves.
  auto stale = logins::tiktok::confirm_login(*core_, first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "旧 TK 登录检查已取消");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tiktok-login.dat"));

  // The older task ends at its first turn and leaves the newer login's
  // state alone (still logging in, no error).
  std::stop_source stop;
  auto task = std::async(std::launch::async, [&] {
    logins::tiktok::confirmation_task(core_, first, stop.get_token());
  });
  // Two background tasks of the opens and this one sleep on the clock.
  ASSERT_TRUE(clock_.wait_for_sleepers(3, 10s));
  {
    std::lock_guard lock(host_->mutex);
    host_->cookies.clear();  // the newer task's pass finds no login yet
  }
  clock_.advance(3s);
  ASSERT_EQ(task.wait_for(30s), std::future_status::ready);
  std::lock_guard lock(logins::tiktok::shared().mutex);
  const auto& st = logins::tiktok::shared().state;
  EXPECT_EQ(st.generation, first + 1);
  EXPECT_TRUE(st.logging_in);
  EXPECT_EQ(st.last_error, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tiktok-login.dat"));
}

TEST_F(LoginPaths, TikTokLogoutDuringAPassLeavesNoRecord) {
  ASSERT_TRUE(logins::tiktok::open_login(core_, true, std::nullopt));
  {
    std::lock_guard lock(host_->mutex);
    host_->cookies = {session_cookie()};
    host_->hold_reads = true;
  }
  // A manual check is inside its pass, reading the window's cookies.
  auto check = std::async(std::launch::async, [&] { return logins::tiktok::check_login(*core_); });
  auto r = logout_during_held_pass([&] { return logins::tiktok::logout(*core_); });
  ASSERT_EQ(check.wait_for(30s), std::future_status::ready);
  (void)check.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "logged_out");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tiktok-login.dat"));
  auto s = logins::tiktok::status(*core_->app, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "logged_out");
}

TEST_F(LoginPaths, BigoLogoutDuringAPassLeavesNoRecord) {
  ASSERT_TRUE(login_windows::open_login(core_, true, ""));
  {
    std::lock_guard lock(host_->mutex);
    host_->page = base::json::Value{
        {"ready", true}, {"logged_in", true}, {"account_id", "acc_1"}, {"login_required", false}};
    host_->hold_reads = true;
  }
  // The confirmation task's pass reads the logged-in page and is held there.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
  clock_.advance(3s);
  auto r = logout_during_held_pass([&] { return login_windows::logout(*core_); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "logged_out");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "bigo-login.dat"));
  auto s = logins::status(*core_->app, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "logged_out");
}

}  // namespace
}  // namespace plumacast
