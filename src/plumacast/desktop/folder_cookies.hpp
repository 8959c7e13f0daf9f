#pragma once
// The cookies of a profile folder between runs. A folder's web session lives
// in memory only (WebKit writes nothing of it to disk); its lasting cookies
// are kept sealed in the folder's cookie file, read when the first window
// of the folder opens and written back when a window of the folder closes
// and when the program ends. The sealing belongs to the layer that holds
// the user's key, which hands it over once at start-up; without it the
// cookies stay in memory for the run, never in the clear on disk.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plumacast/base/error.hpp"

namespace plumacast::desktop {

// The sealed cookie file of a profile folder.
inline constexpr const char* kSealedCookieFile = "cookies.sealed";
// The plain cookie store earlier versions let WebKit keep in a folder.
inline constexpr const char* kPlainCookieFile = "cookies.sqlite";

// Reads and writes the sealed bytes of a cookie file. `load` answers none
// for a file that does not exist.
struct CookieSealing {
  std::function<base::Result<std::optional<std::string>>(const std::filesystem::path&)> load;
  std::function<base::Status(const std::filesystem::path&, std::string_view)> save;
};

// Set once, before the first folder window opens (any thread).
void set_cookie_sealing(CookieSealing sealing);

// Writes every open folder's cookies back and waits for them, at most
// `timeout`. Main thread, once the loop has stopped (at the program's end).
void seal_all_folder_cookies(std::chrono::milliseconds timeout);

}  // namespace plumacast::desktop
