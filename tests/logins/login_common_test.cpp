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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"

namespace plumacast::logins {
namespace {

using namespace std::chrono_literals;
using resolve::ClearOutcomeSlot;
using resolve::LoginWindowSpec;

enum class Engine { clears, fails, never_answers, drops_answer, refuses, cannot_navigate };

struct WindowLog {
  std::mutex mutex;
  std::vector<LoginWindowSpec> opened;
  // What the window was asked to do, in order: "navigate <uri>", "clear",
  // "close".
  std::vector<std::string> steps;
  int closes = 0;
  bool open = false;
  bool refuse_open = false;  // the host cannot build a window
};

class EngineWindow final : public resolve::LoginWindow {
 public:
  EngineWindow(LoginWindowSpec spec, Engine engine, std::shared_ptr<WindowLog> log)
      : spec_(std::move(spec)), engine_(engine), log_(std::move(log)) {}
  const std::string& label() const override { return spec_.label; }
  base::Result<std::string> current_uri() override { return spec_.first_uri; }
  base::Status navigate(const std::string& uri) override {
    std::lock_guard lock(log_->mutex);
    log_->steps.push_back("navigate " + uri);
    if (engine_ == Engine::cannot_navigate) return base::fail("网页窗口无法导航");
    return {};
  }
  base::Status show() override { return {}; }
  base::Status focus() override { return {}; }
  base::Result<bool> visible() override { return spec_.visible; }
  base::Status close() override {
    std::lock_guard lock(log_->mutex);
    log_->steps.push_back("close");
    ++log_->closes;
    log_->open = false;
    return {};
  }
  base::Result<base::json::Value> evaluate_json(std::string_view) override {
    return base::fail("no page");
  }
  base::Result<std::vector<model::Cookie>> all_cookies(std::size_t, std::string_view) override {
    return std::vector<model::Cookie>{};
  }
  base::Status clear_profile_data(std::shared_ptr<ClearOutcomeSlot> slot) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->steps.push_back("clear");
    }
    switch (engine_) {
      case Engine::refuses:
        return base::fail("网页窗口已关闭");
      case Engine::drops_answer:
        return {};
      case Engine::never_answers:
        held_ = std::move(slot);
        return {};
      case Engine::clears:
      case Engine::fails:
      case Engine::cannot_navigate:
        break;
    }
    // The engine answers from its own thread.
    std::thread([slot, ok = engine_ == Engine::clears] { slot->send(ok); }).detach();
    return {};
  }
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool) override { return {}; }

 private:
  LoginWindowSpec spec_;
  Engine engine_;
  std::shared_ptr<WindowLog> log_;
  std::shared_ptr<ClearOutcomeSlot> held_;
};

class EngineHost final : public resolve::LoginWindowHost {
 public:
  EngineHost(Engine engine, std::shared_ptr<WindowLog> log)
      : engine_(engine), log_(std::move(log)) {}
  base::Result<resolve::LoginWindowRef> open(const LoginWindowSpec& spec) override {
    std::lock_guard lock(log_->mutex);
    if (log_->refuse_open) return base::fail("无法创建网页视图");
    log_->opened.push_back(spec);
    log_->open = true;
    window_ = std::make_shared<EngineWindow>(spec, engine_, log_);
    return window_;
  }
  resolve::LoginWindowRef find(std::string_view label) override {
    std::lock_guard lock(log_->mutex);
    return log_->open && window_ && window_->label() == label ? window_ : nullptr;
  }

 private:
  Engine engine_;
  std::shared_ptr<WindowLog> log_;
  resolve::LoginWindowRef window_;
};

ProfileWipe wipe_of(const std::filesystem::path& folder) {
  ProfileWipe wipe;
  wipe.label = "x-login";
  wipe.folder = folder;
  wipe.wait = 300ms;
  wipe.unready_text = "清理环境未就绪";
  wipe.answers = {"清除失败", "清除已取消", "清除超时"};
  return wipe;
}

class WipeProfile : public ::testing::Test {
 protected:
  void TearDown() override { logins::set_host(nullptr); }
  test_support::TempDir dir_{"plumacast-login-common"};
};

// Whatever the engine answers, the verdict is the matching text and the
// window goes; a dropped answer does not wait out the whole time. An open
// window leaves its page for about:blank before the clearing starts.
TEST_F(WipeProfile, TheEnginesAnswerGivesTheVerdictAndTheWindowCloses) {
  struct Case {
    Engine engine;
    bool window_open;  // the official window is open, else a clean-up one is made
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {Engine::clears, true, std::nullopt},
      {Engine::clears, false, std::nullopt},
      {Engine::fails, true, "清除失败"},
      {Engine::fails, false, "清除失败"},
      {Engine::never_answers, true, "清除超时"},
      {Engine::never_answers, false, "清除超时"},
      {Engine::drops_answer, true, "清除已取消"},
      {Engine::drops_answer, false, "清除已取消"},
      {Engine::refuses, true, "网页窗口已关闭"},
      {Engine::refuses, false, "网页窗口已关闭"},
      // The shell's text; nothing is cleared through a page still loaded.
      {Engine::cannot_navigate, true, "网页窗口无法导航"},
  };
  const auto folder = dir_.path() / "x-login-profile";
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.engine) << " open " << c.window_open);
    auto log = std::make_shared<WindowLog>();
    auto host = std::make_shared<EngineHost>(c.engine, log);
    logins::set_host(host);
    if (c.window_open) {
      LoginWindowSpec official;
      official.label = "x-login";
      official.first_uri = "https://x.example/";
      ASSERT_TRUE(host->open(official));
    }
    const std::vector<std::string> steps =
        c.engine == Engine::cannot_navigate
            ? std::vector<std::string>{"navigate about:blank", "close"}
        : c.window_open ? std::vector<std::string>{"navigate about:blank", "clear", "close"}
                        : std::vector<std::string>{"clear", "close"};
    const auto began = std::chrono::steady_clock::now();
    const base::Status out = wipe_profile(wipe_of(folder), os::real_clock());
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
    EXPECT_EQ(log->steps, steps);
    EXPECT_EQ(log->closes, 1);
    EXPECT_FALSE(log->open);
    ASSERT_EQ(log->opened.size(), 1u);
    if (!c.window_open) {
      // A bare window of the shell that can load nothing but about:blank.
      const auto& spec = log->opened.front();
      EXPECT_EQ(spec.label, "x-login");
      EXPECT_EQ(spec.data_dir, folder);
      EXPECT_EQ(spec.first_uri, "about:blank");
      EXPECT_FALSE(spec.visible);
      EXPECT_EQ(spec.user_agent, "");
      EXPECT_EQ(spec.proxy, "");
      EXPECT_TRUE(spec.document_start_scripts.empty());
      ASSERT_TRUE(spec.allow_navigation);
      EXPECT_TRUE(spec.allow_navigation("about:blank"));
      for (const char* other : {"https://x.example/", "about:blank#x", "about:srcdoc", ""})
        EXPECT_FALSE(spec.allow_navigation(other)) << other;
    }
  }
}

// No open window and no folder: nothing to clear and no window made, even
// without a host. With a folder, a clean-up window that cannot be had (no
// host, or the host fails to build it) gives the login's own text, not the
// host's.
TEST_F(WipeProfile, WithoutAWindowTheFolderDecides) {
  const auto folder = dir_.path() / "x-login-profile";
  logins::set_host(nullptr);
  EXPECT_TRUE(wipe_profile(wipe_of(folder), os::real_clock()));
  auto log = std::make_shared<WindowLog>();
  logins::set_host(std::make_shared<EngineHost>(Engine::clears, log));
  EXPECT_TRUE(wipe_profile(wipe_of(folder), os::real_clock()));
  EXPECT_TRUE(log->opened.empty());
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the wipe creates no folder";

  std::filesystem::create_directories(folder);
  logins::set_host(nullptr);
  const base::Status no_host = wipe_profile(wipe_of(folder), os::real_clock());
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message, "清理环境未就绪");

  log->refuse_open = true;
  logins::set_host(std::make_shared<EngineHost>(Engine::clears, log));
  const base::Status unbuilt = wipe_profile(wipe_of(folder), os::real_clock());
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().message, "清理环境未就绪");
  EXPECT_TRUE(log->steps.empty());
}

// Only a record that is not there, or whose folder is not there, counts as
// deleted; any other failure is the login's own text and leaves the path.
TEST(RemoveRecord, OnlyAMissingRecordCountsAsDeleted) {
  test_support::TempDir dir("plumacast-login-record");
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path&)> make;
    bool removed;
  };
  const Case cases[] = {
      {"missing", [](const auto& d) { return d / "x-login.dat"; }, true},
      {"missing folder", [](const auto& d) { return d / "gone" / "x-login.dat"; }, true},
      {"record",
       [](const auto& d) {
         std::ofstream(d / "x-login.dat") << "sealed";
         return d / "x-login.dat";
       },
       true},
      // A folder with content in the record's place cannot be removed.
      {"full folder",
       [](const auto& d) {
         std::filesystem::create_directories(d / "x-login.dat" / "inside");
         return d / "x-login.dat";
       },
       false},
      // A file where the record's folder should be.
      {"file as folder",
       [](const auto& d) {
         std::ofstream(d / "plain") << "x";
         return d / "plain" / "x-login.dat";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto here = dir.path() / c.name;
    std::filesystem::create_directories(here);
    const auto record = c.make(here);
    const base::Status out = remove_record(record, "删除失败，请重试");
    if (c.removed) {
      EXPECT_TRUE(out) << out.error().message;
      EXPECT_FALSE(std::filesystem::exists(record));
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, "删除失败，请重试");
      EXPECT_TRUE(std::filesystem::exists(record / "inside") ||
                  std::filesystem::exists(here / "plain"));
    }
  }
}

}  // namespace
}  // namespace plumacast::logins
