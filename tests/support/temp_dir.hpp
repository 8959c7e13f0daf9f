/*
 * Creates a uniquely named directory on construction and deletes the whole tree on destruction;
 * copying is disabled so that two objects never remove the same tree.
 */
#pragma once
// A private folder under the system temp folder, removed with its contents.

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace plumacast::test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "plumacast-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so tmpl holds the real name only after this
    // call.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category());
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace plumacast::test_support
