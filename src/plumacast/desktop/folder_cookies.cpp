#include "plumacast/desktop/folder_cookies.hpp"

#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "plumacast/base/json.hpp"
#include "plumacast/desktop/main_thread.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/os/blocking_pool.hpp"

namespace plumacast::desktop {
namespace {

namespace fs = std::filesystem;

std::mutex g_sealing_mutex;
CookieSealing g_sealing;

CookieSealing sealing() {
  std::lock_guard lock(g_sealing_mutex);
  return g_sealing;
}

bool have_sealing(const CookieSealing& s) {
  return s.load && s.save;
}

struct Folder {
  fs::path dir;
  WebKitWebsiteDataManager* manager = nullptr;
  bool filling = false;
  std::vector<std::move_only_function<void()>> after_fill;
  // The sealed file could not be read: it is left as it is for the run, so
  // a login sealed before is not replaced by this run's session.
  bool keep_file = false;
  bool told_memory_only = false;
  int saving = 0;  // reads of the session under way
  // What was last handed to the sealing: a probe's close that changed
  // nothing writes nothing.
  std::optional<std::string> last_sealed;
};

// Main thread only.
std::map<fs::path, std::unique_ptr<Folder>>& folders() {
  static std::map<fs::path, std::unique_ptr<Folder>> all;
  return all;
}

fs::path folder_key(const fs::path& dir) {
  // The same folder however it is spelled.
  std::error_code ec;
  auto key = fs::weakly_canonical(dir, ec);
  if (ec) key = dir.lexically_normal();
  return key;
}

void warn(const std::string& text) {
  g_warning("%s", text.c_str());
}

void tell_memory_only(Folder& f, const std::string& why) {
  if (f.told_memory_only) return;
  f.told_memory_only = true;
  warn("网页登录数据目录 " + f.dir.string() + " 的会话仅保存在内存中，本次退出后需重新登录：" +
       why);
}

// A session cookie ends with the run, as it would in a browser; only
// cookies with an expiry are kept.
struct Stored {
  std::string name, value, domain, path;
  std::int64_t expires = 0;
  bool secure = false, http_only = false;
  int same_site = 0;  // SoupSameSitePolicy
};

using Key = std::tuple<std::string, std::string, std::string>;

Key key_of(const Stored& c) {
  return {c.domain, c.path, c.name};
}

std::optional<Stored> from_soup(SoupCookie* c) {
  GDateTime* expires = soup_cookie_get_expires(c);
  if (!expires) return std::nullopt;
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  Stored out;
  out.name = text(soup_cookie_get_name(c));
  out.value = text(soup_cookie_get_value(c));
  out.domain = text(soup_cookie_get_domain(c));
  out.path = text(soup_cookie_get_path(c));
  out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(c);
  out.http_only = soup_cookie_get_http_only(c);
  out.same_site = static_cast<int>(soup_cookie_get_same_site_policy(c));
  return out;
}

SoupCookie* to_soup(const Stored& c) {
  SoupCookie* out =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
  GDateTime* expires = g_date_time_new_from_unix_utc(c.expires);
  if (expires) {
    soup_cookie_set_expires(out, expires);
    g_date_time_unref(expires);
  }
  soup_cookie_set_secure(out, c.secure);
  soup_cookie_set_http_only(out, c.http_only);
  soup_cookie_set_same_site_policy(out, static_cast<SoupSameSitePolicy>(c.same_site));
  return out;
}

std::string encode(const std::vector<Stored>& cookies) {
  base::json::Value all = base::json::Value::array();
  for (const auto& c : cookies)
    all.push_back({{"name", c.name},
                   {"value", c.value},
                   {"domain", c.domain},
                   {"path", c.path},
                   {"expires", c.expires},
                   {"secure", c.secure},
                   {"http_only", c.http_only},
                   {"same_site", c.same_site}});
  return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::vector<Stored>> decode(std::string_view bytes) {
  auto parsed = base::json::parse(bytes, base::json::Repeats::last_wins);
  if (!parsed || !parsed->is_array()) return base::fail("网页登录会话文件内容无效");
  std::vector<Stored> out;
  try {
    for (const auto& c : *parsed) {
      Stored s;
      s.name = c.at("name").get<std::string>();
      s.value = c.at("value").get<std::string>();
      s.domain = c.at("domain").get<std::string>();
      s.path = c.at("path").get<std::string>();
      s.expires = c.at("expires").get<std::int64_t>();
      s.secure = c.at("secure").get<bool>();
      s.http_only = c.at("http_only").get<bool>();
      s.same_site = c.at("same_site").get<int>();
      if (s.same_site < SOUP_SAME_SITE_POLICY_NONE || s.same_site > SOUP_SAME_SITE_POLICY_STRICT)
        s.same_site = SOUP_SAME_SITE_POLICY_LAX;
      out.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception&) {
    return base::fail("网页登录会话文件内容无效");
  }
  return out;
}

bool present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The rows of a plain store an earlier version left (read by libsoup, the
// library that wrote them), without changing it.
std::vector<Stored> read_plain_store(const fs::path& file) {
  std::vector<Stored> out;
  SoupCookieJar* jar = soup_cookie_jar_db_new(file.c_str(), TRUE);
  if (!jar) return out;
  GSList* all = soup_cookie_jar_all_cookies(jar);
  for (GSList* l = all; l; l = l->next)
    if (auto c = from_soup(static_cast<SoupCookie*>(l->data))) out.push_back(std::move(*c));
  g_slist_free_full(all, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  g_object_unref(jar);
  return out;
}

void remove_plain_store(const fs::path& dir) {
  for (const char* tail : {"", "-journal", "-wal", "-shm"})
    (void)g_unlink((dir / (std::string(kPlainCookieFile) + tail)).c_str());
}

void drop_expired(std::vector<Stored>& cookies) {
  const std::int64_t now = g_get_real_time() / G_USEC_PER_SEC;
  std::erase_if(cookies, [now](const Stored& c) { return c.expires <= now; });
}

// The sealing may wait on the user's key service, so it never runs on the
// main thread: one worker does it, in order, so a later write of a folder
// always lands after an earlier one.
os::BlockingPool& sealing_worker() {
  static os::BlockingPool pool("web-cookie-sealing", 1);
  return pool;
}

std::atomic<int> g_writes{0};  // sealed writes queued or running

// What a folder's session starts with: the sealed file, and the plain store
// of an earlier version taken over once it is sealed. On the worker.
struct Saved {
  std::vector<Stored> cookies;
  bool keep_file = false;
  std::string memory_only;  // why the session is not kept, "" when it is
};

Saved saved_cookies(const fs::path& dir) {
  const CookieSealing s = sealing();
  const fs::path sealed_file = dir / kSealedCookieFile;
  const fs::path plain_file = dir / kPlainCookieFile;
  Saved out;
  // A process that hands over no sealing (a test tool) keeps its sessions
  // in memory by design, and says nothing of it.
  if (!have_sealing(s)) {
    out.keep_file = true;
  } else if (auto loaded = s.load(sealed_file); !loaded) {
    out.keep_file = true;
    out.memory_only = "已保存的会话无法解密（" + loaded.error().message + "），原文件保留不动";
  } else if (*loaded) {
    if (auto decoded = decode(**loaded)) {
      out.cookies = std::move(*decoded);
    } else {
      out.keep_file = true;
      out.memory_only = decoded.error().message + "，原文件保留不动";
    }
  }
  if (!present(plain_file)) {
    drop_expired(out.cookies);
    return out;
  }
  // The plain rows are the newer ones when both exist (an earlier version
  // ran after this one).
  std::map<Key, Stored> merged;
  for (auto& c : out.cookies) merged[key_of(c)] = std::move(c);
  for (auto& c : read_plain_store(plain_file)) merged[key_of(c)] = std::move(c);
  out.cookies.clear();
  for (auto& [key, c] : merged) out.cookies.push_back(std::move(c));
  drop_expired(out.cookies);
  if (!out.keep_file) {
    // The plain store goes only once its cookies are safe in the sealed
    // file: a failed seal must not sign the user out.
    if (auto saved = s.save(sealed_file, encode(out.cookies)); saved)
      remove_plain_store(dir);
    else
      warn("网页登录会话未能加密保存，旧的会话文件暂时保留：" + saved.error().message);
  } else {
    warn("网页登录数据目录 " + dir.string() + " 中旧的明文会话文件暂时保留，待本机加密可用后迁移");
  }
  return out;
}

void filled_nothing(Folder& f) {
  f.filling = false;
  auto jobs = std::move(f.after_fill);
  f.after_fill.clear();
  for (auto& job : jobs) job();
}

void filled(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  if (!webkit_cookie_manager_replace_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                    &error)) {
    warn(std::string("网页登录会话未能恢复：") + (error ? error->message : ""));
  }
  if (error) g_error_free(error);
  filled_nothing(*static_cast<Folder*>(data));
}

// Main thread, with what the worker read.
void put_in(Folder& f, Saved saved) {
  f.keep_file = saved.keep_file;
  if (!saved.memory_only.empty()) tell_memory_only(f, saved.memory_only);
  if (saved.cookies.empty()) {
    filled_nothing(f);
    return;
  }
  GList* list = nullptr;
  for (const auto& c : saved.cookies) list = g_list_prepend(list, to_soup(c));
  list = g_list_reverse(list);
  webkit_cookie_manager_replace_cookies(webkit_website_data_manager_get_cookie_manager(f.manager),
                                        list, nullptr, filled, &f);
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

void fill(Folder& f) {
  f.filling = true;
  (void)sealing_worker().submit([folder = &f, dir = f.dir] {
    Saved saved = saved_cookies(dir);
    if (!post([folder, saved = std::move(saved)]() mutable { put_in(*folder, std::move(saved)); }))
      warn("界面已结束，网页登录会话未能恢复");
  });
}

Folder* find(const fs::path& dir) {
  auto it = folders().find(folder_key(dir));
  return it == folders().end() ? nullptr : it->second.get();
}

void session_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* f = static_cast<Folder*>(data);
  GError* error = nullptr;
  GList* list =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  f->saving -= 1;
  if (error) {
    warn(std::string("网页登录会话读取失败，未能保存：") + error->message);
    g_error_free(error);
    return;
  }
  std::vector<Stored> cookies;
  for (GList* l = list; l; l = l->next)
    if (auto c = from_soup(static_cast<SoupCookie*>(l->data))) cookies.push_back(std::move(*c));
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  std::string bytes = encode(cookies);
  if (f->last_sealed == bytes) return;
  f->last_sealed = bytes;
  g_writes += 1;
  (void)sealing_worker().submit([f, bytes = std::move(bytes)] {
    // A folder removed on purpose (a logout's clean-up) is not made again.
    const CookieSealing s = sealing();
    if (present(f->dir) && have_sealing(s)) {
      if (auto saved = s.save(f->dir / kSealedCookieFile, bytes); !saved) {
        warn("网页登录数据目录 " + f->dir.string() + " 的会话未能加密保存：" +
             saved.error().message);
        (void)post([f] { f->last_sealed.reset(); });
      }
    }
    g_writes -= 1;
  });
}

void seal_folder(Folder& f) {
  // A file kept as it is was told of when the folder was read.
  if (!have_sealing(sealing()) || f.keep_file) return;
  if (f.filling) {
    // A session read before the saved cookies are in would write less back.
    f.after_fill.push_back([&f] { seal_folder(f); });
    return;
  }
  f.saving += 1;
  webkit_cookie_manager_get_all_cookies(webkit_website_data_manager_get_cookie_manager(f.manager),
                                        nullptr, session_read, &f);
}

void view_destroyed(GtkWidget*, gpointer data) {
  auto* dir = static_cast<fs::path*>(data);
  if (Folder* f = find(*dir)) seal_folder(*f);
}

}  // namespace

void set_cookie_sealing(CookieSealing s) {
  std::lock_guard lock(g_sealing_mutex);
  g_sealing = std::move(s);
}

WebKitWebsiteDataManager* folder_data_manager(const fs::path& dir) {
  auto& slot = folders()[folder_key(dir)];
  if (!slot) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    slot = std::make_unique<Folder>();
    slot->dir = dir;
    slot->manager = new_data_manager({});
    fill(*slot);
  }
  return slot->manager;
}

void load_when_filled(const WebViewRef& view, const fs::path& dir, const std::string& uri) {
  auto load = [view, uri] {
    if (WebKitWebView* v = view->impl().view_ref()) {
      webkit_web_view_load_uri(v, uri.c_str());
      g_object_unref(v);
    }
  };
  Folder* f = find(dir);
  if (f && f->filling) {
    f->after_fill.push_back(std::move(load));
    return;
  }
  load();
}

void forget_sealed_cookies(const fs::path& dir) {
  Folder* f = find(dir);
  if (!f) return;
  // Queued behind the writes of the session as it was before the clearing.
  f->keep_file = false;
  f->last_sealed.reset();
  g_writes += 1;
  (void)sealing_worker().submit([file = dir / kSealedCookieFile] {
    (void)g_unlink(file.c_str());
    g_writes -= 1;
  });
}

void seal_folder_on_destroy(WebKitWebView* view, const fs::path& dir) {
  g_signal_connect_data(
      view, "destroy", G_CALLBACK(view_destroyed), new fs::path(dir),
      [](gpointer p, GClosure*) { delete static_cast<fs::path*>(p); }, GConnectFlags(0));
}

void seal_all_folder_cookies(std::chrono::milliseconds timeout) {
  for (auto& [key, f] : folders()) seal_folder(*f);
  const gint64 end = g_get_monotonic_time() +
                     std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  auto busy = [] {
    for (auto& [key, f] : folders())
      if (f->filling || f->saving > 0) return true;
    return g_writes.load() > 0;
  };
  // The loop has stopped: its context is turned here until the answers are
  // in, a short timer making sure each turn ends.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (busy() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

}  // namespace plumacast::desktop
