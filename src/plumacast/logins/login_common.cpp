#include "plumacast/logins/login_common.hpp"

#include <system_error>
#include <utility>

#include "plumacast/logins/profile_clear.hpp"

namespace plumacast::login_common {

std::int64_t unix_seconds(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
      .count();
}

login_windows::LoginWindowSpec official_spec(std::string_view label, std::string_view title,
                                             std::filesystem::path folder, std::string first_uri,
                                             std::string_view user_agent) {
  login_windows::LoginWindowSpec spec;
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

Status present_new(login_windows::LoginWindow& window) {
  (void)window.disable_context_menu();
  (void)window.set_muted(true);
  return bring_forward(window);
}

Status bring_forward(login_windows::LoginWindow& window) {
  if (auto st = window.show(); !st) return st;
  return window.focus();
}

Status remove_record(const std::filesystem::path& record, std::string_view failed_prefix) {
  std::error_code ec;
  std::filesystem::remove(record, ec);
  if (ec) return fail(std::string(failed_prefix) + ec.message());
  return {};
}

Status wipe_profile(const ProfileWipe& wipe, runtime::Clock& clock, std::stop_token stop) {
  auto window = login_windows::find(wipe.label);
  if (!window && std::filesystem::exists(wipe.folder)) {
    auto host = login_windows::host();
    if (!host) return fail(wipe.no_windows_text);
    login_windows::LoginWindowSpec spec;
    spec.label = wipe.label;
    spec.data_dir = wipe.folder;
    spec.first_uri = "about:blank";
    spec.visible = false;
    spec.allow_navigation = wipe.allow_navigation;
    auto made = host->open(spec);
    if (!made) return std::unexpected(made.error());
    window = *made;
  }
  if (!window) return {};
  // A dropped clearing reads as one that never answered.
  auto cleared =
      login_windows::clear_with_texts(*window, clock, std::move(stop), wipe.wait,
                                      {wipe.failed_text, wipe.timed_out_text, wipe.timed_out_text});
  (void)window->close();
  return cleared;
}

}  // namespace plumacast::login_common
