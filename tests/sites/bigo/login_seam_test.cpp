// The BIGO check reads the saved login installed at start-up: a sealed
// record on disk decides the account and the generation the check runs at.

#include <gtest/gtest.h>

#include "../../logins/login_support.hpp"
#include "../../support/folder_app.hpp"
#include "../../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/bigo_login.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/sites/bigo/check.hpp"
#include "plumacast/sites/bigo/fetch.hpp"
#include "plumacast/sites/site_checks.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;

// No display: the probe window cannot be built, so the check ends right
// after it took its fetch mode, without any page.
using WindowlessApp = test_support::FolderApp;

class BigoLoginSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    logins::use_clock(clock_);
    logins::shared().state = {};
    sites::bigo::reset_fetch_statuses();
    sites::bigo::reset_holds();
    auto opened =
        store::migrate_database(dir_.path() / "plumacast.db", (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = core::new_core_state(std::make_shared<WindowlessApp>(dir_.path()), std::move(*opened));
    core_->use_clock(clock_);
    room_.id = "b1";
    room_.name = "room";
    room_.platform = "bigo";
    room_.source = "https://www.bigo.tv/123456";
  }
  void TearDown() override {
    sites::install_site_checks();
    logins::shared().state = {};
    sites::bigo::reset_fetch_statuses();
  }
  void save_record(std::string account) {
    const logins::Approval r{1, true, login_test::unix_seconds(clock_), logins::proxy_digest(""),
                             std::move(account)};
    ASSERT_TRUE(logins::save_cache(*logins::cache_path(*core_->app), r));
  }
  base::Result<model::ResolveResult> check() {
    return sites::bigo::check_room(*core_->app, core_.get(), room_, model::Settings{});
  }
  std::string last_method() {
    auto rows = sites::bigo::fetch_statuses();
    return rows.empty() ? std::string() : rows.front().method;
  }

  os::FakeClock clock_;
  test_support::TempDir dir_{"plumacast-bigo-seam"};
  std::shared_ptr<core::CoreState> core_;
  model::Room room_;
};

TEST_F(BigoLoginSeam, SealedRecordGivesTheSessionAndItsGeneration) {
  save_record("acc_7");
  sites::install_site_checks(core_);
  // A generation other than 0 is what the stand-in never calls current:
  // only the real login state lets the check keep its result.
  ASSERT_TRUE(logins::load_cache(*core_->app));
  logins::shared().state.generation = 5;
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message, sites::bigo::kLoginChangedText);
  EXPECT_EQ(last_method(), "session");
  auto mode = logins::fetch_session(*core_->app, "");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (logins::BigoFetchMode{"acc_7", 5}));
}

TEST_F(BigoLoginSeam, WithoutRecordTheCheckIsAnonymous) {
  sites::install_site_checks(core_);
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(last_method(), "anonymous");
}

TEST_F(BigoLoginSeam, ClearingPausesTheCheckBeforeAnyWindow) {
  save_record("acc_7");
  sites::install_site_checks(core_);
  ASSERT_TRUE(logins::load_cache(*core_->app));
  logins::shared().state.clearing = true;
  auto r = check();
  ASSERT_FALSE(r);
  EXPECT_EQ(last_method(), "paused");
}

// A held room is answered from the hold without a window, on the core's
// clock: 30 minutes later, or under a new login generation, it is probed
// again (here: the window that cannot be built).
TEST_F(BigoLoginSeam, AHeldRoomIsPausedUntilThirtyMinutesOrANewGeneration) {
  sites::install_site_checks(core_);
  const std::string restricted(
      sites::bigo::outcome_message(sites::bigo::BigoProbeOutcome::restricted));
  const auto last = [&] {
    auto rows = sites::bigo::fetch_statuses();
    return rows.empty() ? model::FetchStatus{} : rows.front();
  };
  sites::bigo::holds().hold("123456", sites::bigo::BigoProbeOutcome::restricted, 0, clock_.now());
  clock_.advance(29min);
  auto paused = check();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, restricted);
  EXPECT_EQ(last().outcome, "paused");

  clock_.advance(1min);
  auto probed = check();
  ASSERT_FALSE(probed);
  EXPECT_NE(probed.error().message, restricted);
  EXPECT_EQ(last().outcome, "error");

  // A log-in or log-out moves the login generation on: the hold of the
  // old one no longer answers.
  sites::bigo::holds().hold("123456", sites::bigo::BigoProbeOutcome::restricted, 0, clock_.now());
  ASSERT_FALSE(check());
  EXPECT_EQ(last().outcome, "paused");
  {
    std::lock_guard lock(logins::shared().mutex);
    logins::shared().state.generation += 1;
  }
  auto relogged = check();
  ASSERT_FALSE(relogged);
  EXPECT_NE(relogged.error().message, restricted);
  EXPECT_NE(last().outcome, "paused");
}

}  // namespace
}  // namespace plumacast
