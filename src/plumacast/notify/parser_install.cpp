#include "plumacast/notify/parser_install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "plumacast/base/time.hpp"
#include "plumacast/notify/parser_update.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/net.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"
#include "plumacast/store/app_state.hpp"

namespace plumacast::notify {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kDownloadTimeout{90};
constexpr std::chrono::seconds kProbeTimeout{12};
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::string_view kInvalidFile = "解析器更新文件无效";
constexpr std::string_view kProbeFailed = "新的解析器未通过启动检查：";

// One installed helper per process, so one update at a time.
std::mutex g_update;

std::string system_text(int err) {
  return std::generic_category().message(err);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The update file while it is written: hashed as it grows, its first bytes
// kept for the header check, and removed again unless it is kept.
class UpdateFile {
 public:
  explicit UpdateFile(fs::path path) : path_(std::move(path)) {}
  UpdateFile(const UpdateFile&) = delete;
  UpdateFile& operator=(const UpdateFile&) = delete;
  ~UpdateFile() {
    fd_.reset();
    if (created_ && !kept_) ::unlink(path_.c_str());
  }

  // A stale file of an earlier update goes first; the new one never follows
  // a link planted under its name and nobody else may read it half written.
  base::Status create() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return base::fail(system_text(errno));
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) return base::fail(system_text(errno));
    created_ = true;
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
      return base::fail("无法计算 SHA-256");
    return {};
  }

  bool append(std::string_view piece) {
    if (head_.size() < kElfHeaderSize) head_.append(piece.substr(0, kElfHeaderSize - head_.size()));
    if (EVP_DigestUpdate(digest_.get(), piece.data(), piece.size()) != 1) {
      error_ = "无法计算 SHA-256";
      return false;
    }
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = system_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  std::string hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(digest_.get(), md, &len) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 0xf];
    }
    return out;
  }

  // Flushed to disk, then executable, then closed: only a proven file gets
  // here.
  base::Status finish() {
    if (::fsync(fd_.get()) != 0 || ::fchmod(fd_.get(), 0755) != 0)
      return base::fail(system_text(errno));
    fd_.reset();
    return {};
  }

  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }
  const std::string& head() const { return head_; }
  std::uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  os::Fd fd_;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest_;
  std::string head_;
  std::uint64_t size_ = 0;
  std::string error_;
  bool created_ = false;
  bool kept_ = false;
};

// Streams the manifest's file into `file` and proves it against the
// manifest; the file is executable only once everything matched.
base::Status download(const ParserManifest& manifest, UpdateFile& file) {
  auto address = resolve::url::Url::parse(manifest.url);
  if (!address) return base::fail("解析器下载地址无效");
  resolve::net::ClientOptions options;
  options.timeout = kDownloadTimeout;
  options.redirect = parser_redirect_policy(address->host_or_empty());
  auto client = resolve::net::HttpClient::create(std::move(options));
  if (!client) return base::fail(client.error());
  if (auto created = file.create(); !created) return created;

  resolve::net::RequestOptions request;
  request.max_body = kParserDownloadLimit;
  request.read_body_if = [](std::string_view, long status) {
    return status >= 200 && status < 300;
  };
  request.body_sink = [&file](std::string_view piece) { return file.append(piece); };
  auto response = client->get(manifest.url, request);
  if (!file.error().empty()) return base::fail(file.error());
  if (!response) return base::fail(response.error());
  // A redirect that was not followed is no file either.
  if (response->status < 200 || response->status >= 300)
    return base::fail("网络请求失败：HTTP " + std::to_string(response->status));
  if (response->content_length && *response->content_length > kParserDownloadLimit)
    return base::fail("解析器更新文件超过 200 MB 安全限制");
  if (!response->body || file.size() > kParserDownloadLimit || !is_x86_64_elf(file.head()))
    return base::fail(std::string(kInvalidFile));
  if (file.hex_digest() != resolve::text::ascii_lower(manifest.sha256))
    return base::fail("解析器更新文件 SHA-256 校验失败，已拒绝安装");
  return file.finish();
}

// The line a linkscout prints when started without arguments: the bare
// failure object, nothing more.
bool is_usage_reply(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
    output.remove_suffix(1);
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (!doc.is_object() || doc.size() != 2) return false;
  const auto live = doc.find("is_live");
  const auto message = doc.find("message");
  return live != doc.end() && live->is_boolean() && !live->get<bool>() && message != doc.end() &&
         message->is_string();
}

// Only a run that ends on its own with the usage status and line counts: a
// crash, a hang or another program does not.
base::Status probe(const fs::path& program) {
  auto ran = os::run_sidecar(program, {}, kProbeTimeout, "");
  if (!ran) return base::fail(std::string(kProbeFailed) + ran.error().message);
  if (ran->exit_code != 2)
    return base::fail(std::string(kProbeFailed) + "退出状态 " + std::to_string(ran->exit_code));
  if (!is_usage_reply(ran->stdout_bytes))
    return base::fail(std::string(kProbeFailed) + "没有输出 linkscout 的用法说明");
  return {};
}

// The old helper gets a second name first, then the new one takes the
// installed name in one rename: a lookup in between finds one or the other.
base::Result<fs::path> swap_in(const fs::path& update, const fs::path& installed) {
  const std::time_t now = std::time(nullptr);
  fs::path backup;
  for (int attempt = 1;; ++attempt) {
    backup = parser_backup_path(installed, now, attempt);
    if (::link(installed.c_str(), backup.c_str()) == 0) break;
    if (errno != EEXIST || attempt >= 1000)
      return base::fail("无法备份旧解析器：" + installed.string());
  }
  if (::rename(update.c_str(), installed.c_str()) != 0) {
    const int err = errno;
    ::unlink(backup.c_str());
    return base::fail("无法替换解析器，已回滚旧版本：" + system_text(err));
  }
  // The swap is done; a folder that cannot be flushed does not undo it.
  if (const int dir = ::open(installed.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return backup;
}

}  // namespace

bool is_x86_64_elf(std::string_view bytes) {
  constexpr unsigned char kClass64 = 2, kLittleEndian = 1, kMachineX86_64 = 62;
  return bytes.size() >= kElfHeaderSize &&
         bytes.starts_with(
             "\x7f"
             "ELF") &&
         static_cast<unsigned char>(bytes[4]) == kClass64 &&
         static_cast<unsigned char>(bytes[5]) == kLittleEndian &&
         static_cast<unsigned char>(bytes[18]) == kMachineX86_64 && bytes[19] == 0;
}

fs::path parser_update_path(const fs::path& installed) {
  return installed.parent_path() / (installed.filename().string() + ".update");
}

fs::path parser_backup_path(const fs::path& installed, std::time_t at, int attempt) {
  std::tm local{};
  localtime_r(&at, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  std::string name = installed.filename().string() + ".previous-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return installed.parent_path() / name;
}

base::Result<model::ParserStatus> update_parser(core::CoreState& core) {
  std::unique_lock only(g_update, std::try_to_lock);
  if (!only.owns_lock()) return base::fail("解析器正在更新，请稍后再试");
  {
    std::lock_guard lock(core.checks_in_flight.mutex);
    if (!core.checks_in_flight.value.empty())
      return base::fail("有主播正在解析，请稍后再更新解析器");
  }
  auto manifest = validate_parser_source(core);
  if (!manifest) return base::fail(manifest.error());
  auto installed_version = installed_parser_version(core);
  if (!installed_version) return base::fail(installed_version.error());
  if (!(parse_version(manifest->version) > parse_version(*installed_version)))
    return parser_check(core);

  auto installed = os::sidecar_path("linkscout");
  if (!installed) return base::fail(installed.error());
  UpdateFile file(parser_update_path(*installed));
  if (auto downloaded = download(*manifest, file); !downloaded)
    return base::fail(downloaded.error());
  if (auto probed = probe(file.path()); !probed) return base::fail(probed.error());
  auto backup = swap_in(file.path(), *installed);
  if (!backup) return base::fail(backup.error());
  file.keep();

  {
    auto lock = core.store.lock();
    if (auto stored = store::set_app_state(*lock, "parser_version", manifest->version); !stored)
      return base::fail(stored.error());
  }
  model::ParserStatus status;
  status.current_version = manifest->version;
  status.latest_version = manifest->version;
  status.update_available = false;
  status.checked_at = base::timefmt::now_rfc3339();
  status.message = "解析器已独立更新，主程序无需升级";
  {
    std::lock_guard lock(core.parser_status.mutex);
    core.parser_status.value = status;
  }
  {
    auto lock = core.store.lock();
    (void)store::append_event_log(*lock, "info", "parser_updated", "", "", status.message,
                                  "旧版本备份：" + backup->string());
  }
  return status;
}

}  // namespace plumacast::notify
