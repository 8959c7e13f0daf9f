/*
 * Stands in for the desktop layer, so that login code can run without a browser engine. A test
 * puts page answers into the host's next_answers; open copies them into a new window, whose
 * evaluate_json plays them back one by one. The window records what was done to it in plain
 * fields, and the host keeps it after it closes so that a test can still read them. How a profile
 * clearing ends is chosen through the window's clear field, before the logout runs.
 */
#pragma once
// A login window whose page answers are scripted, on a login-window host of
// its own, for the tests of what reads and drives the Douyin login.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/profile_clear.hpp"

namespace plumacast::product_test {

inline const char* const kLoggedInPage =
    R"({"ready":true,"host":"live.douyin.com","dialog":false,"entry":false,"has_content":true})";
inline const char* const kLoadingPage =
    R"({"ready":false,"host":"live.douyin.com","dialog":false,"entry":false,"has_content":false})";
// Content is present here too, so only the two prompt fields tell this page from the signed-in
// one.
inline const char* const kLoggedOutPage =
    R"({"ready":true,"host":"live.douyin.com","dialog":true,"entry":true,"has_content":true})";

struct ScriptedWindow : resolve::LoginWindow {
  explicit ScriptedWindow(resolve::LoginWindowSpec s) : spec(std::move(s)), shown(spec.visible) {}
  const std::string& label() const override { return spec.label; }
  base::Status navigate(const std::string& uri) override {
    navigations.push_back(uri);
    return {};
  }
  // The script text is ignored; only the number of calls matters. With an error and then a page
  // scripted, the first call fails and the second and later ones give the page.
  base::Result<base::json::Value> evaluate_json(std::string_view) override {
    ++evaluations;
    if (answers.empty()) return base::fail("no answer scripted");
    // Taken as a copy, because pop_front destroys the element.
    auto next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (!next) return base::fail(next.error());
    return base::json::Value::parse(*next);
  }
  base::Result<std::vector<model::Cookie>> all_cookies(std::size_t, std::string_view) override {
    return std::vector<model::Cookie>{};
  }
  base::Status disable_context_menu() override { return {}; }
  base::Status set_muted(bool m) override {
    muted = m;
    return {};
  }
  base::Result<std::string> current_uri() override { return spec.first_uri; }
  base::Status close() override {
    closed = true;
    return {};
  }
  base::Status show() override {
    shown = true;
    return {};
  }
  base::Status focus() override {
    focused = true;
    return {};
  }
  base::Result<bool> visible() override { return shown; }
  // The engine's answer comes from another thread, as in the desktop layer.
  base::Status clear_profile_data(std::shared_ptr<resolve::ClearOutcomeSlot> slot) override {
    if (clear == Clear::refused) return base::fail("窗口已关闭");
    if (clear == Clear::dropped) return {};  // the slot goes unanswered
    if (clear == Clear::held) {
      // Kept and never answered, as an engine that hangs.
      held = std::move(slot);
      return {};
    }
    const bool ok = clear == Clear::ok;
    // Set before the answer is sent, so a caller woken by the answer already finds it true.
    if (ok) cleared = true;
    // The thread holds its own reference to the slot, which keeps it alive after this call
    // returns.
    std::thread([slot, ok] { slot->send(ok); }).detach();
    return {};
  }

  enum class Clear { ok, failed, dropped, refused, held };
  resolve::LoginWindowSpec spec;
  bool shown = false;
  bool focused = false;
  bool muted = false;
  bool closed = false;
  bool cleared = false;
  int evaluations = 0;
  Clear clear = Clear::ok;
  std::shared_ptr<resolve::ClearOutcomeSlot> held;
  std::vector<std::string> navigations;
  // The last answer repeats.
  std::deque<base::Result<std::string>> answers;
};

struct LoginHost : resolve::LoginWindowHost {
  resolve::LoginWindowRef find(std::string_view label) override {
    std::lock_guard lock(mutex);
    // A closed window counts as absent, so the next caller has to open a new one.
    if (current && !current->closed && current->label() == label) return current;
    return nullptr;
  }
  base::Result<resolve::LoginWindowRef> open(const resolve::LoginWindowSpec& spec) override {
    std::lock_guard lock(mutex);
    current = std::make_shared<ScriptedWindow>(spec);
    // A copy, so each new window starts the script from its beginning.
    current->answers = next_answers;
    ++created;
    return current;
  }
  std::mutex mutex;
  std::shared_ptr<ScriptedWindow> current;
  std::deque<base::Result<std::string>> next_answers;
  int created = 0;
};

struct LoginApp : core::AppHandle {
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return data; }
  std::filesystem::path data;
};

}  // namespace plumacast::product_test
