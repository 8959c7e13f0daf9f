#pragma once
// What the login-state tests share: an application whose data folder is a
// fresh temporary folder, no Secret Service (the key file is used), and the
// record writers.

#include <stdlib.h>

#include <filesystem>

#include "../support/folder_app.hpp"
#include "../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/logins/login_common.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::login_test {

// No bus answers: the sealing key is the key file's.
inline const bool kNoBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

class TempApp final : public resolve::ResolveHost {
 public:
  std::filesystem::path app_data_dir() const override { return dir_.path(); }

 private:
  test_support::TempDir dir_{"plumacast-login"};
};

// The app of a test with a real core: its data folder, no windows.
using FolderApp = test_support::FolderApp;

using logins::unix_seconds;

}  // namespace plumacast::login_test
