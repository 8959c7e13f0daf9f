/*
 * Builds the state a product-tracking start reads, and lets a test hold, count and end what that
 * start launches. SetUp migrates a fresh database, hands it to a core whose application handle
 * makes the fake windows, and registers the login host; `record` then adds a room, its recording
 * and the matching in-memory task. Starts and loops run on background tasks, so the helpers copy
 * shared state out under its mutex. TearDown has to release, cancel and wait out that work before
 * the login host is withdrawn.
 */
#pragma once
// A real core over a database file for the product-tracking starts: Douyin
// rooms and their running recordings, a login window with scripted answers,
// and an application handle whose hidden observer windows are fakes that
// remember what they were built with and whether they are still open.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "login_fixture.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/rooms.hpp"

namespace plumacast::product_test {

using namespace std::chrono_literals;

// An observer window whose page never has the observer ready (every cycle
// answers null), so a loop on it idles until it is stopped.
struct FakeObserverWindow : resolve::HiddenWindow {
  explicit FakeObserverWindow(resolve::HiddenWindowSpec s) : spec(std::move(s)) {}
  const std::string& label() const override { return spec.label; }
  base::Status navigate(const std::string&, std::chrono::milliseconds) override { return {}; }
  base::Result<base::json::Value> evaluate_json(std::string_view) override {
    return base::json::Value();
  }
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool m) override {
    muted = m;
    return {};
  }
  base::Status keep_running() override { return {}; }
  // Stays at the first address whatever was navigated to, since `navigate` records nothing.
  std::string current_uri() override { return spec.first_uri; }
  void close() override { closed = true; }

  // Held by value because `label` returns a reference into it.
  resolve::HiddenWindowSpec spec;
  std::atomic<bool> muted{false};
  std::atomic<bool> closed{false};
};

// The desktop's side of the windows. `hold_creation` keeps every creation
// waiting until `release_creation` (the window toolkit being slow).
struct ObserverApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return data; }
  // The attempt is counted before the hold and the error are looked at, so a held or failing
  // creation shows in `creations_begun` while `windows` stays unchanged.
  base::Result<resolve::HiddenWindowRef> open_hidden_window(
      const resolve::HiddenWindowSpec& spec) const override {
    std::unique_lock lock(mutex);
    ++creations_begun;
    cv.notify_all();
    // The wait gives up the mutex, so the test can still call the other helpers. Its result is
    // ignored: after 60 s the creation goes on even if still held.
    cv.wait_for(lock, 60s, [&] { return !held; });
    if (!creation_error.empty()) return base::fail(creation_error);
    auto w = std::make_shared<FakeObserverWindow>(spec);
    windows.push_back(w);
    cv.notify_all();
    return w;
  }
  void hold_creation() {
    std::lock_guard lock(mutex);
    held = true;
  }
  // The inner scope drops the mutex before the notify, so a woken creation can take it at once.
  void release_creation() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    cv.notify_all();
  }
  // The count runs from the start of the test and is never reset, so waiting for a second creation
  // means passing 2.
  bool wait_creation_begun(int n) const {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return creations_begun >= n; });
  }
  std::vector<std::shared_ptr<FakeObserverWindow>> made() const {
    std::lock_guard lock(mutex);
    return windows;
  }
  // Closed windows stay in the list: three made and one closed gives 2. It locks through `made`,
  // so it must not be called with the mutex held.
  int open_windows() const {
    int n = 0;
    for (const auto& w : made()) n += w->closed ? 0 : 1;
    return n;
  }

  std::filesystem::path data;
  std::string creation_error;
  // These are mutable because `open_hidden_window` is const in the interface yet has to record
  // what it did.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  mutable bool held = false;
  mutable int creations_begun = 0;
  mutable std::vector<std::shared_ptr<FakeObserverWindow>> windows;
};

class ProductStartFixture : public ::testing::Test {
 public:
  void SetUp() override {
    db_ = dir_.path() / "plumacast.db";
    std::filesystem::create_directories(dir_.path() / "videos");
    auto opened = store::migrate_database(db_, (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<ObserverApp>();
    app_->data = dir_.path() / "app";
    core_ = core::new_core_state(app_, std::move(*opened));
    login_ = std::make_shared<LoginHost>();
    login_->next_answers = {std::string(kLoggedInPage)};
    logins::set_host(login_);
    set_settings(true, 2);
  }

  // Ends every loop and attempt the test left, before the fixture goes.
  void TearDown() override {
    // Comes first because a creation still held could wait up to 60 s, longer than the 30 s
    // allowed for the tasks below.
    app_->release_creation();
    core_->exiting = true;
    {
      // All three mutexes are taken together, so an entry cannot move from the queue to starting
      // or running between the loops and miss its cancel.
      std::scoped_lock lock(core_->product_running.mutex, core_->product_starting.mutex,
                            core_->product_queue.mutex);
      for (auto& [id, r] : core_->product_running.value) r.cancel->store(true);
      for (auto& [id, c] : core_->product_starting.value) c->store(true);
      for (auto& q : core_->product_queue.value) q.cancel->store(true);
    }
    // Sleepers on a fake clock wake only when it is advanced. Up to 400 rounds of 10 s give them
    // 4000 s of fake time in about 20 s of real waiting.
    if (fake_clock_) {
      for (int i = 0; i < 400 && !core::background_tasks().wait_idle_for(50ms); ++i)
        fake_clock_->advance(10s);
    }
    EXPECT_TRUE(core::background_tasks().wait_idle_for(30s));
    logins::set_host(nullptr);
  }

  void use_fake_clock() {
    fake_clock_ = std::make_unique<os::FakeClock>();
    core_->use_clock(*fake_clock_);
  }

  // Loads the stored settings and changes two fields, so the others keep their values.
  void set_settings(bool enabled, std::uint32_t limit) {
    auto store = core_->store.lock();
    auto s = store::load_settings(*store);
    ASSERT_TRUE(s);
    s->douyin_product_enabled = enabled;
    s->product_max_observers = limit;
    ASSERT_TRUE(store::write_settings(*store, *s));
  }

  // A room and its running recording with the live page `live/{digits}`.
  std::shared_ptr<core::ActiveTask> record(const std::string& room, const std::string& recording,
                                           std::string_view platform = "douyin",
                                           std::string_view mode = "on",
                                           std::string_view started_at = "") {
    const std::string source = platform == "douyin" ? "https://live.douyin.com/" + room_digits(room)
                                                    : "https://live.kuaishou.com/u/" + room;
    sql("INSERT INTO rooms(id,name,source,platform,status,auto_record,quality,created_at,"
        "product_tracking_mode) VALUES('" +
        room + "','主播 " + room + "','" + source + "','" + std::string(platform) +
        "','录制中',0,'OD','2026-01-01T00:00:00Z','" + std::string(mode) + "');");
    // The query's output ends in a newline, so a given time gets one too; the insert below then
    // cuts one character off either.
    const std::string began = started_at.empty()
                                  ? sql("SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now');")
                                  : std::string(started_at) + "\n";
    sql("INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,status,parts) "
        "VALUES('" +
        recording + "','" + room + "','主播 " + room + "','" + std::string(platform) +
        "','/videos/" + recording + ".ts','" + began.substr(0, began.size() - 1) +
        "','录制中','[]');");
    return activate(room, recording, source);
  }

  // Adds only the in-memory entry, with no database rows. The map is keyed by room, so a second
  // call for the same room replaces the earlier task.
  std::shared_ptr<core::ActiveTask> activate(const std::string& room, const std::string& recording,
                                             const std::string& page) {
    auto task = std::make_shared<core::ActiveTask>();
    task->recording.room_id = room;
    task->recording.recording_id = recording;
    task->page_url = page;
    std::lock_guard lock(core_->active_recordings.mutex);
    core_->active_recordings.value[room] = task;
    return task;
  }

  // Takes the last decimal digit of each character code: "r1" has codes 114 and 49 and gives
  // 700049. Ids can collide, as "a" (97) and "k" (107) both give 7.
  static std::string room_digits(const std::string& room) {
    std::string digits = "7000";
    for (char c : room) digits += std::to_string(static_cast<unsigned char>(c) % 10);
    return digits;
  }

  // The result can fail, or succeed with no room in it. Either one fails the test, and an empty
  // room is returned so the caller does not dereference nothing.
  model::Room room(const std::string& id) {
    auto store = core_->store.lock();
    auto r = store::get_room(*store, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : model::Room{};
  }

  bool running(const std::string& recording) {
    std::lock_guard lock(core_->product_running.mutex);
    return core_->product_running.value.contains(recording);
  }
  std::size_t running_count() {
    std::lock_guard lock(core_->product_running.mutex);
    return core_->product_running.value.size();
  }
  std::size_t starting_count() {
    std::lock_guard lock(core_->product_starting.mutex);
    return core_->product_starting.value.size();
  }
  // A copy taken under the mutex, so a test can walk it while starts go on changing the real
  // queue.
  std::deque<core::QueuedProductStart> queue() {
    std::lock_guard lock(core_->product_queue.mutex);
    return core_->product_queue.value;
  }

  // Waits (real time, generous) for `done`.
  template <class F>
  bool eventually(F done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last check catches a condition that came true during the final sleep.
    return done();
  }

  // count(*) yields a row even when nothing matches, so stoi has a number to read.
  int events(std::string_view code) {
    return std::stoi(
        sql("SELECT count(*) FROM event_logs WHERE event='" + std::string(code) + "';"));
  }
  std::string sql(std::string_view q) { return store_test::sqlite3_output(db_, q); }

  store_test::TempDir dir_;
  std::filesystem::path db_;
  std::shared_ptr<ObserverApp> app_;
  std::shared_ptr<LoginHost> login_;
  // Members are destroyed in reverse order, so the clock declared here outlives the core that was
  // handed a reference to it.
  std::unique_ptr<os::FakeClock> fake_clock_;
  std::shared_ptr<core::CoreState> core_;
};

}  // namespace plumacast::product_test
