// The BIGO log-out and a page check that keeps the probe lock: after 40 s
// the log-out gives up, the record stays on disk and the session stays out
// of use. Nothing is left to clear in a window, so no display is needed.

#include <gtest/gtest.h>

#include <future>

#include "../logins/login_support.hpp"
#include "../support/folder_app.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/login_windows/bigo_window.hpp"
#include "plumacast/logins/bigo_login.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/sites/bigo/check.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::login_windows {
namespace {

using namespace std::chrono_literals;

using AppIn = test_support::FolderApp;

class BigoLogoutLock : public ::testing::Test {
 protected:
  void SetUp() override {
    logins::use_clock(clock_);
    logins::shared().state = {};
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<login_test::FolderApp>(dir_.path()),
                                 std::move(*opened));
    core_->use_clock(clock_);
    const logins::Approval r{1, true, login_test::unix_seconds(clock_), logins::proxy_digest(""),
                             "acc_1"};
    ASSERT_TRUE(logins::save_cache(*logins::cache_path(*core_->app), r));
  }
  void TearDown() override { logins::shared().state = {}; }

  os::FakeClock clock_;
  test_support::TempDir dir_{"plumacast-bigo-logout"};
  std::shared_ptr<core::CoreState> core_;
};

TEST_F(BigoLogoutLock, PageCheckHeldPast40SecondsKeepsTheRecord) {
  const auto file = dir_.path() / "bigo-login.dat";
  auto mode = logins::fetch_session(*core_->app, "");
  ASSERT_TRUE(mode);
  {
    auto held = sites::bigo::page_check_lock().acquire(clock_, 1s, {});
    ASSERT_TRUE(held);
    auto out = std::async(std::launch::async, [this] { return logout(*core_); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 10s));
    clock_.advance(39s);
    EXPECT_EQ(out.wait_for(200ms), std::future_status::timeout);
    clock_.advance(1s);
    ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
    auto r = out.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "BIGO网页检查尚未退出，请稍后再清除");
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(session_is_current(*mode));
  auto s = logins::status(*core_->app, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "expired");
  EXPECT_EQ(s->message, "BIGO旧会话已停用，但本机清除尚未完成，请再次点击退出");

  // With the lock free the next log-out completes.
  auto again = logout(*core_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, "logged_out");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace plumacast::login_windows
