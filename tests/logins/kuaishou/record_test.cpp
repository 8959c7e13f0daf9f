// Saving and clearing the Kuaishou verification record on a core with a
// real database and real sealed files: what a save refuses, what it writes
// and enables, that a failed write keeps the old record, and what a clear
// removes and keeps.

#include "plumacast/logins/kuaishou/record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "plumacast/logins/kuaishou/clear.hpp"

#include "../listener_fixture.hpp"
#include "../login_support.hpp"
#include "plumacast/logins/kuaishou/session.hpp"
#include "plumacast/logins/sealed_records.hpp"

namespace plumacast::logins::kuaishou {
namespace {

// Gives the core a data folder of the test's choosing and turns exit into a no-op, so that nothing
// under test can end the test process.
struct App : core::AppHandle {
  explicit App(std::filesystem::path d) : dir(std::move(d)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir; }
  std::filesystem::path dir;
};

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kProxy = "http://127.0.0.1:3128";
const std::string kSource = "https://live.kuaishou.com/u/abc";

// Runs saves and clears on a core whose proxy setting, clock and data folder belong to the test.
// Shared state outlives a single test, so it is reset before and after each one. dir_ is declared
// ahead of fx_ because the path it holds is needed to build the core.
class KuaishouSave : public ::testing::Test {
 protected:
  void SetUp() override {
    use_clock(clock_);
    fx_.core().use_clock(clock_);
    clock_.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    shared().state = {};
    // Marks the state as already loaded, so a test starts from what it puts into the state itself
    // and not from a read of the file.
    shared().state.loaded = true;
    // The setting carries white space on purpose: saves below pass the trimmed address and must
    // still match it.
    fx_.set_proxy("  " + kProxy + "\n");
    file_ = dir_.path() / "kuaishou-verification.dat";
  }
  void TearDown() override {
    shared().state = {};
    // clock_ ends with the fixture, so the session code must be given a clock that outlives it.
    use_clock(os::real_clock());
  }
  // A confirmation under way, as opening the window leaves it.
  std::uint64_t open_window() {
    // Opening raises the generation and sets verifying. The number returned is the ticket that
    // save_record later checks.
    window_opened(shared().state, kSource);
    return shared().state.generation;
  }
  // Looks the room up by id in the list of fetch statuses. The tests use different room ids, so an
  // entry left by one cannot satisfy another.
  bool listed(const std::string& id) {
    for (const auto& s : fetch_statuses())
      if (s.room_id == id) return true;
    return false;
  }

  test_support::TempDir dir_{"plumacast-ks-save"};
  test_support::ListenerCore fx_{std::make_shared<App>(dir_.path())};
  os::FakeClock clock_;
  std::filesystem::path file_;
};

TEST_F(KuaishouSave, ASaveWritesTheRecordAndEnablesTheSession) {
  model::Room held;
  held.id = "save-held";
  model::Room walled;
  walled.id = "save-walled";
  model::Room offline;
  offline.id = "save-offline";
  // The three rooms stand for the two outcomes a new session may change, paused and verification,
  // and for one it does not, offline.
  log_fetch_mode(held, "", "paused", std::string(kExpiredPausedText));
  log_fetch_mode(walled, "session", "verification", "快手要求验证");
  log_fetch_mode(offline, "anonymous", "offline", "已确认未开播");

  const auto g = open_window();
  auto st = save_record(fx_.core(), nullptr, g, kProxy, kSource);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->status, "ready");
  EXPECT_EQ(st->saved_at, logins::saved_at_text(kNow));
  EXPECT_EQ(st->source, kSource);

  // Reads the sealed file back from disk, so the fields are proved written and not just held in
  // memory.
  auto back = logins::load_kuaishou(file_);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->version, 1);
  EXPECT_TRUE((*back)->consent);
  EXPECT_EQ((*back)->saved_at, kNow);
  EXPECT_EQ((*back)->proxy_digest, logins::proxy_digest(kProxy));
  EXPECT_EQ((*back)->source, kSource);

  const auto& s = shared().state;
  // A save raises the generation by one, which makes older tickets stale, and takes the session
  // generation from 0 to 1.
  EXPECT_EQ(s.generation, g + 1);
  EXPECT_EQ(s.session_generation, 1u);
  EXPECT_FALSE(s.verifying);
  EXPECT_EQ(session_generation(kProxy), 1u);
  EXPECT_EQ(fetch_mode(*fx_.core().app, kProxy)->kind, FetchMode::Kind::session);

  // Held and walled rooms may try the new session; the rest stay listed.
  EXPECT_FALSE(listed("save-held"));
  EXPECT_FALSE(listed("save-walled"));
  EXPECT_TRUE(listed("save-offline"));

  // The confirmation that saved is spent: the same generation cannot save again.
  auto again = save_record(fx_.core(), nullptr, g, kProxy, kSource);
  // The state now stands at g + 1, so the ticket g no longer matches.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kStaleSaveText);
}

TEST_F(KuaishouSave, RefusalsWriteNothingAndChangeNothing) {
  struct Case {
    const char* what;
    std::string proxy;
    bool stale;
    bool clearing;
    std::string_view expected;
  };
  // The setting is trimmed before the comparison but the caller's address is not, so even the raw
  // text of the setting is refused in the second row. The last two rows pass the right address and
  // fail on the state: a generation one ahead of the ticket, or a clear in progress.
  const std::vector<Case> cases = {
      {"another proxy", "http://127.0.0.1:3129", false, false, kProxyChangedText},
      {"the untrimmed setting", "  " + kProxy + "\n", false, false, kProxyChangedText},
      {"a newer generation", kProxy, true, false, kStaleSaveText},
      {"a clear under way", kProxy, false, true, kStaleSaveText},
  };
  for (const auto& c : cases) {
    shared().state = {};
    shared().state.loaded = true;
    auto g = open_window();
    if (c.stale) ++shared().state.generation;
    shared().state.clearing = c.clearing;
    // Taken after the row's own changes, so the comparison below shows just what save_record did.
    const auto before = shared().state.generation;
    auto st = save_record(fx_.core(), nullptr, g, c.proxy, kSource);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message, c.expected) << c.what;
    EXPECT_FALSE(std::filesystem::exists(file_)) << c.what;
    EXPECT_EQ(shared().state.generation, before) << c.what;
    // A refused save does not end the confirmation; the window's flag stays as it was and no error
    // text is stored.
    EXPECT_TRUE(shared().state.verifying) << c.what;
    EXPECT_TRUE(shared().state.last_error.empty()) << c.what;
    EXPECT_FALSE(shared().state.record) << c.what;
  }
}

TEST_F(KuaishouSave, AFailedWriteKeepsTheOldRecordAndShowsTheSaveText) {
  // The old record, and a folder in the file's place that no rename replaces.
  model::KuaishouApproval old{1, true, kNow - 60, logins::proxy_digest(kProxy), kSource};
  shared().state.record = old;
  // The inner folder matters: the target is then a folder with content, which a rename of a file
  // cannot replace.
  std::filesystem::create_directories(file_ / "keep");
  model::Room held;
  held.id = "save-fail-held";
  log_fetch_mode(held, "", "paused", std::string(kExpiredPausedText));

  const auto g = open_window();
  // A source that differs from the old record's makes this a real replacement attempt.
  auto st = save_record(fx_.core(), nullptr, g, kProxy, "https://live.kuaishou.com/u/other");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "快手授权保存失败，旧记录已保留");
  const auto& s = shared().state;
  // Unlike a refusal, a failed write ends the confirmation and stores an error text, yet the
  // generation stays at g because no new session came into being.
  EXPECT_FALSE(s.verifying);
  EXPECT_EQ(s.last_error, kSaveFailedText);
  ASSERT_TRUE(s.record);
  EXPECT_EQ(s.record->saved_at, old.saved_at);
  EXPECT_EQ(s.generation, g);
  EXPECT_TRUE(std::filesystem::is_directory(file_ / "keep"));
  // The room stays held, since there is no new session for it to try.
  EXPECT_TRUE(listed("save-fail-held"));
  // No temporary file stays behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(status(*fx_.core().app, kProxy)->status, "error");
}

TEST_F(KuaishouSave, AClearDeletesTheRecordAndKeepsUnpausedStatuses) {
  const auto g = open_window();
  ASSERT_TRUE(save_record(fx_.core(), nullptr, g, kProxy, kSource));
  ASSERT_TRUE(std::filesystem::exists(file_));
  model::Room held;
  held.id = "clear-held";
  model::Room live;
  live.id = "clear-live";
  // Logged after the save, because a successful save itself takes verification entries off the
  // list.
  log_fetch_mode(held, "session", "verification", "快手要求验证");
  log_fetch_mode(live, "session", "live", "已取得直播源");

  auto st = clear_kuaishou_verification(fx_.core());
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->status, "idle");
  EXPECT_EQ(st->label, "未启用（可选）");
  EXPECT_EQ(st->source, "");
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(shared().state.record);
  EXPECT_FALSE(shared().state.clearing);
  EXPECT_EQ(fetch_mode(*fx_.core().app, kProxy)->kind, FetchMode::Kind::anonymous);
  EXPECT_FALSE(listed("clear-held"));
  EXPECT_TRUE(listed("clear-live"));
  // The clear takes the single probe permit while it works and must give it back, or later probes
  // and clears would find none.
  EXPECT_EQ(probe_permit().available(), 1u);

  // With nothing left, a second clear succeeds too and builds nothing.
  auto again = clear_kuaishou_verification(fx_.core());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->status, "idle");
  // The profile folder was absent before, and a clear with nothing to do must not create it.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "kuaishou-verification-profile"));
}

TEST_F(KuaishouSave, AClearThatCannotFinishStaysVisible) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      // A folder with content where the record should be cannot be removed.
      {"record path is a full folder", [&] { std::filesystem::create_directories(file_ / "keep"); },
       kClearRecordText},
      // A verified folder with no window toolkit to clear it must not pass
      // for cleared.
      {"profile without windows",
       [&] { std::filesystem::create_directories(dir_.path() / "kuaishou-verification-profile"); },
       kNoWindowsText},
  };
  for (const auto& c : cases) {
    shared().state = {};
    shared().state.loaded = true;
    // Removes what the previous row left. The full folder of the first row would otherwise make
    // the second fail with the record text too.
    std::filesystem::remove_all(file_);
    std::filesystem::remove_all(dir_.path() / "kuaishou-verification-profile");
    c.make();
    auto st = clear_kuaishou_verification(fx_.core());
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message, c.expected) << c.what;
    // Clearing outranks the other status rows, so a flag left set here would hide the error and
    // keep fetches paused.
    EXPECT_FALSE(shared().state.clearing) << c.what;
    // The caller gets the exact reason, while the state keeps one general text for the status row.
    EXPECT_EQ(shared().state.last_error, kClearUnfinishedText) << c.what;
    EXPECT_EQ(status(*fx_.core().app, kProxy)->status, "error") << c.what;
    EXPECT_EQ(probe_permit().available(), 1u) << c.what;
  }
}

TEST_F(KuaishouSave, AClearWaitsEightSecondsForTheProbePermit) {
  const auto g = open_window();
  ASSERT_TRUE(save_record(fx_.core(), nullptr, g, kProxy, kSource));
  // Held until the test ends, so both clears below have to wait for it.
  auto permit = probe_permit().try_acquire();
  ASSERT_TRUE(permit);
  auto first =
      std::async(std::launch::async, [&] { return clear_kuaishou_verification(fx_.core()); });
  // The clear must be asleep on the fake clock before the time is moved; an earlier advance would
  // not count towards its wait.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, std::chrono::milliseconds(20000)));
  {
    // The clear is running on another thread, so the state is read under its mutex.
    std::lock_guard lock(shared().mutex);
    // The session is out of use while the clear still waits.
    EXPECT_TRUE(shared().state.clearing);
    EXPECT_FALSE(shared().state.record);
  }
  EXPECT_EQ(fetch_mode(*fx_.core().app, kProxy)->paused_text, kClearingPausedText);
  clock_.advance(std::chrono::seconds(7));
  // This wait is in real time and gives the clear a chance to end too early. After 7 fake seconds
  // it must still be waiting; the next one makes 8 and ends it.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto st = first.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kClearBusyText);
  // The record was not touched, but the session stays dropped.
  EXPECT_TRUE(std::filesystem::exists(file_));
  // The record leaves the state when the clear starts and is not put back on failure, although its
  // file is still there.
  EXPECT_FALSE(shared().state.record);
  EXPECT_EQ(shared().state.last_error, kClearUnfinishedText);

  // A clear overtaken by a newer one leaves the flags to the newer one.
  auto second =
      std::async(std::launch::async, [&] { return clear_kuaishou_verification(fx_.core()); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1, std::chrono::milliseconds(20000)));
  {
    std::lock_guard lock(shared().mutex);
    // Acts as a newer clear that starts while the second one sleeps.
    clear_started(shared().state);
  }
  clock_.advance(std::chrono::seconds(8));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(shared().state.clearing);
  // The first clear had left its error text in the state. An empty text now shows that a starting
  // clear wipes it and that the overtaken one wrote none of its own.
  EXPECT_TRUE(shared().state.last_error.empty());
}

}  // namespace
}  // namespace plumacast::logins::kuaishou
