/*
 * Checks that make_private_folder leaves mode 0700 on a folder it creates and on one that was
 * 0755, and that its error names the folder.
 */
#include "plumacast/os/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "../support/temp_dir.hpp"

namespace plumacast::os {
namespace {

// Gives 0 when stat fails, so a missing folder cannot pass for 0700.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
}

TEST(PrivateFolder, NewAndExistingFoldersBecomeOwnerOnly) {
  test_support::TempDir dir;
  const auto fresh = dir.path() / "a" / "data";
  ASSERT_TRUE(make_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  const auto old = dir.path() / "old";
  std::filesystem::create_directories(old);
  ::chmod(old.c_str(), 0755);
  ASSERT_TRUE(make_private_folder(old));
  EXPECT_EQ(mode_of(old), 0700u);

  const auto file = dir.path() / "file";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  // A regular file as parent makes creation fail for root too.
  auto st = make_private_folder(file / "sub");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find((file / "sub").string()), std::string::npos);
}

}  // namespace
}  // namespace plumacast::os
