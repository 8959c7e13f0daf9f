/*
 * Shared steps for login windows and for logging out: preparing and showing an official window,
 * deleting the saved record and wiping the window's folder. The wipe uses the open window of that
 * label or, failing that, makes a hidden one on the same folder, so the same clearing call serves
 * both cases. Failures come back as texts chosen by the login, apart from errors of the window
 * calls themselves, which pass through unchanged.
 */
#include "plumacast/logins/login_common.hpp"

#include <system_error>
#include <utility>

namespace plumacast::logins {

// The cast drops the fraction: 12.9 s after the epoch gives 12.
std::int64_t unix_seconds(const os::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
      .count();
}

resolve::LoginWindowSpec official_spec(std::string_view label, std::string_view title,
                                       std::filesystem::path folder, std::string first_uri,
                                       std::string_view user_agent) {
  resolve::LoginWindowSpec spec;
  spec.label = std::string(label);
  spec.title = std::string(title);
  spec.width = 1000;
  spec.height = 720;
  spec.min_width = 760;
  spec.min_height = 560;
  spec.data_dir = std::move(folder);
  spec.first_uri = std::move(first_uri);
  spec.user_agent = std::string(user_agent);
  return spec;
}

base::Status present_new(resolve::LoginWindow& window) {
  (void)window.disable_context_menu();
  (void)window.set_muted(true);
  return bring_forward(window);
}

base::Status bring_forward(resolve::LoginWindow& window) {
  // Focus is tried only once the window is shown; a failed `show` is returned as it is.
  if (auto st = window.show(); !st) return st;
  return window.focus();
}

base::Status remove_record(const std::filesystem::path& record, std::string_view failed_text) {
  std::error_code ec;
  std::filesystem::remove(record, ec);
  // Removing a missing file returns false but leaves `ec` clear, so testing `ec` rather than the
  // return value lets a repeated log-out succeed.
  if (ec) return base::fail(std::string(failed_text));
  return {};
}

namespace {

// A bare window of the shell: no user agent, proxy or page script, and no
// address but about:blank.
base::Result<resolve::LoginWindowRef> open_clean_up_window(const ProfileWipe& wipe) {
  auto host = logins::host();
  if (!host) return base::fail(wipe.unready_text);
  resolve::LoginWindowSpec spec;
  spec.label = wipe.label;
  spec.data_dir = wipe.folder;
  spec.first_uri = "about:blank";
  spec.visible = false;
  spec.allow_navigation = [](std::string_view uri) { return uri == "about:blank"; };
  auto made = host->open(spec);
  // A successful result may still hold a null window, which is reported like a failed build.
  if (!made || !*made) return base::fail(wipe.unready_text);
  return *made;
}

}  // namespace

base::Status wipe_profile(const ProfileWipe& wipe, os::Clock& clock, std::stop_token stop) {
  auto window = logins::find(wipe.label);
  if (window) {
    // If the page cannot be replaced, nothing is cleared; the window is closed and the navigation
    // error returned.
    if (auto blank = window->navigate("about:blank"); !blank) {
      (void)window->close();
      return blank;
    }
  } else {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(wipe.folder, ec))) return {};
    auto made = open_clean_up_window(wipe);
    if (!made) return std::unexpected(made.error());
    window = *made;
  }
  auto cleared = logins::clear_with_texts(*window, clock, std::move(stop), wipe.wait, wipe.answers);
  (void)window->close();
  // The clearing's own outcome is returned; a failed close does not replace it.
  return cleared;
}

}  // namespace plumacast::logins
