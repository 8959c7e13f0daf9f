#pragma once
// The official login windows, without toolkit types: the login modules
// describe the window they need and talk to it through this interface; the
// desktop layer builds the real ones (GTK toplevels with one WebKitGTK view
// on the data manager of their folder). Such windows never carry the
// command bridge. Header only and beside the probe windows' contract, so
// the desktop layer implements it without knowing the login modules.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/model/logins.hpp"

namespace plumacast::resolve {

struct LoginWindowSpec {
  std::string label;
  std::string title;
  int width = 1000;
  int height = 720;
  int min_width = 0;
  int min_height = 0;
  std::filesystem::path data_dir;  // its lasting cookies sealed there (0700 / 0600)
  std::string first_uri;
  std::string user_agent;
  // Exactly this proxy address; empty: explicitly none (not the environment).
  std::string proxy;
  // Every navigation (first load and redirects included) this refuses is cancelled.
  std::function<bool(std::string_view uri)> allow_navigation;
  // Told on the toolkit's thread whenever a main-frame navigation starts
  // (must not block); empty: nobody listens.
  std::function<void()> navigation_started;
  // Top-frame scripts at the start of every document.
  std::vector<std::string> document_start_scripts;
  // Shown to the user (login windows) or kept offscreen (clean-up windows).
  bool visible = true;
  // The site's name as the user knows it ("TikTok", "抖音"): a page that
  // cannot be reached is replaced by our own page naming it; empty: the
  // address's host is named.
  std::string site_name;
};

// The one answer of a profile clearing: whoever sends first takes the
// sender, so exactly one answer arrives (false at the first failing step,
// or the clearing's own verdict).
class ClearOutcomeSlot {
 public:
  explicit ClearOutcomeSlot(std::function<void(bool)> sender) : sender_(std::move(sender)) {}
  // False when the answer was already given.
  bool send(bool ok) {
    std::function<void(bool)> s;
    {
      std::lock_guard lock(mutex_);
      s = std::move(sender_);
      sender_ = nullptr;
    }
    if (!s) return false;
    s(ok);
    return true;
  }

 private:
  std::mutex mutex_;
  std::function<void(bool)> sender_;
};

class LoginWindow {
 public:
  virtual ~LoginWindow() = default;
  virtual const std::string& label() const = 0;
  virtual base::Result<std::string> current_uri() = 0;
  // Starts loading an address (not awaited).
  virtual base::Status navigate(const std::string& uri) = 0;
  virtual base::Status show() = 0;
  virtual base::Status focus() = 0;
  // Shown (a minimised window still counts).
  virtual base::Result<bool> visible() = 0;
  // Destroys the window (waits for it); safe to repeat.
  virtual base::Status close() = 0;
  virtual base::Result<base::json::Value> evaluate_json(std::string_view script) = 0;
  // Every cookie of the window's folder, in the order the engine lists them
  // (expires 0 for a session cookie). At most `limit`; more is the error
  // `too_many`.
  virtual base::Result<std::vector<model::Cookie>> all_cookies(std::size_t limit,
                                                               std::string_view too_many) = 0;
  // Deletes every cookie, then all website data of the folder; the verdict
  // goes to the slot.
  virtual base::Status clear_profile_data(std::shared_ptr<ClearOutcomeSlot> slot) = 0;
  virtual base::Status disable_context_menu() = 0;
  virtual base::Status set_muted(bool muted) = 0;
};

using LoginWindowRef = std::shared_ptr<LoginWindow>;

class LoginWindowHost {
 public:
  virtual ~LoginWindowHost() = default;
  virtual base::Result<LoginWindowRef> open(const LoginWindowSpec& spec) = 0;
  // The open window of that label, if any.
  virtual LoginWindowRef find(std::string_view label) = 0;
};

}  // namespace plumacast::resolve
