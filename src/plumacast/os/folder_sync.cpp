/*
 * Opens the folder read-only to get a descriptor for fsync, and reports no failure to the caller.
 */
#include "plumacast/os/folder_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace plumacast::os {

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace plumacast::os
