#include "plumacast/os/sealing_key.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plumacast/base/ids.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/private_folder.hpp"

namespace plumacast::os {

namespace fs = std::filesystem;

namespace {

// A service that neither answers nor fails within this time (a locked
// keyring waiting on a prompt nobody sees, a daemon that never replies)
// counts as holding no key. A cancelled call then gets kCancelGrace to end.
constexpr auto kServiceTimeout = std::chrono::seconds(4);
constexpr auto kCancelGrace = std::chrono::seconds(1);

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.plumacast.desktop.Sealing",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}
constexpr const char* kPurpose = "login-records";

std::mutex g_key_mutex;  // one key is made per process, never two
std::optional<fs::path> g_folder;

std::string system_text(int err) {
  return std::generic_category().message(err);
}

// One asynchronous Secret Service call, run on a main context of its own.
struct PendingCall {
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
};

void call_finished(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<PendingCall*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Iterates the call's context until it has its result or `limit` passes.
void iterate_for(PendingCall& call, std::chrono::milliseconds limit) {
  bool over = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over, nullptr);
  g_source_attach(timer, call.context);
  while (!call.result && !over) g_main_context_iteration(call.context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

// Starts a call through `start` and waits for it at most kServiceTimeout,
// then cancels it and waits kCancelGrace more. The synchronous calls of the
// library are not used: a cancelled one may still wait for the service
// without end (a prompt it asks to dismiss), and the sealing worker, and
// with it the program's end, would wait as long. A call that has not ended
// by then is left behind: its context is never run again, so an answer
// that comes later goes nowhere. Its few bytes stay reachable on purpose.
GAsyncResult* bounded_call(
    const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start) {
  auto* call = new PendingCall;
  g_main_context_push_thread_default(call->context);
  start(call->cancellable, call_finished, call);
  iterate_for(*call, kServiceTimeout);
  if (!call->result) {
    g_cancellable_cancel(call->cancellable);
    iterate_for(*call, kCancelGrace);
  }
  g_main_context_pop_thread_default(call->context);
  if (!call->result) {
    static auto* left_behind = new std::vector<PendingCall*>;
    static std::mutex left_mutex;
    std::lock_guard lock(left_mutex);
    left_behind->push_back(call);
    return nullptr;
  }
  GAsyncResult* result = call->result;
  g_object_unref(call->cancellable);
  g_main_context_unref(call->context);
  delete call;
  return result;
}

constexpr const char* kNoAnswer = "密钥服务没有在限定时间内应答";

std::string to_hex(const SealingKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<SealingKey> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  SealingKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

base::Result<SealingKey> random_key() {
  SealingKey key{};
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t n = ::getrandom(key.data() + done, key.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("无法生成加密密钥：" + system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return key;
}

// What the Secret Service said about the item.
struct ServiceAnswer {
  bool answered = false;          // false: no service on the bus (or no bus)
  std::optional<SealingKey> key;  // the item's key, when there is a usable one
  std::string error;              // why the lookup gave no answer
};

ServiceAnswer service_lookup() {
  ServiceAnswer answer;
  GAsyncResult* result = bounded_call([](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
    secret_password_lookup(schema(), c, done, data, "purpose", kPurpose, nullptr);
  });
  // A service that is there but did not answer in time (a prompt) is not
  // the absence of a service: the key file must not stand in for it.
  if (!result) {
    answer.answered = true;
    answer.error = kNoAnswer;
    return answer;
  }
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  g_object_unref(result);
  if (error) {
    answer.error = error->message;
    answer.answered = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    return answer;
  }
  answer.answered = true;
  if (secret) {
    answer.key = from_hex(secret);
    if (!answer.key) answer.error = "密钥服务中的加密密钥格式无效";
    secret_password_free(secret);
  }
  return answer;
}

bool service_store(const SealingKey& key, std::string& why) {
  std::string hex = to_hex(key);
  GAsyncResult* result =
      bounded_call([&hex](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, "泰萨直播录屏 登录记录加密密钥",
                              hex.c_str(), c, done, data, "purpose", kPurpose, nullptr);
      });
  std::fill(hex.begin(), hex.end(), '\0');
  if (!result) {
    why = kNoAnswer;
    return false;
  }
  GError* error = nullptr;
  const gboolean ok = secret_password_store_finish(result, &error);
  g_object_unref(result);
  if (error) {
    why = error->message;
    g_error_free(error);
    return false;
  }
  return ok;
}

// The key file's key; none when it does not exist. A file that is not a
// plain 0600 file of this user holding 32 bytes is refused.
base::Result<std::optional<SealingKey>> read_key_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<SealingKey>();
    return base::fail("无法读取加密密钥文件：" + system_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail("无法读取加密密钥文件：" + system_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 ||
      st.st_size != static_cast<off_t>(SealingKey{}.size()))
    return base::fail("加密密钥文件不可信（须为本用户的 0600 文件）");
  SealingKey key{};
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail("无法读取加密密钥文件");
    done += static_cast<std::size_t>(n);
  }
  return std::optional<SealingKey>(key);
}

// Writes a new key file. The key is written to a fresh temporary name and
// linked into place, so a crash never leaves a short key file and two
// writers never replace each other's key.
base::Result<SealingKey> make_key_file(const fs::path& file, const SealingKey& key) {
  const fs::path temp =
      file.parent_path() / (".login-records-" + base::ids::new_uuid_v4() + ".tmp");
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail("无法创建加密密钥文件：" + system_text(errno));
  auto drop = [&](std::string text) {
    ::unlink(temp.c_str());
    return base::fail(std::move(text));
  };
  if (::fchmod(fd.get(), 0600) != 0) return drop("无法创建加密密钥文件：" + system_text(errno));
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t n = ::write(fd.get(), key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return drop("无法写入加密密钥文件：" + system_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return drop("无法写入加密密钥文件：" + system_text(errno));
  fd.reset();
  const int linked = ::link(temp.c_str(), file.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_errno != EEXIST) return base::fail("无法创建加密密钥文件：" + system_text(link_errno));
    // Another writer was first: its key is the one.
    auto other = read_key_file(file);
    if (!other) return base::fail(other.error());
    if (!*other) return base::fail("无法创建加密密钥文件");
    return **other;
  }
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return key;
}

}  // namespace

fs::path sealing_key_file(const fs::path& app_data) {
  return app_data / "sealing" / "login-records.key";
}

fs::path sealing_key_in_service_mark(const fs::path& app_data) {
  return app_data / "sealing" / "key-in-service";
}

namespace {

// Notes that the key lives in the service; best effort, as the service
// keeps the key either way.
void mark_in_service(const fs::path& mark) {
  if (!make_private_folder(mark.parent_path())) return;
  Fd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) (void)::fsync(fd.get());
}

bool marked_in_service(const fs::path& mark) {
  struct stat st {};
  return ::lstat(mark.c_str(), &st) == 0;
}

// Hands the key file's key to the service and removes the file once the
// service gives the key back; a failure on the way keeps the file, which
// then stays the key.
void move_into_service(const SealingKey& key, const fs::path& file, const fs::path& mark) {
  std::string why;
  if (!service_store(key, why)) return;
  const ServiceAnswer stored = service_lookup();
  if (!stored.key || *stored.key != key) return;
  mark_in_service(mark);
  if (::unlink(file.c_str()) != 0) return;
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

}  // namespace

void set_sealing_key_folder(const fs::path& app_data) {
  std::lock_guard lock(g_key_mutex);
  g_folder = app_data;
}

base::Result<SealingKey> sealing_key() {
  std::lock_guard lock(g_key_mutex);
  ServiceAnswer service = service_lookup();
  const bool service_usable = service.answered && service.error.empty();

  // A key file, once made, is the key: the records sealed while no service
  // answered open with it, also after one appears, which then takes it over.
  std::optional<fs::path> file;
  std::optional<fs::path> mark;
  if (g_folder) {
    file = sealing_key_file(*g_folder);
    mark = sealing_key_in_service_mark(*g_folder);
    auto from_file = read_key_file(*file);
    if (!from_file) return base::fail(from_file.error());
    if (*from_file) {
      if (service_usable) move_into_service(**from_file, *file, *mark);
      return **from_file;
    }
  }

  if (service.key) {
    if (mark && !marked_in_service(*mark)) mark_in_service(*mark);
    return *service.key;
  }
  if (!service.error.empty() && service.answered)
    return base::fail("密钥服务未给出加密密钥：" + service.error);
  // Once the key lives in the service, a run without one has no key: a
  // second key made now would seal records the service's key cannot open.
  if (!service.answered && mark && marked_in_service(*mark))
    return base::fail("加密密钥保存在密钥服务中，但密钥服务没有应答：" + service.error);

  auto key = random_key();
  if (!key) return key;
  std::string why = service.error;
  if (service.answered && service_store(*key, why)) {
    if (mark) mark_in_service(*mark);
    return key;
  }
  if (!file) return base::fail("没有可用的加密密钥存放位置：" + why);
  if (auto made = make_private_folder(file->parent_path()); !made) return base::fail(made.error());
  return make_key_file(*file, *key);
}

}  // namespace plumacast::os
