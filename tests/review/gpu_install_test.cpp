#include "plumacast/review/gpu_install.hpp"

#include <gtest/gtest.h>

#include "gpu_set_fixture.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using review_test::TestSet;
using review_test::write_file;

// A complete set moved to `folder` (below the test's root), as an
// interrupted installation leaves it.
struct Leftover : TestSet {
  fs::path root = dir.path() / "review-accelerators";
  explicit Leftover(const std::string& relative) {
    fs::create_directories((root / relative).parent_path());
    fs::rename(folder, root / relative);
    folder = root / relative;
  }
};

std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(GpuInstallCleanUp, RemovesOnlyAStagingOrSetAsideFolderDirectlyInRoot) {
  struct Case {
    const char* folder;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".stage-0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {".old-7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
      {".stage-", true},
      {"cuda12-1.9.1", false},
      {"stage-x", false},
      {".Stage-x", false},
      {"sub/.stage-x", false},
  };
  for (const auto& c : cases) {
    Leftover left(c.folder);
    remove_install_dir(left.root, left.folder, left.manifest);
    EXPECT_EQ(!fs::exists(left.folder), c.removed) << c.folder;
    if (!c.removed) {
      EXPECT_EQ(entries(left.folder), 10u) << c.folder;
    }
  }
  // The root itself is never its own child.
  Leftover left(".stage-a");
  remove_install_dir(left.root, left.root, left.manifest);
  EXPECT_TRUE(fs::exists(left.folder / "libwhisper.so.1"));
}

TEST(GpuInstallCleanUp, KeepsWhatTheManifestDoesNotNameAndNeverFollowsLinks) {
  {
    Leftover left(".old-a");
    write_file(left.folder / "notes.txt", "kept");
    remove_install_dir(left.root, left.folder, left.manifest);
    ASSERT_TRUE(fs::exists(left.folder));
    EXPECT_EQ(entries(left.folder), 1u);
    EXPECT_TRUE(fs::exists(left.folder / "notes.txt"));
  }
  {
    // A component that is a link: the link and its target stay.
    Leftover left(".stage-a");
    const fs::path outside = left.dir.path() / "outside";
    fs::rename(left.file(4), outside);
    fs::create_symlink(outside, left.file(4));
    remove_install_dir(left.root, left.folder, left.manifest);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(left.file(4)));
    EXPECT_EQ(entries(left.folder), 1u);
  }
  {
    // A component name that is a folder: nothing inside it is touched.
    Leftover left(".stage-a");
    fs::remove(left.file(0));
    fs::create_directory(left.file(0));
    write_file(left.file(0) / "inner", "x");
    remove_install_dir(left.root, left.folder, left.manifest);
    EXPECT_TRUE(fs::exists(left.file(0) / "inner"));
    EXPECT_EQ(entries(left.folder), 1u);
  }
  {
    // A staging name that is a link to a full folder elsewhere.
    Leftover left("real");
    const fs::path link = left.root / ".stage-a";
    fs::create_directory_symlink(left.folder, link);
    remove_install_dir(left.root, link, left.manifest);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(entries(left.folder), 10u);
  }
  {
    // A partial set (the copy stopped half way) goes entirely.
    Leftover left(".stage-a");
    for (std::size_t i = 5; i < 10; ++i) fs::remove(left.file(i));
    remove_install_dir(left.root, left.folder, left.manifest);
    EXPECT_FALSE(fs::exists(left.folder));
  }
}

}  // namespace
}  // namespace plumacast::review
