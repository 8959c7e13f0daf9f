/*
 * Parses the pinned list of GPU libraries and checks folders against it. The parser accepts either
 * blank text or a complete list in the fixed order, so later checks can rely on every field being
 * filled. Folder checks build on one another: the metadata of a single path, then presence and
 * size of all components, then the exact set of names and the digests. The built-in list is parsed
 * once on first use and shared.
 */
#include "plumacast/review/gpu/manifest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "plumacast/base/json.hpp"

namespace plumacast::review::gpu {

namespace {

// The included file supplies the initialiser itself, so it must hold a string literal.
constexpr std::string_view kBuiltinText =
#include "plumacast/review/gpu/builtin_manifest.inc"
    ;

base::Error system_error(int err) {
  return base::Error{std::strerror(err)};
}

// Upper-case digits are refused because digests are later compared as plain strings with the
// lower-case output of file_sha256_hex.
bool is_digest(const std::string& s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One member of an object, of the wanted kind; nothing when it is missing
// or of another kind.
const base::json::Value* member(const base::json::Value& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

base::Result<std::string> digest_member(const base::json::Value& object, std::string_view where) {
  const auto* v = member(object, "sha256");
  if (!v || !v->is_string() || !is_digest(v->get<std::string>()))
    return base::fail("显卡组件清单无效：" + std::string(where) + " 的 sha256");
  return v->get<std::string>();
}

base::Result<std::uint64_t> size_member(const base::json::Value& object, std::string_view where) {
  const auto* v = member(object, "size");
  // The unsigned test refuses negative numbers, fractions and strings; zero is refused as well.
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() == 0)
    return base::fail("显卡组件清单无效：" + std::string(where) + " 的 size");
  return v->get<std::uint64_t>();
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// Stops at the first problem and returns no partly filled manifest. Blank text succeeds with an
// empty one, so a caller must ask offered() and not rely on success alone.
base::Result<Manifest> parse_manifest(std::string_view text) {
  if (blank(text)) return Manifest{};
  auto value = base::json::parse(text, base::json::Repeats::last_wins);
  if (!value) return base::fail("显卡组件清单无效：" + value.error().message);
  if (!value->is_object()) return base::fail("显卡组件清单无效：不是对象");
  const auto* rows = member(*value, "components");
  if (!rows || !rows->is_array() || rows->size() != kComponentNames.size())
    return base::fail("显卡组件清单无效：components 须列出 10 个组件");
  Manifest m;
  // The position decides the expected name: row 0 must be "libcudart.so.12", and two swapped rows
  // fail. Messages count rows from 1.
  for (std::size_t i = 0; i < kComponentNames.size(); ++i) {
    const auto& row = (*rows)[i];
    const std::string expected(kComponentNames[i]);
    const auto* name = row.is_object() ? member(row, "name") : nullptr;
    if (!name || !name->is_string() || name->get<std::string>() != expected)
      return base::fail("显卡组件清单无效：第 " + std::to_string(i + 1) + " 个组件应为 " +
                        expected);
    auto size = size_member(row, expected);
    if (!size) return std::unexpected(size.error());
    auto digest = digest_member(row, expected);
    if (!digest) return std::unexpected(digest.error());
    m.components.push_back({expected, *size, std::move(*digest)});
  }
  const auto* package = member(*value, "package");
  if (!package || !package->is_object()) return base::fail("显卡组件清单无效：缺少 package");
  const auto* url = member(*package, "url");
  if (!url || !url->is_string() || !url->get<std::string>().starts_with("https://") ||
      url->get<std::string>().size() == 8)
    return base::fail("显卡组件清单无效：package 的 url 须为 https 地址");
  m.package.url = url->get<std::string>();
  auto size = size_member(*package, "package");
  if (!size) return std::unexpected(size.error());
  m.package.size = *size;
  auto digest = digest_member(*package, "package");
  if (!digest) return std::unexpected(digest.error());
  m.package.sha256 = std::move(*digest);
  return m;
}

std::string_view builtin_text() {
  return kBuiltinText;
}

const Manifest& builtin() {
  static const Manifest manifest = [] {
    auto m = parse_manifest(kBuiltinText);
    // A text that does not parse ends as the empty manifest, so offered() is false and all_present
    // finds nothing.
    return m ? std::move(*m) : Manifest{};
  }();
  return manifest;
}

base::Result<struct ::stat> check_path(const std::filesystem::path& path, bool expect_folder) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::fail("显卡组件缺失");
  // lstat describes a link itself, so a link never passes as a folder or regular file, whatever it
  // points to. The metadata is returned so that callers can compare sizes without a second call.
  const bool right_kind = expect_folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (S_ISLNK(st.st_mode) || !right_kind) return base::fail("显卡组件路径类型异常");
  return st;
}

bool all_present(const std::filesystem::path& folder, const Manifest& manifest) {
  // The offered() test must come first: all_of over an empty list is true and would report an
  // empty set as present.
  if (!manifest.offered() || !check_path(folder, true)) return false;
  return std::ranges::all_of(manifest.components, [&](const GpuComponent& c) {
    auto st = check_path(folder / c.name, false);
    return st && static_cast<std::uint64_t>(st->st_size) == c.size;
  });
}

// Goes from cheap to costly: sizes first, then the listing, and only then the reading of every
// file for its digest.
base::Status verify_dir(const std::filesystem::path& folder, const Manifest& manifest) {
  if (!all_present(folder, manifest)) return base::fail("显卡组件不完整，请重新安装");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::unexpected(system_error(errno));
  std::size_t entries = 0;
  bool unknown = false;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::unexpected(system_error(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    unknown = unknown || std::ranges::none_of(manifest.components, [&](const GpuComponent& c) {
                return c.name == name;
              });
  }
  // Both tests are needed for an exact match: no name outside the manifest, and as many entries as
  // components. Hidden files count too, since only "." and ".." are skipped.
  if (unknown || entries != manifest.components.size())
    return base::fail("显卡组件目录包含未确认文件，请重新安装");
  for (const auto& c : manifest.components) {
    auto digest = file_sha256_hex(folder / c.name);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != c.sha256) return base::fail("显卡组件校验失败，请重新安装");
  }
  return {};
}

base::Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(errno));
  struct Closer {
    // Closes the descriptor on every return below, including read errors.
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return base::fail("SHA-256 初始化失败");
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read has consumed nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each byte gives two characters, high half first: 0x3f becomes "3f", and the 32 bytes of
  // SHA-256 become 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace plumacast::review::gpu
