// The log-out steps every login shares: the sealed record's removal and the
// wipe of the window folder through the open window or an offscreen
// clean-up window. The window host here answers the clearing the way the
// engine can (cleared, failed, never, or letting go of the answer), which
// a real engine cannot be made to do on demand; the real engine's clearing
// is covered by the login window tests under xvfb-run.

#include "plumacast/logins/login_common.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"

namespace plumacast::login_common {
namespace {

using namespace std::chrono_literals;
using login_windows::ClearOutcomeSlot;
using login_windows::LoginWindowSpec;

enum class Engine { clears, fails, never_answers, drops_answer, refuses };

struct WindowLog {
  std::mutex mutex;
  std::vector<LoginWindowSpec> opened;
  int closes = 0;
  bool open = false;
};

class EngineWindow final : public login_windows::LoginWindow {
 public:
  EngineWindow(LoginWindowSpec spec, Engine engine, std::shared_ptr<WindowLog> log)
      : spec_(std::move(spec)), engine_(engine), log_(std::move(log)) {}
  const std::string& label() const override { return spec_.label; }
  Result<std::string> current_uri() override { return spec_.first_uri; }
  Status navigate(const std::string&) override { return {}; }
  Status show() override { return {}; }
  Status focus() override { return {}; }
  Result<bool> visible() override { return spec_.visible; }
  Status close() override {
    std::lock_guard lock(log_->mutex);
    ++log_->closes;
    log_->open = false;
    return {};
  }
  Result<json::Value> evaluate_json(std::string_view) override { return fail("no page"); }
  Result<std::vector<model::Cookie>> all_cookies(std::size_t, std::string_view) override {
    return std::vector<model::Cookie>{};
  }
  Status clear_profile_data(std::shared_ptr<ClearOutcomeSlot> slot) override {
    switch (engine_) {
      case Engine::refuses:
        return fail("网页窗口已关闭");
      case Engine::drops_answer:
        return {};
      case Engine::never_answers:
        held_ = std::move(slot);
        return {};
      case Engine::clears:
      case Engine::fails:
        break;
    }
    // The engine answers from its own thread.
    std::thread([slot, ok = engine_ == Engine::clears] { slot->send(ok); }).detach();
    return {};
  }
  Status disable_context_menu() override { return {}; }
  Status set_muted(bool) override { return {}; }

 private:
  LoginWindowSpec spec_;
  Engine engine_;
  std::shared_ptr<WindowLog> log_;
  std::shared_ptr<ClearOutcomeSlot> held_;
};

class EngineHost final : public login_windows::LoginWindowHost {
 public:
  EngineHost(Engine engine, std::shared_ptr<WindowLog> log)
      : engine_(engine), log_(std::move(log)) {}
  Result<login_windows::LoginWindowRef> open(const LoginWindowSpec& spec) override {
    std::lock_guard lock(log_->mutex);
    log_->opened.push_back(spec);
    log_->open = true;
    window_ = std::make_shared<EngineWindow>(spec, engine_, log_);
    return window_;
  }
  login_windows::LoginWindowRef find(std::string_view label) override {
    std::lock_guard lock(log_->mutex);
    return log_->open && window_ && window_->label() == label ? window_ : nullptr;
  }

 private:
  Engine engine_;
  std::shared_ptr<WindowLog> log_;
  login_windows::LoginWindowRef window_;
};

ProfileWipe wipe_of(const std::filesystem::path& folder) {
  ProfileWipe wipe;
  wipe.label = "x-login";
  wipe.folder = folder;
  wipe.allow_navigation = [](std::string_view uri) { return uri == "about:blank"; };
  wipe.wait = 300ms;
  wipe.no_windows_text = "没有界面窗口";
  wipe.failed_text = "清除失败";
  wipe.timed_out_text = "清除超时";
  return wipe;
}

class WipeProfile : public ::testing::Test {
 protected:
  void TearDown() override { login_windows::set_host(nullptr); }
  test_support::TempDir dir_{"plumacast-login-common"};
};

// Whatever the engine answers, the verdict is the matching text and the
// window goes; a dropped answer does not wait out the whole time.
TEST_F(WipeProfile, TheEnginesAnswerGivesTheVerdictAndTheWindowCloses) {
  struct Case {
    Engine engine;
    bool window_open;  // the official window is open, else a clean-up one is made
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {Engine::clears, true, std::nullopt},       {Engine::clears, false, std::nullopt},
      {Engine::fails, true, "清除失败"},          {Engine::fails, false, "清除失败"},
      {Engine::never_answers, false, "清除超时"}, {Engine::drops_answer, true, "清除超时"},
      {Engine::refuses, false, "网页窗口已关闭"},
  };
  const auto folder = dir_.path() / "x-login-profile";
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.engine));
    auto log = std::make_shared<WindowLog>();
    auto host = std::make_shared<EngineHost>(c.engine, log);
    login_windows::set_host(host);
    if (c.window_open) {
      LoginWindowSpec official;
      official.label = "x-login";
      official.first_uri = "https://x.example/";
      ASSERT_TRUE(host->open(official));
    }
    const auto began = std::chrono::steady_clock::now();
    const Status out = wipe_profile(wipe_of(folder), runtime::real_clock());
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, *c.error);
    } else {
      EXPECT_TRUE(out) << out.error().message;
    }
    if (c.engine == Engine::drops_answer) {
      EXPECT_LT(took, 250ms) << "a dropped answer is not waited out";
    }
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->closes, 1);
    EXPECT_FALSE(log->open);
    ASSERT_EQ(log->opened.size(), 1u);
    if (!c.window_open) {
      const auto& spec = log->opened.front();
      EXPECT_EQ(spec.label, "x-login");
      EXPECT_EQ(spec.data_dir, folder);
      EXPECT_EQ(spec.first_uri, "about:blank");
      EXPECT_FALSE(spec.visible);
      ASSERT_TRUE(spec.allow_navigation);
      EXPECT_FALSE(spec.allow_navigation("https://elsewhere.test/"));
    }
  }
}

// No open window and no folder: nothing to clear and no window made, even
// without a host; with a folder but no host, the host text.
TEST_F(WipeProfile, WithoutAWindowTheFolderDecides) {
  const auto folder = dir_.path() / "x-login-profile";
  login_windows::set_host(nullptr);
  EXPECT_TRUE(wipe_profile(wipe_of(folder), runtime::real_clock()));
  auto log = std::make_shared<WindowLog>();
  login_windows::set_host(std::make_shared<EngineHost>(Engine::clears, log));
  EXPECT_TRUE(wipe_profile(wipe_of(folder), runtime::real_clock()));
  EXPECT_TRUE(log->opened.empty());

  std::filesystem::create_directories(folder);
  login_windows::set_host(nullptr);
  const Status out = wipe_profile(wipe_of(folder), runtime::real_clock());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "没有界面窗口");
}

TEST(RemoveRecord, AMissingRecordIsFineAnythingElseNamesTheReason) {
  test_support::TempDir dir("plumacast-login-record");
  const auto record = dir.path() / "x-login.dat";
  EXPECT_TRUE(remove_record(record, "删除失败："));
  { std::ofstream(record) << "sealed"; }
  EXPECT_TRUE(remove_record(record, "删除失败："));
  EXPECT_FALSE(std::filesystem::exists(record));
  // A folder with content in the record's place cannot be removed.
  std::filesystem::create_directories(record / "inside");
  const Status out = remove_record(record, "删除失败：");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("删除失败：")) << out.error().message;
  EXPECT_GT(out.error().message.size(), std::string("删除失败：").size());
  EXPECT_TRUE(std::filesystem::exists(record / "inside"));
}

}  // namespace
}  // namespace plumacast::login_common
