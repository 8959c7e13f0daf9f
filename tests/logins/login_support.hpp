#pragma once
// What the login-state tests share: an application whose data folder is a
// fresh temporary folder, no Secret Service (the key file is used), and the
// record writers.

#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "../support/temp_dir.hpp"
#include "plumacast/core/core_state.hpp"
#include "plumacast/os/clock.hpp"
#include "plumacast/resolve/host.hpp"

namespace plumacast::login_test {

// No bus answers: the sealing key is the key file's.
inline const bool kNoBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plumacast-no-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

class TempApp final : public platform::ResolveHost {
 public:
  std::filesystem::path app_data_dir() const override { return dir_.path(); }

 private:
  test_support::TempDir dir_{"plumacast-login"};
};

// The app of a test with a real core: its data folder, no windows.
struct FolderApp : core::AppHandle {
  explicit FolderApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  std::filesystem::path dir_;
};

inline std::int64_t unix_seconds(const runtime::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
      .count();
}

}  // namespace plumacast::login_test
