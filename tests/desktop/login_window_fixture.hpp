#pragma once
// What the tests of the official login windows on the real WebKitGTK share:
// a real core on a fresh database in the test's folder with the proxy
// setting stored, the real login-window host whose views trust the loopback
// fixture, page checks and a look into a profile's cookies.

#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../support/folder_app.hpp"
#include "plumacast/base/error.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/core/settings_commands.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/store/app_state.hpp"
#include "plumacast/store/store.hpp"
#include "webkit_fixture.hpp"

namespace plumacast::desktop::testing {

using test_support::FolderApp;

struct LoginCore {
  std::shared_ptr<FolderApp> app;
  std::shared_ptr<core::CoreState> core;
};

// Stores `proxy` as the proxy setting, through the settings command.
inline base::Status store_proxy(core::CoreState& core, const std::string& proxy) {
  base::Result<model::Settings> settings = base::fail("");
  {
    auto lock = core.store.lock();
    settings = store::load_settings(*lock);
  }
  if (!settings) return std::unexpected(settings.error());
  settings->proxy = proxy;
  if (auto saved = core::save_settings(core, *settings); !saved)
    return std::unexpected(saved.error());
  return {};
}

// A core on a new database in `dir` (also the app data folder) whose proxy
// setting is `proxy`.
inline base::Result<LoginCore> open_login_core(const std::filesystem::path& dir,
                                               const std::string& proxy) {
  auto opened = store::migrate_database(dir / "plumacast.db", dir.string());
  if (!opened) return std::unexpected(opened.error());
  LoginCore out;
  out.app = std::make_shared<FolderApp>(dir);
  out.core = core::new_core_state(out.app, std::move(*opened));
  if (auto st = store_proxy(*out.core, proxy); !st) return std::unexpected(st.error());
  return out;
}

// The program's login-window host for the test's time, its views trusting
// the fixture's certificate for `hosts`.
class LoginWindowsOnDisplay {
 public:
  LoginWindowsOnDisplay(std::string cert_file, std::vector<std::string> hosts) {
    logins::set_host(login_window_host());
    set_login_view_observer(
        [cert_file = std::move(cert_file), hosts = std::move(hosts)](const WebViewRef& view) {
          (void)allow_fixture_certificate(view, cert_file, hosts);
        });
  }
  ~LoginWindowsOnDisplay() {
    set_login_view_observer(nullptr);
    logins::set_host(nullptr);
  }
  LoginWindowsOnDisplay(const LoginWindowsOnDisplay&) = delete;
  LoginWindowsOnDisplay& operator=(const LoginWindowsOnDisplay&) = delete;
};

// Whether `script` evaluates to true in the window's page.
inline bool says(resolve::LoginWindow& window, const std::string& script) {
  auto v = window.evaluate_json(script);
  return v && v->is_boolean() && v->get<bool>();
}

// What a shell command writes to its standard output and error.
inline std::string command_output(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

// The sqlite3 tool's output for `query` on `db` (the tool, not our store
// code, is the outside judge of what WebKit wrote).
inline std::string sqlite(const std::filesystem::path& db, const std::string& query) {
  return command_output("sqlite3 -batch '" + db.string() + "' \"" + query + "\"");
}

// The permission bits of `path` in octal as the stat tool prints them
// ("600\n"), or its complaint.
inline std::string stat_mode(const std::filesystem::path& path) {
  return command_output("stat -c %a '" + path.string() + "'");
}

// The names of the cookies in a profile folder's session, one a line, read
// through an offscreen window of the folder; a plain cookie store on disk
// (which must not be) is named after them.
inline std::string session_cookie_names(const std::filesystem::path& folder) {
  resolve::LoginWindowSpec spec;
  spec.label = "session-cookie-check";
  spec.data_dir = folder;
  spec.first_uri = "about:blank";
  spec.visible = false;
  spec.allow_navigation = [](std::string_view uri) { return uri == "about:blank"; };
  auto window = logins::host()->open(spec);
  if (!window) return "(" + window.error().message + ")";
  auto all = (*window)->all_cookies(1000, "too many");
  (void)(*window)->close();
  if (!all) return "(" + all.error().message + ")";
  std::string out;
  for (const auto& c : *all) out += c.name + "\n";
  if (std::filesystem::exists(folder / "cookies.sqlite")) out += "(plain cookies.sqlite on disk)\n";
  return out;
}

}  // namespace plumacast::desktop::testing
