/*
 * Runs the GPU manifest parser, the folder checks and the lookup of the installed set against real
 * files in temporary folders. A TestSet supplies ten small components and a manifest pinning their
 * sizes and digests; the tests turn that manifest into JSON and spoil it, or damage the folder,
 * and compare the exact error text. The quick check all_present and the full check verify_dir are
 * asked about the same folder, which shows the faults that the quick one lets through. The damage
 * is done to a copy of the JSON or to a new set per case, so one fault cannot leak into the next.
 */
#include "plumacast/review/gpu/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../support/folder_app.hpp"
#include "gpu_set_fixture.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/review/gpu_runtime.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using review_test::sha256sum;
using review_test::TestSet;
using review_test::write_file;
using store_test::TempDir;

// Folds a result into one string, so that success ("ok") and the exact error text can be compared
// by the same EXPECT_EQ.
template <class T>
std::string error_of(const base::Result<T>& st) {
  return st ? "ok" : st.error().message;
}

// Rows keep the manifest's order, which matters to the parser: the "two swapped" case below is
// refused for its order alone.
base::json::Value manifest_json(const review::gpu::Manifest& m) {
  base::json::Value rows = base::json::Value::array();
  for (const auto& c : m.components)
    rows.push_back({{"name", c.name}, {"size", c.size}, {"sha256", c.sha256}});
  return {{"components", rows},
          {"package",
           {{"url", m.package.url}, {"size", m.package.size}, {"sha256", m.package.sha256}}}};
}

TEST(GpuManifest, ParsesTheBuildDataAndRefusesAnythingElse) {
  TestSet set;
  // Text of nothing but white space is a valid manifest that offers no set, not a parse error.
  auto blank = review::gpu::parse_manifest(" \n");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->offered());

  const base::json::Value good = manifest_json(set.manifest);
  auto parsed = review::gpu::parse_manifest(good.dump());
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->components.size(), 10u);
  // Spot checks at different rows: name, size and digest must each land in the row they were
  // written to.
  EXPECT_EQ(parsed->components[4].name, "libnvrtc.so.12");
  EXPECT_EQ(parsed->components[3].size, set.manifest.components[3].size);
  EXPECT_EQ(parsed->components[9].sha256, set.manifest.components[9].sha256);
  EXPECT_EQ(parsed->package.url, "https://example.invalid/set.zip");

  struct Case {
    const char* what;
    std::function<void(base::json::Value&)> spoil;
  };
  // Each entry spoils one thing in a manifest known to parse, so a refusal can be put down to that
  // edit. The near misses are deliberate: erase(9) leaves nine rows of ten, and the short digest
  // has 63 digits where 64 are needed.
  const std::vector<Case> cases = {
      {"nine components", [](base::json::Value& v) { v["components"].erase(9); }},
      {"two swapped",
       [](base::json::Value& v) { std::swap(v["components"][0], v["components"][1]); }},
      {"another name",
       [](base::json::Value& v) { v["components"][9]["name"] = "libwhisper.so.2"; }},
      {"upper-case digest",
       [](base::json::Value& v) { v["components"][2]["sha256"] = std::string(64, 'A'); }},
      {"short digest",
       [](base::json::Value& v) { v["components"][2]["sha256"] = std::string(63, 'a'); }},
      {"size zero", [](base::json::Value& v) { v["components"][5]["size"] = 0; }},
      {"negative size", [](base::json::Value& v) { v["components"][5]["size"] = -4; }},
      {"size as text", [](base::json::Value& v) { v["components"][5]["size"] = "4"; }},
      {"http package",
       [](base::json::Value& v) { v["package"]["url"] = "http://example.invalid/a.zip"; }},
      {"bare scheme", [](base::json::Value& v) { v["package"]["url"] = "https://"; }},
      {"no package", [](base::json::Value& v) { v.erase("package"); }},
      {"package digest", [](base::json::Value& v) { v["package"]["sha256"] = "00"; }},
  };
  for (const auto& c : cases) {
    base::json::Value v = good;
    c.spoil(v);
    EXPECT_FALSE(review::gpu::parse_manifest(v.dump())) << c.what;
  }
  // JSON of the wrong shape and JSON cut off midway must both come back as an error result; an
  // exception would fail the test.
  EXPECT_FALSE(review::gpu::parse_manifest("[]"));
  EXPECT_FALSE(review::gpu::parse_manifest("{\"components\":"));
}

// The build's configured text is usable: a manifest given to the build that
// does not parse would otherwise make the build offer nothing unnoticed.
TEST(GpuManifest, TheBuiltInManifestParses) {
  auto parsed = review::gpu::parse_manifest(review::gpu::builtin_text());
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Either answer is fine here, as a blank text parses too; the two routes to the built-in
  // manifest only have to agree.
  EXPECT_EQ(parsed->offered(), review::gpu::builtin().offered());
}

TEST(GpuManifest, ACompleteSetPassesAndTheDigestMatchesTheTool) {
  TestSet set;
  // Called without a namespace: argument-dependent lookup finds both functions through the type of
  // set.manifest.
  EXPECT_TRUE(all_present(set.folder, set.manifest));
  EXPECT_EQ(error_of(verify_dir(set.folder, set.manifest)), "ok");
  // Component 3 is 70,003 bytes long, more than the 65,536 of one read, so the digest has to be
  // carried across reads.
  auto digest = review::gpu::file_sha256_hex(set.file(3));
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256sum(set.file(3)));
  // An empty manifest has nothing present, however full the folder.
  EXPECT_FALSE(review::gpu::all_present(set.folder, review::gpu::Manifest{}));
  EXPECT_EQ(error_of(review::gpu::verify_dir(set.folder, review::gpu::Manifest{})),
            "显卡组件不完整，请重新安装");
}

TEST(GpuManifest, FolderFaultsGiveTheirTexts) {
  // `present` is the answer expected of all_present, `verified` the error text expected of
  // verify_dir. They part where every component has its name and size: an extra entry or a changed
  // byte leaves `present` true while verify_dir still fails.
  struct Case {
    const char* what;
    std::function<void(const TestSet&)> spoil;
    bool present;
    const char* verified;
  };
  const std::vector<Case> cases = {
      {"an extra file",
       [](const TestSet& s) { review_test::write_file(s.folder / "notes.txt", "x"); }, true,
       "显卡组件目录包含未确认文件，请重新安装"},
      {"an extra folder", [](const TestSet& s) { fs::create_directory(s.folder / "sub"); }, true,
       "显卡组件目录包含未确认文件，请重新安装"},
      {"a name in other letter case",
       [](const TestSet& s) { fs::rename(s.file(7), s.folder / "LIBGGML.so.0"); }, false,
       "显卡组件不完整，请重新安装"},
      {"a missing file", [](const TestSet& s) { fs::remove(s.file(0)); }, false,
       "显卡组件不完整，请重新安装"},
      {"one byte more", [](const TestSet& s) { std::ofstream(s.file(6), std::ios::app) << 'z'; },
       false, "显卡组件不完整，请重新安装"},
      {"one byte changed",
       [](const TestSet& s) {
         // Opened for reading and writing, because writing alone would empty the file. Component 9
         // is 109 bytes of 'j', so a 'Q' at offset 50 changes the digest but not the size.
         std::fstream f(s.file(9), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(50);
         f.put('Q');
       },
       true, "显卡组件校验失败，请重新安装"},
      {"a component that is a link",
       [](const TestSet& s) {
         // The real file goes to the parent folder, so the set gains no extra entry and the link
         // leads to the right bytes. What is wrong is the kind of the entry.
         fs::rename(s.file(2), s.folder.parent_path() / "real");
         fs::create_symlink(s.folder.parent_path() / "real", s.file(2));
       },
       false, "显卡组件不完整，请重新安装"},
  };
  for (const auto& c : cases) {
    TestSet set;
    c.spoil(set);
    EXPECT_EQ(all_present(set.folder, set.manifest), c.present) << c.what;
    EXPECT_EQ(error_of(verify_dir(set.folder, set.manifest)), c.verified) << c.what;
  }
}

TEST(GpuManifest, PathTestsReadTheEntryItself) {
  TestSet set;
  // The link leads to a complete set, so a check that followed it would pass.
  const fs::path link = set.dir.path() / "linked";
  fs::create_directory_symlink(set.folder, link);
  EXPECT_EQ(error_of(review::gpu::check_path(link, true)), "显卡组件路径类型异常");
  EXPECT_FALSE(all_present(link, set.manifest));
  EXPECT_EQ(error_of(verify_dir(link, set.manifest)), "显卡组件不完整，请重新安装");

  // The flag says which kind is wanted: true a folder, false a plain file. Either mismatch gives
  // the same text, while a missing entry has its own.
  EXPECT_EQ(error_of(review::gpu::check_path(set.folder, false)), "显卡组件路径类型异常");
  EXPECT_EQ(error_of(review::gpu::check_path(set.file(0), true)), "显卡组件路径类型异常");
  EXPECT_EQ(error_of(review::gpu::check_path(set.folder / "none", false)), "显卡组件缺失");
  auto st = review::gpu::check_path(set.file(1), false);
  ASSERT_TRUE(st);
  // Success hands back the entry's stat record, here with the 101 bytes of component 1.
  EXPECT_EQ(static_cast<std::uint64_t>(st->st_size), set.manifest.components[1].size);
}

TEST(GpuRuntimeFolder, InstalledOnlyWhenTheBuildOffersASetAndItIsInPlace) {
  TempDir data;
  test_support::FolderApp app(data.path());
  auto folder = review::gpu_package_dir(app);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, data.path() / "review-accelerators" / "cuda12-1.9.1");
  // Asking for the folder's path must not create anything on disk.
  EXPECT_FALSE(fs::exists(data.path() / "review-accelerators"));

  TestSet set;
  EXPECT_FALSE(review::gpu_installed(app, set.manifest));
  // Only the parent is made, since the rename below gives the set its final name. After it
  // set.folder no longer exists, but set.manifest still describes the moved files.
  fs::create_directories(folder->parent_path());
  fs::rename(set.folder, *folder);
  EXPECT_TRUE(review::gpu_installed(app, set.manifest));
  EXPECT_FALSE(review::gpu_installed(app, review::gpu::Manifest{}));

  // Without a data folder the path is an error, and gpu_installed turns that into a plain "no".
  test_support::FolderApp nowhere("");
  EXPECT_EQ(review::gpu_package_dir(nowhere).error().message, "无法确定应用数据目录");
  EXPECT_FALSE(review::gpu_installed(nowhere, set.manifest));
}

}  // namespace
}  // namespace plumacast::review
