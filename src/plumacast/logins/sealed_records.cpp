/*
 * Turns login records into encrypted files and back. A record to be saved becomes compact JSON, is
 * sealed, and reaches its file through a temporary one that is first read back and compared;
 * loading checks and reads the file, unseals it and hands the text to a model reader. Both
 * directions meet in seal, which asks for the key on each call within the size bounds and notes in
 * one atomic flag whether it was found. The Kind constants supply the bounds, associated data and
 * error texts. record_path also sets the key folder, so it belongs before the first seal, load or
 * save.
 */
#include "plumacast/logins/sealed_records.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <system_error>

#include "plumacast/base/ids.hpp"
#include "plumacast/base/json.hpp"
#include "plumacast/base/text.hpp"
#include "plumacast/base/time.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/private_folder.hpp"
#include "plumacast/resolve/text.hpp"

namespace plumacast::logins {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kFormat = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The fixed cost of sealing is 1 + 12 + 16 = 29 bytes, so a kind bounded at 4096 bytes holds at
// most 4067 bytes of plain text.
constexpr std::size_t kOverhead = 1 + kNonceSize + kTagSize;

// These texts enter the tag of each sealed file, so changing a single character makes the existing
// files of that kind fail to open.
constexpr std::string_view kBigoEntropy = "plumacast/bigo-login-record/v1.0";
constexpr std::string_view kTikTokEntropy = "plumacast/tiktok-login-record/v1.0";
constexpr std::string_view kTaobaoEntropy = "plumacast/taobao-profile-consent-record/v01";
constexpr std::string_view kKuaishouEntropy = "plumacast/kuaishou-verification-record/v1.0";
constexpr std::string_view kCookiesEntropy = "plumacast/web-profile-cookies/v1.0";
static_assert(kBigoEntropy.size() == 32 && kTikTokEntropy.size() == 34 &&
              kTaobaoEntropy.size() == 43 && kKuaishouEntropy.size() == 43);

// Callers build this text in the return expression, before the os::Fd destructors run, so a close
// there cannot change the reported error.
std::string system_text(int err) {
  return std::generic_category().message(err);
}

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Wipes the key copy of a call when it ends.
struct KeyCopy {
  os::SealingKey key;
  ~KeyCopy() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Zero is outside and max_size itself is inside. The bound also keeps the int casts for OpenSSL in
// range, as the largest kind allows 1 << 20 bytes.
bool in_bounds(const Kind& kind, std::size_t n) {
  return n >= 1 && n <= kind.max_size;
}

// Lays out format, nonce, ciphertext and tag in one buffer. For 100 plain bytes that makes 129:
// the nonce starts at 1, the ciphertext at 13 and the tag at 113.
std::optional<std::string> encrypt(const Kind& kind, const os::SealingKey& key,
                                   std::string_view plain) {
  std::string out(kOverhead + plain.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kFormat;
  unsigned char* nonce = bytes + 1;
  unsigned char* body = nonce + kNonceSize;
  // GCM must not repeat a nonce under one key, so each call draws a new one and gives up if the
  // generator fails.
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM needs this order: key and nonce, associated data (null output pointer), text, final step,
  // and only then the tag. It adds no padding, so the text step must write exactly plain.size()
  // bytes and the final step none.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kind.entropy.data()),
                        static_cast<int>(kind.entropy.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      static_cast<std::size_t>(len) != plain.size() ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1)
    return std::nullopt;
  return out;
}

// Input shorter than 29 bytes is refused first, as body_size would otherwise wrap around. Exactly
// 29 bytes means an empty body, which seal_with refuses by its output size even if the tag
// matches.
std::optional<std::string> decrypt(const Kind& kind, const os::SealingKey& key,
                                   std::string_view sealed) {
  if (sealed.size() < kOverhead || static_cast<unsigned char>(sealed[0]) != kFormat)
    return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t body_size = sealed.size() - kOverhead;
  std::string tag(reinterpret_cast<const char*>(body + body_size), kTagSize);
  std::string out(body_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag is compared only in the final step, so the bytes in plain are unverified until that
  // returns 1.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kind.entropy.data()),
                        static_cast<int>(kind.entropy.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, body, static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
    // A failed tag can leave decrypted bytes here, so they are wiped before the buffer is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// Reads at most `limit` bytes; one more than the limit means the file grew
// past it.
base::Result<std::string> read_bounded(int fd, std::size_t limit) {
  // With a limit of 4096 the buffer is 4097 bytes. An oversized file then fills it and fails the
  // later bounds check instead of passing as a cut-off record.
  std::string data(limit + 1, '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(system_text(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

// A write may take fewer bytes than offered, so the view shrinks by each count until it is empty.
// A count of zero becomes EIO, since retrying it might never end.
base::Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(system_text(errno));
    }
    if (n == 0) return base::fail(system_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Steps of the save that run on the temporary file (which the caller
// removes on failure).
base::Status write_and_check(const Kind& kind, const fs::path& temp, std::string_view sealed,
                             std::string_view json) {
  {
    // O_EXCL fails if the name already exists, so the record goes only into a file created by this
    // call.
    os::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::fail(system_text(errno));
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return base::fail(system_text(errno));
    if (auto w = write_fully(fd.get(), sealed); !w) return w;
    // The content must be on disk before save renames the file, or a crash could leave the final
    // name on an incomplete record.
    if (::fsync(fd.get()) != 0) return base::fail(system_text(errno));
    // Closed by hand because a destructor could not report an error from close.
    if (::close(fd.release()) != 0) return base::fail(system_text(errno));
  }
  // The file is opened anew and unsealed just as load would do it, so a record that cannot be
  // opened again is noticed while the old one is still in place.
  os::Fd fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::fail(system_text(errno));
  auto back = read_bounded(fd.get(), kind.max_size);
  if (!back) return base::fail(back.error());
  auto plain = seal(kind, *back, false);
  if (!plain) return base::fail(plain.error());
  const bool same = *plain == json;
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!same) return base::fail(std::string(kind.read_back_text));
  return {};
}

}  // namespace

// In each kind the first flag lets load follow a symbolic link, and the last one makes save
// replace the precise failure by save_text.
const Kind kBigo{"bigo-login.dat",
                 65536,
                 kBigoEntropy,
                 "bigo-login-",
                 true,
                 "BIGO 登录缓存大小无效",
                 "本机 BIGO 登录加密存储不可用，请重新授权；未读取其他浏览器账号",
                 "BIGO 登录加密结果大小无效",
                 "BIGO 登录缓存目录无效",
                 "BIGO 登录缓存回读校验失败",
                 "BIGO 登录缓存保存失败，旧会话已保留",
                 false};

const Kind kTikTok{"tiktok-login.dat",
                   65536,
                   kTikTokEntropy,
                   "tiktok-login-",
                   true,
                   "TK 登录缓存大小无效",
                   "本机 TK 登录加密存储不可用，请重新授权；未读取其他浏览器账号",
                   "TK 登录加密结果大小无效",
                   "TK 登录缓存目录无效",
                   "TK 登录缓存回读校验失败",
                   "TK 登录缓存保存失败，旧会话已保留",
                   false};

// This kind refuses links on load and shows one text for failures after sealing. Its 8192 bytes
// leave 8163 for the JSON.
const Kind kTaobao{"taobao-login.dat",
                   8192,
                   kTaobaoEntropy,
                   "taobao-consent-",
                   false,
                   "淘宝授权记录大小无效",
                   "淘宝本机授权记录加密不可用，请重新确认",
                   "淘宝授权记录大小异常",
                   "淘宝授权目录无效",
                   "淘宝本机授权记录未能保存，请重试",
                   "淘宝本机授权记录未能保存，请重试",
                   true};

const Kind kKuaishou{"kuaishou-verification.dat",
                     4096,
                     kKuaishouEntropy,
                     "kuaishou-approval-",
                     true,
                     "快手授权记录大小无效",
                     "快手本机授权加密不可用，请重新确认",
                     "快手授权加密记录大小无效",
                     "快手授权目录无效",
                     "快手授权记录回读校验失败",
                     "快手授权保存失败，旧记录已保留",
                     false};

const Kind kCookies{"cookies.sealed",
                    1 << 20,
                    kCookiesEntropy,
                    "cookies-",
                    false,
                    "网页登录会话大小无效",
                    "本机网页登录会话加密存储不可用",
                    "网页登录会话加密结果大小无效",
                    "网页登录会话目录无效",
                    "网页登录会话回读校验失败",
                    "网页登录会话保存失败，旧会话已保留",
                    false};

// The size is checked on both sides of the cipher. 65508 bytes of BIGO JSON pass the first check
// but grow to 65537 and fail the second, so no file is made that load would refuse for its size.
base::Result<std::string> seal_with(const Kind& kind, const os::SealingKey& key,
                                    std::string_view bytes, bool protect) {
  if (!in_bounds(kind, bytes.size())) return base::fail(std::string(kind.size_text));
  auto out = protect ? encrypt(kind, key, bytes) : decrypt(kind, key, bytes);
  if (!out) return base::fail(std::string(kind.unavailable_text));
  if (!in_bounds(kind, out->size())) {
    OPENSSL_cleanse(out->data(), out->size());
    return base::fail(std::string(kind.output_size_text));
  }
  return std::move(*out);
}

namespace {
// One flag serves all kinds; the latest request for the key decides its value.
std::atomic<bool> g_unavailable{false};
}  // namespace

bool sealing_unavailable() {
  return g_unavailable.load();
}

std::string with_unsealed_note(std::string_view status, std::string_view message) {
  std::string out(message);
  if (!sealing_unavailable() || (status != "pending" && status != "checking" && status != "ready"))
    return out;
  // The separator goes only between two texts, so an empty message becomes the note alone.
  if (!out.empty()) out += "。";
  out += kUnsealedSessionText;
  return out;
}

base::Result<std::string> seal(const Kind& kind, std::string_view bytes, bool protect) {
  // The bounds come first: an empty input never reaches the key store.
  if (!in_bounds(kind, bytes.size())) return base::fail(std::string(kind.size_text));
  auto key = os::sealing_key();
  // Unsealing counts too, so a load can set or clear the flag. A size refusal above leaves it as
  // it was.
  g_unavailable.store(!key);
  if (!key) return base::fail(std::string(kind.unavailable_text));
  KeyCopy copy{*key};
  // From here this function holds the key only in copy, whose destructor wipes it on return.
  OPENSSL_cleanse(key->data(), key->size());
  return seal_with(kind, copy.key, bytes, protect);
}

base::Status save(const Kind& kind, const fs::path& file, std::string_view json) {
  const fs::path folder = file.parent_path();
  // A bare file name has no parent path and is refused, because the temporary file has to be
  // placed beside the target.
  if (folder.empty() || file.filename().empty()) return base::fail(std::string(kind.folder_text));
  // A missing folder is made private; an existing one is the shell's.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (auto made = os::make_private_folder(folder); !made) return made;
  }

  // Sealing comes before any file is made, so a missing key or a wrong size leaves nothing to
  // remove and keeps its own text even with one_save_text.
  auto sealed = seal(kind, json, true);
  if (!sealed) return base::fail(sealed.error());

  // The temporary file shares the target's folder because rename cannot cross file systems, and
  // the UUID keeps concurrent saves apart.
  const fs::path temp =
      folder / (std::string(kind.temp_prefix) + base::ids::new_uuid_v4() + ".tmp");
  auto written = write_and_check(kind, temp, *sealed, json);
  // The rename replaces the target in one step, so a reader opens either the whole old record or
  // the whole new one.
  if (written && ::rename(temp.c_str(), file.c_str()) != 0)
    written = base::fail(std::string(kind.save_text));
  if (!written) {
    ::unlink(temp.c_str());  // a failed removal is left as it is
    return base::fail(kind.one_save_text ? std::string(kind.save_text) : written.error().message);
  }
  // The rename is durable only once the folder is flushed.
  os::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new record is already in place, so a failed flush is not reported as a failed save.
  if (dir) (void)::fsync(dir.get());
  return {};
}

base::Result<std::optional<std::string>> load(const Kind& kind, const fs::path& file) {
  struct stat st {};
  // stat describes a link's target and lstat the link itself, so the symbolic link refusal below
  // concerns only kinds with follow_links off.
  const int rc = kind.follow_links ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st);
  if (rc != 0) {
    // A missing file is an ordinary empty result, and so is a dangling link when links are
    // followed.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::fail(system_text(errno));
  }
  if (S_ISDIR(st.st_mode)) return base::fail("登录记录路径是一个目录");
  if (S_ISLNK(st.st_mode)) return base::fail("登录记录是一个符号链接");
  if (!S_ISREG(st.st_mode)) return base::fail("登录记录不是普通文件");
  // st_size is signed, so it is tested against 1 before the cast to an unsigned type.
  if (st.st_size < 1 || static_cast<std::uintmax_t>(st.st_size) > kind.max_size)
    return base::fail(std::string(kind.size_text));

  // O_NOFOLLOW makes the open fail if a link has taken the name since lstat.
  os::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | (kind.follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) return base::fail(system_text(errno));
  // The name may have been replaced since the metadata was read: the open
  // file itself must pass the same tests.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::fail(system_text(errno));
  if (!S_ISREG(opened.st_mode)) return base::fail("登录记录不是普通文件");
  auto data = read_bounded(fd.get(), kind.max_size);
  if (!data) return base::fail(data.error());
  // The bytes actually read are counted again, as the file may have grown or shrunk since its size
  // was taken.
  if (!in_bounds(kind, data->size())) return base::fail(std::string(kind.size_text));
  auto plain = seal(kind, *data, false);
  if (!plain) return base::fail(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

namespace {

// The compact JSON of a record; text that is not UTF-8 cannot be a JSON
// document, so it is refused with the kind's encoding text.
template <class Record>
base::Status save_record(const Kind& kind, const fs::path& file, const Record& record,
                         std::string_view encoding_text) {
  std::string out;
  base::json::Writer w(out);
  model::write(w, record);
  if (!base::text::is_valid_utf8(out)) return base::fail(std::string(encoding_text));
  auto saved = save(kind, file, out);
  OPENSSL_cleanse(out.data(), out.size());
  return saved;
}

// Gives a failure, an empty optional when there is no file, or the parsed record. A reader's error
// keeps its own text.
template <class Record, class Reader>
base::Result<std::optional<Record>> load_record(const Kind& kind, const fs::path& file,
                                                Reader read) {
  auto bytes = load(kind, file);
  if (!bytes) return base::fail(bytes.error());
  if (!*bytes) return std::optional<Record>();
  auto record = read(**bytes);
  OPENSSL_cleanse((*bytes)->data(), (*bytes)->size());
  if (!record) return base::fail(record.error());
  return std::optional<Record>(std::move(*record));
}

}  // namespace

base::Status save_bigo(const fs::path& file, const model::BigoApproval& record) {
  return save_record(kBigo, file, record, "BIGO 登录缓存编码失败");
}
base::Status save_tiktok(const fs::path& file, const model::Payload& record) {
  return save_record(kTikTok, file, record, "TK 登录缓存编码失败");
}
// An empty approval is sealed and written like any other, so it replaces the old record instead of
// deleting the file.
base::Status save_taobao(const fs::path& file, const std::optional<model::Approval>& approval) {
  model::Stored stored;
  stored.version = 1;
  stored.approval = approval;
  return save_record(kTaobao, file, stored, "淘宝授权记录不是有效的 UTF-8 文本");
}
base::Status save_kuaishou(const fs::path& file, const model::KuaishouApproval& record) {
  return save_record(kKuaishou, file, record, "快手授权记录不是有效的 UTF-8 文本");
}

// Cookie bytes go straight to load and save, without the JSON and UTF-8 steps of the login
// records.
base::Result<std::optional<std::string>> load_cookie_jar(const fs::path& file) {
  return load(kCookies, file);
}
base::Status save_cookie_jar(const fs::path& file, std::string_view bytes) {
  return save(kCookies, file, bytes);
}

base::Result<std::optional<model::BigoApproval>> load_bigo(const fs::path& file) {
  return load_record<model::BigoApproval>(kBigo, file, model::read_bigo_approval);
}
base::Result<std::optional<model::Payload>> load_tiktok(const fs::path& file) {
  return load_record<model::Payload>(kTikTok, file, model::read_payload);
}
base::Result<std::optional<model::Stored>> load_taobao(const fs::path& file) {
  return load_record<model::Stored>(kTaobao, file, model::read_stored);
}
base::Result<std::optional<model::KuaishouApproval>> load_kuaishou(const fs::path& file) {
  return load_record<model::KuaishouApproval>(kKuaishou, file, model::read_kuaishou_approval);
}

// An empty data folder fails before the key folder is touched, so an earlier setting stays.
base::Result<fs::path> record_path(const resolve::ResolveHost& app, const Kind& kind) {
  const fs::path app_data = app.app_data_dir();
  if (app_data.empty()) return base::fail("无法确定应用数据目录");
  os::set_sealing_key_folder(app_data);
  return app_data / kind.file_name;
}

std::string saved_at_text(std::int64_t saved_at) {
  // The wall clock's time points hold about 292 years either side of 1970.
  using std::chrono::duration_cast;
  using Clock = std::chrono::system_clock;
  // With nanosecond ticks the limit is 9223372036 - 1 = 9223372035 seconds; staying within it
  // keeps the cast below from overflowing.
  const auto limit = duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (saved_at < -limit || saved_at > limit) return "";
  return base::timefmt::rfc3339_utc(
      Clock::time_point(duration_cast<Clock::duration>(std::chrono::seconds(saved_at))));
}

// A sum overflows only when both operands have the same sign, so b picks the limit: max + 1 gives
// max and min + (-1) gives min.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Subtracting a negative b can overflow only upwards, so the test is reversed: 0 - min gives max.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Trimming first gives a proxy text with a stray trailing space the same digest, so that space
// does not invalidate a saved session.
std::string proxy_digest(std::string_view proxy) {
  return resolve::text::sha256_hex(base::text::trim(proxy));
}

}  // namespace plumacast::logins
