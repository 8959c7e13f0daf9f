/*
 * Checks that os::disk_free_bytes agrees with statvfs on /tmp and passes on the system's message
 * for a folder that does not exist.
 */
#include "plumacast/os/disk_space.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace plumacast::recorder {
namespace {

TEST(DiskFreeBytes, MatchesStatvfsAndReportsMissingFolders) {
  auto free = os::disk_free_bytes("/tmp");
  ASSERT_TRUE(free);
  struct statvfs info {};
  ASSERT_EQ(::statvfs("/tmp", &info), 0);
  // f_bavail is counted in units of f_frsize; the cast comes first so the product is 64 bits wide.
  const std::uint64_t expected = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  // Other processes write meanwhile; the two readings are close, not equal.
  EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(expected), 64.0 * 1024 * 1024);
  auto missing = os::disk_free_bytes("/nonexistent/plumacast/folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace plumacast::recorder
