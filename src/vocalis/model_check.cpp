#include "vocalis/model_check.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace vocalis {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{
      static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_mtim.tv_sec),
      static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
      static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

namespace {

constexpr std::string_view kRecordTag = "vocalis-model-pin/1";
constexpr std::size_t kMaxRecordBytes = 512;
// Time stamps come from a clock that advances in ticks of a few
// milliseconds: a write within the same tick as the change before it can
// leave the change time as it was. A file changed less than this long
// before its check is not recorded.
constexpr std::int64_t kSettleSeconds = 1;

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

template <class T>
bool parse_decimal(std::string_view word, T& out) {
  if (word.empty() || word.size() > 20) return false;
  if (word.size() > 1 && word.front() == '0') return false;
  if (word.front() == '-' || word.front() == '+') return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && end == word.data() + word.size();
}

// A folder, or a file in it, that only this user (or root) can have written.
bool owned_and_private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a matching identity can stand for unchanged content: a model
// that another user may rewrite in place is hashed at every start, and so
// is one on a file system whose change time is not a real change time
// (FAT keeps the creation time there, network and FUSE file systems report
// what their server says).
bool identity_is_trustworthy(int fd, const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1UL:  // zfs
    case 0xca451a4eUL:  // bcachefs
      return true;
    default:
      return false;
  }
}

bool settled(const FileIdentity& id, const struct timespec& now) {
  if (id.ctime_sec < now.tv_sec - kSettleSeconds) return true;
  return id.ctime_sec == now.tv_sec - kSettleSeconds && id.ctime_nsec <= now.tv_nsec;
}

UniqueFd open_record_dir(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return {};
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !owned_and_private(st)) return {};
  return dir;
}

// The folder and the two above it inside the cache home, private to this
// user. Existing folders keep their modes: a foreign or shared one simply
// fails the trust test when opened.
UniqueFd create_record_dir(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)::mkdir(path.substr(0, slash).c_str(), 0700);
  }
  (void)::mkdir(path.c_str(), 0700);
  return open_record_dir(path);
}

std::optional<PinRecord> read_record(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_and_private(st) ||
      st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
    return std::nullopt;
  std::array<char, kMaxRecordBytes + 1> buf{};
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == buf.size()) return std::nullopt;
  }
  return parse_record(std::string_view(buf.data(), got));
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A reader sees the old record or the new one, never a part of either.
void write_record(int dir, const std::string& name, const PinRecord& record) {
  const std::string tmp = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(dir, tmp.c_str(), flags, 0600));
  if (fd.get() < 0 && errno == EEXIST) {
    // Left by a worker of the same process id that died mid-write.
    (void)::unlinkat(dir, tmp.c_str(), 0);
    fd = UniqueFd(::openat(dir, tmp.c_str(), flags, 0600));
  }
  if (fd.get() < 0) return;
  const bool ok = write_all(fd.get(), format_record(record)) && ::fsync(fd.get()) == 0;
  fd = UniqueFd();
  if (!ok || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    (void)::unlinkat(dir, tmp.c_str(), 0);
}

plumacast::base::Result<std::vector<std::uint8_t>> read_whole(int fd, std::uint64_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return plumacast::base::fail("model unreadable");
    }
    if (n == 0) return plumacast::base::fail("model unreadable");  // shrank while being read
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

std::string format_record(const PinRecord& r) {
  const FileIdentity& f = r.file;
  std::string out(kRecordTag);
  for (const std::string& word :
       {r.sha256, std::to_string(f.device), std::to_string(f.inode), std::to_string(f.size),
        std::to_string(f.mtime_sec), std::to_string(f.mtime_nsec), std::to_string(f.ctime_sec),
        std::to_string(f.ctime_nsec)}) {
    out.push_back(' ');
    out += word;
  }
  out.push_back('\n');
  return out;
}

std::optional<PinRecord> parse_record(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::vector<std::string_view> words;
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    std::string_view word = text.substr(0, space);
    if (word.empty()) return std::nullopt;
    words.push_back(word);
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
    if (text.empty()) return std::nullopt;  // a trailing space
  }
  if (words.size() != 9 || words[0] != kRecordTag || !is_lower_hex64(words[1])) return std::nullopt;
  PinRecord r;
  r.sha256 = std::string(words[1]);
  FileIdentity& f = r.file;
  if (!parse_decimal(words[2], f.device) || !parse_decimal(words[3], f.inode) ||
      !parse_decimal(words[4], f.size) || !parse_decimal(words[5], f.mtime_sec) ||
      !parse_decimal(words[6], f.mtime_nsec) || !parse_decimal(words[7], f.ctime_sec) ||
      !parse_decimal(words[8], f.ctime_nsec))
    return std::nullopt;
  return r;
}

std::optional<std::string> default_record_dir() {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else {
    return std::nullopt;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/com.plumacast.desktop/vocalis";
}

std::string record_name(std::string_view pin_sha256) {
  return "model-" + std::string(pin_sha256) + ".pin";
}

plumacast::base::Result<CheckedModel> check_model(const std::string& path, const ModelPin& pin,
                                                  const std::optional<std::string>& record_dir,
                                                  const struct timespec& now) {
  CheckedModel model;
  model.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (model.fd.get() < 0) return plumacast::base::fail("model metadata unreadable");
  // Size and identity from the open file itself, so the bytes checked are
  // those measured.
  struct stat st {};
  if (::fstat(model.fd.get(), &st) != 0) return plumacast::base::fail("model metadata unreadable");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != pin.size)
    return plumacast::base::fail("model size differs");
  model.identity = identity_of(st);

  const bool recordable = record_dir && identity_is_trustworthy(model.fd.get(), st);
  const std::string name = record_name(pin.sha256);
  if (recordable) {
    if (UniqueFd dir = open_record_dir(*record_dir); dir.get() >= 0) {
      auto record = read_record(dir.get(), name);
      if (record && record->sha256 == pin.sha256 && record->file == model.identity) return model;
    }
  }

  auto bytes = read_whole(model.fd.get(), pin.size);
  if (!bytes) return std::unexpected(bytes.error());
  if (sha256_hex(*bytes) != pin.sha256) return plumacast::base::fail("model digest differs");
  model.bytes = std::move(*bytes);
  model.digest_computed = true;

  // Recorded only when nothing wrote to the file while it was read.
  struct stat after {};
  if (recordable && ::fstat(model.fd.get(), &after) == 0 && identity_of(after) == model.identity &&
      settled(model.identity, now)) {
    if (UniqueFd dir = create_record_dir(*record_dir); dir.get() >= 0)
      write_record(dir.get(), name, PinRecord{std::string(pin.sha256), model.identity});
  }
  return model;
}

bool still_unchanged(const CheckedModel& model) {
  struct stat st {};
  return ::fstat(model.fd.get(), &st) == 0 && identity_of(st) == model.identity;
}

plumacast::base::Result<std::vector<std::uint8_t>> take_bytes(CheckedModel& model) {
  if (model.digest_computed) return std::move(model.bytes);
  auto bytes = read_whole(model.fd.get(), model.identity.size);
  if (!bytes) return std::unexpected(bytes.error());
  if (!still_unchanged(model)) return plumacast::base::fail("model changed while loading");
  return bytes;
}

}  // namespace vocalis
