/*
 * SetUp points the network layer at the loopback server first, then migrates a fresh database in a
 * temporary folder and builds the core over it. A test registers replies on server_, stores
 * settings through settings() or webhook(), calls the notify function with *core_, and then reads
 * the server's log, the database or the kept toasts. TearDown resets the transport, which is set
 * through a free function and would otherwise outlast the fixture object.
 */
#pragma once
// A real core over a database file, a headless handle that keeps the toasts
// it is asked to show, and one loopback TLS server answering for the four
// bot hosts (and one foreign host) through the transport hook.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../store/store_fixture.hpp"
#include "../support/tls_platforms.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::notify_test {

struct ToastApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
  base::Status show_toast(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    // A non-empty toast_error fails the call before anything is kept, so shown() lists accepted
    // toasts and not attempts.
    if (!toast_error.empty()) return base::fail(toast_error);
    toasts.emplace_back(title, body);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mutex);
    return toasts;
  }
  std::mutex mutex;
  std::string toast_error;
  std::vector<std::pair<std::string, std::string>> toasts;
};

inline const std::vector<std::string> kBotHosts = {"qyapi.weixin.qq.com", "oapi.dingtalk.com",
                                                   "open.feishu.cn",      "open.larksuite.com",
                                                   "elsewhere.test",      "updates.plumacast.test"};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    resolve::net::test_hooks::set_transport({server_.connect_to(), server_.ca_file()});
    db_ = dir_.path() / "plumacast.db";
    std::filesystem::create_directories(dir_.path() / "videos");
    auto opened = store::migrate_database(db_, (dir_.path() / "videos").string());
    ASSERT_TRUE(opened) << opened.error().message;
    app_ = std::make_shared<ToastApp>();
    core_ = core::new_core_state(app_, std::move(*opened));
  }
  void TearDown() override { resolve::net::test_hooks::set_transport({}); }

  // Changes the stored settings through the store.
  template <class F>
  void settings(F&& change) {
    // One lock spans load, change and write, so no other holder of it can slip in between. An
    // ASSERT in here ends this helper, not the test that called it.
    auto lock = core_->store.lock();
    auto s = store::load_settings(*lock);
    ASSERT_TRUE(s);
    change(*s);
    ASSERT_TRUE(store::write_settings(*lock, *s));
  }
  void webhook(std::string kind, std::string address, bool toasts = false) {
    settings([&](model::Settings& s) {
      s.system_notifications = toasts;
      s.webhook_enabled = true;
      s.webhook_kind = kind;
      s.webhook_url = address;
    });
  }

  // Members are destroyed in reverse order, so the core goes before the server and before the
  // folder that holds its database file.
  store_test::TempDir dir_;
  test_support::TlsPlatforms server_{kBotHosts};
  std::filesystem::path db_;
  std::shared_ptr<ToastApp> app_;
  std::shared_ptr<core::CoreState> core_;
};

}  // namespace plumacast::notify_test
