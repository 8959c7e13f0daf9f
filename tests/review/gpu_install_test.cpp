/*
 * Exercises the installation of a set of ten component files from a ZIP archive, the removal of
 * folders an interrupted installation leaves, and the commands that offer both to the user. The
 * fixtures extend a generated set whose manifest holds the sizes and digests an installation must
 * match. A typical test prepares an earlier folder, packs the set, which also pins the manifest to
 * that archive, then damages something and installs. Changing the archive after packing makes the
 * first check refuse it, so tests aimed at a later stage pin it again. Results are judged from the
 * disk with outside tools such as unzip, find and sha256sum.
 */
#include "plumacast/review/gpu_install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "gpu_set_fixture.hpp"
#include "plumacast/review/gpu_runtime.hpp"
#include "review_fixture.hpp"

namespace plumacast::review {
namespace {

namespace fs = std::filesystem;
using review::gpu::kComponentNames;
using review_test::make_zip;
using review_test::pin_package;
using review_test::sha256sum;
using review_test::TestSet;
using review_test::write_file;

// The one sentence expected for every failure that comes after the archive as a whole has passed
// its size and digest check.
constexpr const char* kNotInstalled = "显卡组件未能安装，原有识别功能保留";

// A complete set moved to `folder` (below the test's root), as an
// interrupted installation leaves it.
struct Leftover : TestSet {
  fs::path root = dir.path() / "review-accelerators";
  explicit Leftover(const std::string& relative) {
    // A rename needs the parent of its target to exist. Afterwards folder is pointed at the new
    // place, because the tests go on using the set from there.
    fs::create_directories((root / relative).parent_path());
    fs::rename(folder, root / relative);
    folder = root / relative;
  }
};

// Counts direct entries only, without going into subfolders. A complete set gives 10.
std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(GpuInstallCleanUp, RemovesOnlyAStagingOrSetAsideFolderDirectlyInRoot) {
  struct Case {
    const char* folder;
    bool removed;
  };
  // The name must begin with ".stage-" or ".old-" in exactly this letter case, though nothing need
  // follow the dash. "sub/.stage-x" has a fitting name but its parent is not the root.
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
  // The root is passed as the folder to remove; the component still lying in .stage-a shows that
  // nothing below it was touched.
  remove_install_dir(left.root, left.root, left.manifest);
  EXPECT_TRUE(fs::exists(left.folder / "libwhisper.so.1"));
}

TEST(GpuInstallCleanUp, KeepsWhatTheManifestDoesNotNameAndNeverFollowsLinks) {
  {
    Leftover left(".old-a");
    review_test::write_file(left.folder / "notes.txt", "kept");
    remove_install_dir(left.root, left.folder, left.manifest);
    ASSERT_TRUE(fs::exists(left.folder));
    // The ten named components are gone, and the unknown file keeps the folder from being removed.
    EXPECT_EQ(entries(left.folder), 1u);
    EXPECT_TRUE(fs::exists(left.folder / "notes.txt"));
  }
  {
    // A component that is a link: the link and its target stay.
    Leftover left(".stage-a");
    const fs::path outside = left.dir.path() / "outside";
    // The real component is moved outside and a link takes its name, so following the link would
    // delete a file beyond the folder. The nine ordinary components still go, which leaves one
    // entry.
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
    // The name is one the manifest lists, but removal applies to ordinary files, so this folder
    // and its contents stay while the other nine components go.
    fs::create_directory(left.file(0));
    review_test::write_file(left.file(0) / "inner", "x");
    remove_install_dir(left.root, left.folder, left.manifest);
    EXPECT_TRUE(fs::exists(left.file(0) / "inner"));
    EXPECT_EQ(entries(left.folder), 1u);
  }
  {
    // A staging name that is a link to a full folder elsewhere.
    Leftover left("real");
    const fs::path link = left.root / ".stage-a";
    // The link's name and place would both qualify for removal. All ten entries behind it must
    // survive, and so must the link itself.
    fs::create_directory_symlink(left.folder, link);
    remove_install_dir(left.root, link, left.manifest);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(entries(left.folder), 10u);
  }
  {
    // A partial set (the copy stopped half way) goes entirely.
    Leftover left(".stage-a");
    // Components 5 to 9 were never written. Their absence must not stop the removal of the first
    // five or of the emptied folder.
    for (std::size_t i = 5; i < 10; ++i) fs::remove(left.file(i));
    remove_install_dir(left.root, left.folder, left.manifest);
    EXPECT_FALSE(fs::exists(left.folder));
  }
}

// A set, its archive and the folders an installation works in.
struct Install : TestSet {
  // The "data" folder above the root is not created here, so a test can tell from its absence that
  // an installation wrote nothing.
  fs::path root = dir.path() / "data" / "review-accelerators";
  fs::path target = root / "cuda12-1.9.1";
  fs::path zip = dir.path() / "package.zip";

  // Call this after the set's files have their final contents, since the archive is built from
  // them and the manifest is then pinned to the finished archive. The component sizes and digests
  // in the manifest stay those of the original set.
  void pack(const std::vector<std::string>& options, std::vector<std::string> names = {}) {
    review_test::make_zip(*this, zip, options, std::move(names));
    review_test::pin_package(manifest, zip);
  }
  // An earlier installation that does not verify (it holds one more file),
  // so an installation goes on to the archive and then swaps it out.
  void earlier_with_extra() {
    fs::create_directories(root);
    // This copies the set as it is now, so it has to run before a test damages the source files.
    fs::copy(folder, target);
    review_test::write_file(target / "notes.txt", "kept");
  }
  base::Result<fs::path> install() { return install_gpu_package(zip, root, manifest); }
  // What the find tool sees of staging and set-aside folders.
  std::string leftovers() {
    if (!fs::exists(root)) return "";
    auto r = store_test::run_program(
        {"find", root.string(), "-name", ".stage-*", "-o", "-name", ".old-*"}, "");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    return r.output;
  }
  // The digests of every file in a folder, by the sha256sum tool.
  static std::map<std::string, std::string> sums(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      out[e.path().filename().string()] = review_test::sha256sum(e.path());
    }
    return out;
  }
  // The same form as sums, taken from the manifest, so a finished installation can be compared
  // with it in one step.
  std::map<std::string, std::string> component_sums() const {
    std::map<std::string, std::string> out;
    for (const auto& c : manifest.components) out[c.name] = c.sha256;
    return out;
  }
};

// Turns success into "ok", so that an unexpected success shows up as a readable mismatch against
// the expected message.
template <class T>
std::string text_of(const base::Result<T>& r) {
  return r ? "ok" : r.error().message;
}

TEST(GpuInstall, InstallsStoredAndDeflatedArchivesAndIgnoresOtherEntries) {
  // With zip, -0 stores the entries and -9 deflates them, so both ways of reading an entry are
  // run.
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"-0"}, std::vector<std::string>{"-9"}}) {
    Install in;
    review_test::write_file(in.folder / "README.txt", "other entries are ignored");
    // The entries are out of the manifest's order and begin with a file it does not list, so the
    // installer has to find them by name, not by position.
    in.pack(options,
            {"README.txt", "libggml.so.0", "libcudart.so.12", "libcublasLt.so.12",
             "libcublas.so.12", "libnvrtc-builtins.so.12.4", "libnvrtc.so.12", "libggml-base.so.0",
             "libggml-cpu.so.0", "libggml-cuda.so.0", "libwhisper.so.1"});
    // The archive must be sound in the eyes of unzip first; otherwise a failure below would say
    // nothing about the installer.
    auto tested = store_test::run_program({"unzip", "-tq", in.zip.string()}, "");
    ASSERT_EQ(tested.exit_status, 0) << tested.output;
    auto done = in.install();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(*done, fs::canonical(in.target));
    EXPECT_EQ(Install::sums(in.target), in.component_sums()) << options[0];
    EXPECT_EQ(in.leftovers(), "");
    EXPECT_TRUE(review::gpu::verify_dir(in.target, in.manifest));
  }
}

TEST(GpuInstall, RefusesAWrongFileBeforeWritingAnything) {
  struct Case {
    const char* what;
    std::function<void(Install&)> change;
    const char* text;
  };
  // These changes are made after packing, so the manifest still describes the archive as it was.
  // The first row alters the expected size instead of the file, and the second overwrites one byte
  // in place, which keeps the size and leaves only the digest to differ.
  const std::vector<Case> cases = {
      {"another size", [](Install& in) { in.manifest.package.size += 1; },
       "请选择指定版本的显卡组件ZIP包"},
      {"same size, other bytes",
       [](Install& in) {
         std::fstream f(in.zip, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('\x7f');
       },
       "显卡组件压缩包校验失败，请重新下载官方包"},
      {"a link to the archive",
       [](Install& in) {
         fs::rename(in.zip, in.dir.path() / "real.zip");
         fs::create_symlink(in.dir.path() / "real.zip", in.zip);
       },
       "显卡组件路径类型异常"},
      {"a folder",
       [](Install& in) {
         fs::remove(in.zip);
         fs::create_directory(in.zip);
       },
       "显卡组件路径类型异常"},
      {"no file", [](Install& in) { fs::remove(in.zip); }, "显卡组件缺失"},
  };
  for (const auto& c : cases) {
    Install in;
    in.pack({"-0"});
    c.change(in);
    EXPECT_EQ(text_of(in.install()), c.text) << c.what;
    // The parent of the root is checked, so even creating the empty folders on the way would count
    // as a write.
    EXPECT_FALSE(fs::exists(in.root.parent_path())) << c.what;
  }
}

// Every failure once the staging folder exists: one sentence, no staging or
// set-aside folder left, the earlier folder as it was.
TEST(GpuInstall, AFailedExtractionLeavesTheEarlierFolderAsItWas) {
  const std::string whisper = "libwhisper.so.1";
  struct Case {
    const char* what;
    std::function<void(Install&)> make;
  };
  const std::vector<Case> cases = {
      {"an entry missing",
       [](Install& in) {
         // Leaves out the last of the component names; the other nine entries are good, yet the
         // whole installation must fail.
         std::vector<std::string> names(review::gpu::kComponentNames.begin(),
                                        review::gpu::kComponentNames.end() - 1);
         in.pack({"-0"}, names);
       }},
      {"an entry named in another letter case",
       [&](Install& in) {
         // The file is renamed on disk because zip takes the entry name from there. The archive
         // again has ten entries with the right bytes, so only the letter case of one name is
         // wrong.
         fs::rename(in.folder / whisper, in.folder / "libWhisper.so.1");
         std::vector<std::string> names(review::gpu::kComponentNames.begin(),
                                        review::gpu::kComponentNames.end() - 1);
         names.push_back("libWhisper.so.1");
         in.pack({"-0"}, names);
       }},
      {"encrypted entries",
       [](Install& in) {
         // The option -P makes zip encrypt the entries with the password that follows.
         in.pack({"-P", "secret"});
       }},
      {"bzip2 entries",
       [](Install& in) {
         // A well-formed archive, but its method is neither stored nor deflated.
         in.pack({"-Z", "bzip2"});
       }},
      {"an entry one byte longer",
       [](Install& in) {
         // The manifest keeps the old size, so the entry is one byte longer than it allows.
         review_test::write_file(in.file(2), std::string(in.manifest.components[2].size + 1, 'c'));
         in.pack({"-0"});
       }},
      {"an entry of the right size and other bytes",
       [](Install& in) {
         // The length still fits the manifest, so only the digest can tell that the contents are
         // wrong.
         review_test::write_file(in.file(7), std::string(in.manifest.components[7].size, 'Z'));
         in.pack({"-9"});
       }},
      {"a stored entry whose CRC-32 does not match its bytes",
       [](Install& in) {
         in.pack({"-0"});
         // The bytes stay right (they would pass the digests); only the
         // recorded CRC-32, as unzip lists it, is changed in both headers.
         auto listed = store_test::run_program({"unzip", "-v", in.zip.string()}, "");
         const auto line = listed.output.find("Release/libnvrtc.so.12");
         ASSERT_NE(line, std::string::npos) << listed.output;
         // In the listing the CRC is eight hex digits followed by two spaces and the name, so it
         // starts ten characters before the name.
         const std::string crc_hex = listed.output.substr(line - 10, 8);
         std::string crc(4, '\0');
         // The listing prints the highest byte first while ZIP stores the lowest first, so the
         // pairs are filled in from the back: 1a2b3c4d becomes the bytes 4d 3c 2b 1a.
         for (int i = 0; i < 4; ++i) {
           crc[3 - i] = static_cast<char>(std::stoi(crc_hex.substr(i * 2, 2), nullptr, 16));
         }
         std::ifstream f(in.zip, std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(f)), {});
         f.close();
         int replaced = 0;
         for (auto at = bytes.find(crc); at != std::string::npos; at = bytes.find(crc, at + 4)) {
           // XOR with a value other than zero is certain to change the byte, and both copies
           // change alike, so the two headers still agree with each other.
           bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
           ++replaced;
         }
         // One copy is in the entry's local header and one in the central directory. Any other
         // count would mean that the search missed a header or hit unrelated bytes.
         ASSERT_EQ(replaced, 2) << crc_hex;
         std::ofstream(in.zip, std::ios::binary | std::ios::trunc) << bytes;
         auto tested = store_test::run_program({"unzip", "-tq", in.zip.string()}, "");
         EXPECT_NE(tested.exit_status, 0) << tested.output;
         // Pinned again so that the altered archive passes the check of the whole file and the
         // entry's own CRC is what stops it.
         review_test::pin_package(in.manifest, in.zip);
       }},
      {"a cut archive",
       [](Install& in) {
         in.pack({"-9"});
         // The central directory is at the end of a ZIP file, so half the file no longer has it.
         // Pinning the shortened file lets it get as far as being opened.
         fs::resize_file(in.zip, fs::file_size(in.zip) / 2);
         review_test::pin_package(in.manifest, in.zip);
       }},
  };
  for (const auto& c : cases) {
    Install in;
    in.earlier_with_extra();
    // Taken after the earlier folder is complete and before the damage, so it includes notes.txt
    // as well as the ten components.
    const auto before = Install::sums(in.target);
    c.make(in);
    EXPECT_EQ(text_of(in.install()), kNotInstalled) << c.what;
    EXPECT_EQ(in.leftovers(), "") << c.what;
    EXPECT_EQ(Install::sums(in.target), before) << c.what;
  }
}

TEST(GpuInstall, ReplacesAnEarlierFolderAndKeepsOnlyWhatItCannotName) {
  {
    Install in;
    in.earlier_with_extra();
    in.pack({"-9"});
    ASSERT_TRUE(in.install());
    EXPECT_EQ(Install::sums(in.target), in.component_sums());
    // The set-aside folder stays with the one file it does not know.
    const std::string left = in.leftovers();
    // Each path ends in a newline, so one newline means exactly one folder. The next line cuts it
    // off to get a usable path.
    ASSERT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;
    const fs::path old = left.substr(0, left.size() - 1);
    EXPECT_TRUE(old.filename().string().starts_with(".old-")) << left;
    // The components of the earlier set were removed from the set-aside folder by name, and only
    // notes.txt was left.
    EXPECT_EQ(Install::sums(old).size(), 1u);
    std::ifstream kept(old / "notes.txt");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "kept");
  }
  {
    // An earlier set with one component a byte short goes entirely.
    Install in;
    fs::create_directories(in.root);
    fs::copy(in.folder, in.target);
    // Component 7 is this libggml.so.0. Cut by one byte, it makes the earlier set fail
    // verification, but cleaning up goes by name and not by size or digest, so it is still removed
    // with the rest.
    fs::resize_file(in.target / "libggml.so.0", in.manifest.components[7].size - 1);
    in.pack({"-0"});
    ASSERT_TRUE(in.install());
    EXPECT_EQ(Install::sums(in.target), in.component_sums());
    EXPECT_EQ(in.leftovers(), "");
  }
}

TEST(GpuInstall, AValidInstallationIsKeptWithoutOpeningTheArchive) {
  Install in;
  fs::create_directories(in.root);
  fs::copy(in.folder, in.target);
  struct ::stat before {};
  ASSERT_EQ(::stat(in.target.c_str(), &before), 0);
  // The archive is cut, which only its opening would notice.
  in.pack({"-0"});
  fs::resize_file(in.zip, 100);
  // With the cut file pinned, its size and digest match the manifest, so success here shows that
  // the valid folder was accepted before the archive was read as a ZIP.
  review_test::pin_package(in.manifest, in.zip);
  auto done = in.install();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, fs::canonical(in.target));
  struct ::stat after {};
  ASSERT_EQ(::stat(in.target.c_str(), &after), 0);
  // The same inode means the same folder. A fresh copy swapped in by renaming would have the same
  // contents but another number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(in.leftovers(), "");
}

TEST(GpuInstall, StopsAtALinkOrFileWhereAFolderBelongs) {
  struct Case {
    const char* what;
    std::function<void(Install&)> make;
  };
  // The first link leads to a set that would verify if it were followed, and the second leads
  // nowhere, which a plain existence test reports as absent. Both must be recognised by looking at
  // the link itself.
  const std::vector<Case> cases = {
      {"package folder a link to a valid set",
       [](Install& in) {
         fs::create_directories(in.root);
         fs::create_directory_symlink(in.folder, in.target);
       }},
      {"package folder a link to nothing",
       [](Install& in) {
         fs::create_directories(in.root);
         fs::create_directory_symlink(in.dir.path() / "gone", in.target);
       }},
      {"package folder a file",
       [](Install& in) {
         fs::create_directories(in.root);
         review_test::write_file(in.target, "x");
       }},
      {"root a link",
       [](Install& in) {
         fs::create_directories(in.dir.path() / "elsewhere");
         fs::create_directories(in.root.parent_path());
         fs::create_directory_symlink(in.dir.path() / "elsewhere", in.root);
       }},
  };
  for (const auto& c : cases) {
    Install in;
    c.make(in);
    in.pack({"-0"});
    // The source set is what the first link points to, so unchanged digests show that nothing was
    // written or removed through it.
    const auto before = Install::sums(in.folder);
    EXPECT_EQ(text_of(in.install()), "显卡组件路径类型异常") << c.what;
    EXPECT_EQ(Install::sums(in.folder), before) << c.what;
    EXPECT_EQ(in.leftovers(), "") << c.what;
  }
}

// The install and download commands over a real core, with an application
// whose dialog and browser answer from the test.
class GpuCommands : public review_test::ReviewTest {
 protected:
  void SetUp() override {
    review_test::ReviewTest::SetUp();
    // The application's data folder is set to the one above the fixture's root, so the commands
    // install into the same place that set_ examines.
    app().data = set_.dir.path() / "data";
    set_.pack({"-9"});
  }
  Install set_;
};

TEST_F(GpuCommands, InstallOpensTheDialogAndInstallsTheChosenArchive) {
  // The outer optional holds an answer and the inner one is empty, which stands for a cancelled
  // dialog. That is no error: the command returns the text false and creates no folder.
  app().open_answer = std::optional<std::string>();
  EXPECT_EQ(install_review_gpu_command(core(), set_.manifest), "false");
  ASSERT_TRUE(app().last_dialog);
  EXPECT_EQ(app().last_dialog->title, "选择下载的显卡组件ZIP包");
  EXPECT_EQ(app().last_dialog->filter_name, "显卡组件");
  EXPECT_EQ(app().last_dialog->extensions, std::vector<std::string>{"zip"});
  EXPECT_FALSE(fs::exists(set_.root));
  EXPECT_FALSE(gpu_installed(app(), set_.manifest));

  app().open_answer = std::optional<std::string>(set_.zip.string());
  EXPECT_EQ(install_review_gpu_command(core(), set_.manifest), "true");
  EXPECT_TRUE(gpu_installed(app(), set_.manifest));
  EXPECT_EQ(Install::sums(set_.target), set_.component_sums());
  // Once more: already valid.
  EXPECT_EQ(install_review_gpu_command(core(), set_.manifest), "true");

  // A dialog that fails, unlike one that is cancelled, comes back as an error with its message
  // unchanged.
  app().open_answer = base::fail("对话框无法打开");
  EXPECT_EQ(text_of(install_review_gpu_command(core(), set_.manifest)), "对话框无法打开");
}

TEST_F(GpuCommands, InstallIsRefusedBeforeTheDialogWhileTranscriptWorkIsUnderWay) {
  app().open_answer = std::optional<std::string>(set_.zip.string());
  struct Case {
    const char* what;
    std::function<void(core::ReviewState&)> busy;
  };
  // Each row sets just one sign of activity, and any one of them is enough to refuse the
  // installation.
  const std::vector<Case> cases = {
      {"a job waiting", [](core::ReviewState& s) { s.queue.waiting.emplace_back(); }},
      {"a job running", [](core::ReviewState& s) { s.queue.running_job_id = "job"; }},
      {"the queue worker active", [](core::ReviewState& s) { s.queue.worker_active = true; }},
  };
  for (const auto& c : cases) {
    {
      // The queue is changed under its mutex, and the inner block releases the lock before the
      // command runs.
      std::lock_guard lock(core().review.queue_mutex);
      c.busy(core().review);
    }
    EXPECT_EQ(text_of(install_review_gpu_command(core(), set_.manifest)),
              "请先结束逐字稿任务再安装显卡组件")
        << c.what;
    std::lock_guard lock(core().review.queue_mutex);
    // Puts the queue back to its idle state, so the next row is refused for its own reason and not
    // for one left over.
    core().review.queue = core::ReviewQueue{};
  }
  {
    // The queue is idle here; holding the start permit is by itself enough for a refusal.
    auto measuring = core().review.start_permit.try_acquire();
    ASSERT_TRUE(measuring);
    EXPECT_EQ(text_of(install_review_gpu_command(core(), set_.manifest)),
              "请先结束逐字稿任务再安装显卡组件");
  }
  // An archive was ready as the dialog's answer throughout, so a count of zero shows that each
  // refusal came before the user was asked.
  EXPECT_EQ(app().open_dialogs, 0);
  EXPECT_FALSE(fs::exists(set_.root));
}

TEST_F(GpuCommands, PickRefusesAPackageFolderWithoutParent) {
  app().open_answer = std::optional<std::string>(set_.zip.string());
  // A bare name has no parent part, and the parent of "/" is "/" itself, so neither gives a
  // separate root to install below.
  for (const char* folder : {"cuda12-1.9.1", "/"}) {
    EXPECT_EQ(text_of(pick_gpu_package(app(), folder, set_.manifest)), "组件目录无效") << folder;
  }
}

TEST_F(GpuCommands, DownloadOpensThePackageAddress) {
  EXPECT_EQ(download_review_gpu_command(core(), set_.manifest), "null");
  // Success returns the text null and opens exactly one address, the one in the manifest.
  EXPECT_EQ(app().opened_uris, std::vector<std::string>{set_.manifest.package.url});
  app().open_uri_result = base::fail("没有浏览器");
  EXPECT_EQ(text_of(download_review_gpu_command(core(), set_.manifest)), "没有浏览器");
  // A build that offers no set opens nothing.
  EXPECT_EQ(text_of(download_review_gpu_command(core(), review::gpu::Manifest{})),
            "此版本未提供显卡组件，逐字稿使用处理器识别");
  // The second entry is the attempt that failed, which the test application records too. The empty
  // manifest added none.
  EXPECT_EQ(app().opened_uris.size(), 2u);
}

}  // namespace
}  // namespace plumacast::review
