#pragma once
// A folder holding the ten GPU runtime names with small distinct contents,
// and a manifest that pins them with digests of the sha256sum tool (not of
// our own code).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../store/store_fixture.hpp"
#include "plumacast/review/gpu/manifest.hpp"

namespace plumacast::review_test {

namespace gpu_fs = std::filesystem;
using review::gpu::kComponentNames;
using review::gpu::Manifest;

inline std::string sha256sum(const gpu_fs::path& file) {
  auto r = store_test::run_program({"sha256sum", file.string()}, "");
  EXPECT_EQ(r.exit_status, 0) << r.output;
  return r.output.substr(0, 64);
}

inline void write_file(const gpu_fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

struct TestSet {
  store_test::TempDir dir;
  gpu_fs::path folder = dir.path() / "set";
  Manifest manifest;
  TestSet() {
    gpu_fs::create_directories(folder);
    for (std::size_t i = 0; i < review::gpu::kComponentNames.size(); ++i) {
      const gpu_fs::path file = folder / std::string(review::gpu::kComponentNames[i]);
      // One component crosses the 64 KiB read size.
      write_file(file, std::string(i == 3 ? 70'000 + i : 100 + i, static_cast<char>('a' + i)));
      manifest.components.push_back(
          {std::string(review::gpu::kComponentNames[i]), gpu_fs::file_size(file), sha256sum(file)});
    }
    manifest.package = {"https://example.invalid/set.zip", 1, std::string(64, '0')};
  }
  gpu_fs::path file(std::size_t i) const {
    return folder / std::string(review::gpu::kComponentNames[i]);
  }
};

// Packs files of the set's folder as "Release/<name>" with the zip tool;
// `options` come before the archive's name ("-0" stored, "-P" a password).
// `names` default to the ten components.
inline void make_zip(const TestSet& set, const gpu_fs::path& zip,
                     const std::vector<std::string>& options, std::vector<std::string> names = {}) {
  if (names.empty())
    names.assign(review::gpu::kComponentNames.begin(), review::gpu::kComponentNames.end());
  const gpu_fs::path source = zip.string() + ".src";
  gpu_fs::remove_all(source);
  gpu_fs::create_directories(source / "Release");
  for (const auto& name : names) {
    gpu_fs::copy_file(set.folder / name, source / "Release" / name);
  }
  std::vector<std::string> args = {"sh", "-c", "cd \"$0\" && exec zip -q -X \"$@\"",
                                   source.string()};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(gpu_fs::absolute(zip).string());
  for (const auto& name : names) args.push_back("Release/" + name);
  gpu_fs::remove(zip);
  auto r = store_test::run_program(args, "");
  ASSERT_EQ(r.exit_status, 0) << r.output;
  gpu_fs::remove_all(source);
}

// Pins the manifest's package to the archive as it now is.
inline void pin_package(Manifest& manifest, const gpu_fs::path& zip) {
  manifest.package.size = gpu_fs::file_size(zip);
  manifest.package.sha256 = sha256sum(zip);
}

}  // namespace plumacast::review_test
