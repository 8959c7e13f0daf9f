/*
 * Installs the GPU libraries from a ZIP the user picks. The archive must match the pinned size and
 * digest before it is opened. Its entries are then copied into a staging folder, which is verified
 * as a whole and renamed into place, with the previous folder moved aside first. Staging, old and
 * final folders all lie directly in the same root, so each swap is a rename within one folder.
 * Clean-up goes through one guarded function that deletes only named files.
 */
#include "plumacast/review/gpu_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "plumacast/base/ids.hpp"
#include "plumacast/os/folder_sync.hpp"

namespace plumacast::review {

namespace gm = gpu;
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled = "显卡组件未能安装，原有识别功能保留";
// Entries are looked up below this folder of the archive, as in "Release/libwhisper.so.1", but are
// written to the staging folder without it.
constexpr std::string_view kEntryPrefix = "Release/";

std::unexpected<base::Error> system_error(int err) {
  return base::fail(std::strerror(err));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    // -1 marks a descriptor that was already closed by hand.
    if (fd >= 0) ::close(fd);
  }
};

using Archive = std::unique_ptr<zip_t, void (*)(zip_t*)>;

// The archive's own error texts stay inside: the caller reports one
// sentence for every failure of the extraction.
base::Result<Archive> open_archive(const fs::path& zip_path) {
  int code = 0;
  zip_t* za = ::zip_open(zip_path.c_str(), ZIP_RDONLY, &code);
  if (!za) return base::fail("无法打开压缩包");
  // zip_discard frees the archive without writing anything back, which suits a read-only use.
  return Archive(za, ::zip_discard);
}

// Copies one entry into a new file of the staging folder, never reading
// more than the pinned size and one byte; the last read reaches the entry's
// end, where the reader tests its CRC-32.
base::Status extract_entry(zip_t* za, const gm::GpuComponent& c, const fs::path& stage) {
  const std::string entry = std::string(kEntryPrefix) + c.name;
  // The raw flag compares the name with the bytes stored in the archive, without any character set
  // conversion.
  const zip_int64_t index = ::zip_name_locate(za, entry.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return base::fail("压缩包缺少 " + entry);
  zip_stat_t st;
  ::zip_stat_init(&st);
  if (::zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return base::fail("无法读取 " + entry);
  }
  // libzip fills in a field only when its valid bit is set, so the bits are tested before size and
  // methods are read.
  const bool known = (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_METHOD) &&
                     (st.valid & ZIP_STAT_ENCRYPTION_METHOD);
  if (!known || st.encryption_method != ZIP_EM_NONE ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return base::fail("压缩方式不受支持：" + entry);
  }
  if (st.size != c.size) return base::fail("显卡组件大小异常");

  const fs::path out = stage / c.name;
  // O_EXCL and O_NOFOLLOW make sure that the file is newly created and not reached through an
  // existing link.
  FdCloser fd{::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (fd.fd < 0) return system_error(errno);
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(
      ::zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0), ::zip_fclose);
  if (!in) return base::fail("无法读取 " + entry);

  std::vector<char> buffer(65536);
  // The extra byte exposes an entry longer than declared. For a size of 100, a good entry gives
  // 100 bytes, then a read of 1 returns 0 and ends the loop; a longer one reaches 101 and fails
  // the comparison below.
  const std::uint64_t budget = c.size + 1;
  std::uint64_t copied = 0;
  while (copied < budget) {
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), budget - copied);
    const zip_int64_t n = ::zip_fread(in.get(), buffer.data(), want);
    if (n < 0) return base::fail("读取失败：" + entry);
    if (n == 0) break;
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return system_error(errno);
      }
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  if (copied != c.size) return base::fail("显卡组件读取不完整");
  // release() takes the entry from its owner, so it is closed once and the result of the close can
  // be checked.
  if (::zip_fclose(in.release()) != 0) return base::fail("读取失败：" + entry);
  if (::fsync(fd.fd) != 0) return system_error(errno);
  // The owner is set to -1 before the close, so its destructor cannot close the same number again.
  const int closing = std::exchange(fd.fd, -1);
  if (::close(closing) != 0) return system_error(errno);
  return {};
}

bool exists_no_follow(const fs::path& path) {
  struct ::stat st {};
  // lstat succeeds for a link to nothing as well, so such a link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Steps from opening the archive to the swap; the staging folder exists.
base::Status extract_and_swap(const fs::path& zip_path, const fs::path& root, const fs::path& stage,
                              const fs::path& target, const gm::Manifest& manifest) {
  auto archive = open_archive(zip_path);
  if (!archive) return base::fail(archive.error());
  for (const auto& c : manifest.components) {
    if (auto st = extract_entry(archive->get(), c, stage); !st) return st;
  }
  archive->reset();
  // Checks the files as they now lie on disk, before the installed folder is touched; a failure up
  // to here leaves that folder in place.
  if (auto st = gm::verify_dir(stage, manifest); !st) return st;

  std::optional<fs::path> old;
  if (exists_no_follow(target)) {
    old = root / (".old-" + base::ids::new_uuid_v4());
    // A rename cannot replace a folder that has files in it, so the old one is moved aside under a
    // fresh name.
    if (::rename(target.c_str(), old->c_str()) != 0) return system_error(errno);
  }
  if (::rename(stage.c_str(), target.c_str()) != 0) {
    // errno is saved first because the rename that puts the old folder back may overwrite it.
    const int err = errno;
    if (old) (void)::rename(old->c_str(), target.c_str());
    return system_error(err);
  }
  // The new names are synced before the old folder is deleted.
  os::sync_folder(root);
  if (old) remove_install_dir(root, *old, manifest);
  return {};
}

}  // namespace

base::Result<fs::path> install_gpu_package(const fs::path& zip_path, const fs::path& root,
                                           const gm::Manifest& manifest) {
  auto zip_meta = gm::check_path(zip_path, false);
  if (!zip_meta) return base::fail(zip_meta.error());
  // Not one byte of another file is read: a wrong download is told by its
  // size alone.
  if (static_cast<std::uint64_t>(zip_meta->st_size) != manifest.package.size) {
    return base::fail("请选择指定版本的显卡组件ZIP包");
  }
  auto digest = gm::file_sha256_hex(zip_path);
  if (!digest) return base::fail(digest.error());
  if (digest->size() != 64 || *digest != manifest.package.sha256) {
    return base::fail("显卡组件压缩包校验失败，请重新下载官方包");
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::fail(ec.message());
  if (auto st = gm::check_path(root, true); !st) return base::fail(st.error());
  // The resolved path is used from here on. remove_install_dir compares the parent path as
  // written, so stage and root must share one spelling.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return base::fail(ec.message());

  const fs::path target = canonical_root / gm::kPackageFolderName;
  // A set that already verifies is kept and nothing is written to it.
  if (gm::verify_dir(target, manifest)) return target;
  // Whatever is there, even a link to nothing, must be a plain folder.
  if (exists_no_follow(target)) {
    if (auto st = gm::check_path(target, true); !st) return base::fail(st.error());
  }

  const fs::path stage = canonical_root / (".stage-" + base::ids::new_uuid_v4());
  if (::mkdir(stage.c_str(), 0755) != 0) return system_error(errno);
  base::Status done = extract_and_swap(zip_path, canonical_root, stage, target, manifest);
  // Runs after success and failure alike. After a successful swap the staging name no longer
  // exists, so the call returns at its folder check.
  remove_install_dir(canonical_root, stage, manifest);
  if (!done) return base::fail(kNotInstalled);
  return target;
}

void remove_install_dir(const fs::path& root, const fs::path& folder,
                        const gm::Manifest& manifest) {
  const std::string name = folder.filename().string();
  // The parent and the name prefix must both match before anything is unlinked, so the final
  // package folder can never be removed through this function.
  if (folder.parent_path() != root) return;
  if (!name.starts_with(".stage-") && !name.starts_with(".old-")) return;
  if (!gm::check_path(folder, true)) return;
  for (const auto& c : manifest.components) {
    const auto file = folder / c.name;
    if (gm::check_path(file, false)) ::unlink(file.c_str());
  }
  // Never recursive: whatever the manifest does not name stays with its
  // folder.
  ::rmdir(folder.c_str());
}

base::Result<bool> pick_gpu_package(core::AppHandle& app, const fs::path& package_folder,
                                    const gm::Manifest& manifest) {
  core::AppHandle::SaveDialog dialog;
  dialog.title = "选择下载的显卡组件ZIP包";
  dialog.filter_name = "显卡组件";
  dialog.extensions = {"zip"};
  auto chosen = app.open_file_dialog(dialog);
  if (!chosen) return base::fail(chosen.error());
  if (!*chosen) return false;
  // The parent of "/" is "/" itself, so both tests are needed to refuse a path without a real
  // parent. For "/data/review-accelerators/cuda12-1.9.1" the root passed on is
  // "/data/review-accelerators"; the installer adds its own fixed folder name.
  if (!package_folder.has_parent_path() || package_folder.parent_path() == package_folder) {
    return base::fail("组件目录无效");
  }
  auto installed = install_gpu_package(**chosen, package_folder.parent_path(), manifest);
  if (!installed) return base::fail(installed.error());
  return true;
}

}  // namespace plumacast::review
