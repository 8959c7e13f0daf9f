/*
 * Creates a folder with its missing parents, then narrows that folder alone to its owner; the
 * first step that fails is returned as the error.
 */
#include "plumacast/os/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace plumacast::os {

base::Status make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::fail(ec.message() + "：" + folder.string());
  if (::chmod(folder.c_str(), 0700) != 0)
    return base::fail(std::system_category().message(errno) + "：" + folder.string());
  return {};
}

}  // namespace plumacast::os
