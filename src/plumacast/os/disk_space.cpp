/*
 * Multiplies the blocks statvfs reports as available by their unit size, the fragment size where
 * it is given.
 */
#include "plumacast/os/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace plumacast::os {

base::Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return base::fail(std::strerror(errno));
  const std::uint64_t block = info.f_frsize ? info.f_frsize : info.f_bsize;
  const std::uint64_t blocks = info.f_bavail;
  // Dividing first avoids a wrapped product; a larger result is held at UINT64_MAX.
  if (block != 0 && blocks > UINT64_MAX / block) return UINT64_MAX;
  return blocks * block;
}

}  // namespace plumacast::os
