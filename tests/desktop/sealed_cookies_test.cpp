// A profile folder's session never lies in the clear on disk: what a login
// left is sealed in the folder when its windows close, a later process sends
// it back from there, and the plain cookie store of an earlier version is
// taken over once and removed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "gtk_fixture.hpp"
#include "login_window_fixture.hpp"
#include "plumacast/desktop/folder_cookies.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/logins/login_window.hpp"
#include "plumacast/logins/sealed_records.hpp"
#include "plumacast/os/sealing_key.hpp"
#include "webkit_fixture.hpp"

namespace plumacast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::with_loop;

const std::vector<std::string> kSealedHosts = {"login.test"};
constexpr const char* kChildFolder = "PLUMACAST_SEALED_COOKIES_FOLDER";
constexpr const char* kChildExpect = "PLUMACAST_SEALED_COOKIES_EXPECT";

// The program's sealing, as the shell hands it to the desktop layer.
void seal_with_user_key(const fs::path& app_data) {
  os::set_sealing_key_folder(app_data);
  desktop::set_cookie_sealing({logins::load_cookie_jar, logins::save_cookie_jar});
}

// A loopback site whose /set page sets `set_cookie` and whose /probe page
// notes the Cookie header of each request. The /set page loads an image, so
// a probe of it can wait until the page, and with it the cookie, has
// arrived: the request alone comes before the reply that sets it.
class Site {
 public:
  explicit Site(std::string set_cookie = "")
      : site_(kSealedHosts), proxy_({kSealedHosts.begin(), kSealedHosts.end()}, site_.port()) {
    site_.route(
        "login.test/set", [this, set_cookie](const httplib::Request& req, httplib::Response& res) {
          note(req);
          res.headers.emplace("Set-Cookie", set_cookie);
          res.set_content("<!doctype html><title>set</title><img src=\"/set-done\">", "text/html");
        });
    site_.route("login.test/set-done", [this](const httplib::Request&, httplib::Response& res) {
      ++set_pages_loaded_;
      res.status = 204;
    });
    site_.route("login.test/probe", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("<!doctype html><title>probe</title>", "text/html");
    });
    desktop::testing::trust_in_hidden_windows(site_.ca_file(), kSealedHosts);
  }
  ~Site() { desktop::set_hidden_view_observer(nullptr); }
  bool ok() { return site_.ok(); }
  const std::string& ca_file() { return site_.ca_file(); }
  std::string proxy() { return proxy_.address(); }

  // The Cookie header of a probe window's first request on `folder`.
  std::string probe(const fs::path& folder, const std::string& label,
                    const std::string& path = "/probe") {
    resolve::HiddenWindowSpec p;
    p.label = label;
    p.title = "probe";
    p.data_dir = folder;
    p.first_uri = "https://login.test" + path;
    p.proxy = proxy_.address();
    p.allow_navigation = [](std::string_view) { return true; };
    const auto before = seen().size();
    const int loaded_before = set_pages_loaded_;
    auto w = desktop::open_hidden_window(p);
    EXPECT_TRUE(w) << w.error().message;
    std::string cookie = "(no request)";
    if (w && eventually([&] { return seen().size() > before; })) cookie = seen()[before];
    if (w && path == "/set") {
      EXPECT_TRUE(eventually([&] { return set_pages_loaded_ > loaded_before; }));
    }
    if (w) (*w)->close();
    return cookie;
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back(req.has_header("Cookie") ? req.get_header_value("Cookie") : "");
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  test_support::TlsPlatforms site_;
  test_support::ConnectProxy proxy_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::atomic<int> set_pages_loaded_{0};
};

// The files under `folder` whose bytes hold `text`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (bytes.str().find(text) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// Whether the folder's sealed file opens and holds `text`.
bool sealed_holds(const fs::path& folder, const std::string& text) {
  auto jar = logins::load_cookie_jar(folder / desktop::kSealedCookieFile);
  return jar && *jar && (*jar)->find(text) != std::string::npos;
}

TEST(SealedFolderCookies, ALoginIsSealedOnCloseAndSentBackByANewProcess) {
  PLUMACAST_REQUIRE_DISPLAY();
  const std::string secret = "u1-" + std::to_string(::getpid()) + "-sealed-value";
  Site site("sess=" + secret + "; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=3600");
  ASSERT_TRUE(site.ok());
  test_support::TempDir data("plumacast-sealed-cookies");
  const auto folder = data.path() / "bigo-login-profile";
  seal_with_user_key(data.path());
  desktop::testing::LoginWindowsOnDisplay login_host(site.ca_file(), kSealedHosts);

  desktop::testing::with_loop([&] {
    resolve::LoginWindowSpec spec;
    spec.label = "sealed-cookies-login";
    spec.title = "login";
    spec.data_dir = folder;
    spec.first_uri = "https://login.test/set";
    spec.proxy = site.proxy();
    spec.allow_navigation = [](std::string_view) { return true; };
    auto login = logins::host()->open(spec);
    ASSERT_TRUE(login) << login.error().message;
    ASSERT_TRUE(eventually([&] {
      auto all = (*login)->all_cookies(16, "too_many");
      return all && all->size() == 1 && all->front().value == secret;
    }));
    EXPECT_EQ(site.probe(folder, "sealed-cookies-probe"), "sess=" + secret);
    ASSERT_TRUE((*login)->close());
    EXPECT_TRUE(eventually([&] { return sealed_holds(folder, "\"" + secret + "\""); }));
  });
  EXPECT_FALSE(fs::exists(folder / desktop::kPlainCookieFile));
  EXPECT_EQ(files_holding(data.path(), secret), std::vector<std::string>{});

  // A new process on the same folder and key: the session comes from the
  // sealed file alone, on the first request.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out = desktop::testing::command_output(
      std::string(kChildFolder) + "='" + data.path().string() + "' " + kChildExpect +
      "='sess=" + secret + "' '" + self +
      "' --gtest_also_run_disabled_tests "
      "--gtest_filter=SealedFolderCookies.DISABLED_NewProcessSendsTheSealedSession");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Run by the test above in a process of its own.
TEST(SealedFolderCookies, DISABLED_NewProcessSendsTheSealedSession) {
  const char* dir = std::getenv(kChildFolder);
  const char* expect = std::getenv(kChildExpect);
  if (!dir || !expect) GTEST_SKIP() << "run by ALoginIsSealedOnCloseAndSentBackByANewProcess";
  PLUMACAST_REQUIRE_DISPLAY();
  Site site;
  ASSERT_TRUE(site.ok());
  seal_with_user_key(dir);
  desktop::testing::with_loop([&] {
    EXPECT_EQ(site.probe(fs::path(dir) / "bigo-login-profile", "sealed-cookies-child"), expect);
  });
}

TEST(SealedFolderCookies, APlainStoreOfAnEarlierVersionIsSealedAndRemoved) {
  PLUMACAST_REQUIRE_DISPLAY();
  Site site;
  ASSERT_TRUE(site.ok());
  test_support::TempDir data("plumacast-plain-cookies");
  const auto folder = data.path() / "tiktok-login-profile";
  fs::create_directories(folder);
  const auto plain = folder / desktop::kPlainCookieFile;
  // The table as WebKit's cookie store wrote it, with one lasting row and
  // one that has expired.
  const std::string secret = "plain-" + std::to_string(::getpid()) + "-value";
  const auto expiry = std::to_string(std::time(nullptr) + 3600);
  EXPECT_EQ(
      desktop::testing::sqlite(
          plain,
          "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host "
          "TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, isSecure INTEGER, "
          "isHttpOnly INTEGER, sameSite INTEGER); INSERT INTO moz_cookies VALUES (1, 'old', '" +
              secret + "', 'login.test', '/', " + expiry +
              ", 0, 1, 1, 1), (2, 'gone', 'x', 'login.test', '/', 1000, 0, 1, 0, 0);"),
      "");
  seal_with_user_key(data.path());
  desktop::testing::with_loop([&] {
    EXPECT_EQ(site.probe(folder, "plain-cookies-probe"), "old=" + secret);
    EXPECT_TRUE(eventually([&] { return sealed_holds(folder, "\"" + secret + "\""); }));
  });
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(sealed_holds(folder, "\"gone\""));
  EXPECT_EQ(files_holding(data.path(), secret), std::vector<std::string>{});
}

// A key file that is not the user's alone means no key: the session is
// kept for the run only, and nothing of it reaches the disk.
TEST(SealedFolderCookies, WithoutAKeyTheSessionStaysInMemoryOnly) {
  PLUMACAST_REQUIRE_DISPLAY();
  const std::string secret = "nokey-" + std::to_string(::getpid()) + "-value";
  Site site("s=" + secret + "; Path=/; Secure; Max-Age=3600");
  ASSERT_TRUE(site.ok());
  test_support::TempDir data("plumacast-no-key");
  const auto key = os::sealing_key_file(data.path());
  fs::create_directories(key.parent_path());
  std::ofstream(key) << std::string(32, 'k');
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  seal_with_user_key(data.path());
  const auto folder = data.path() / "kuaishou-verification-profile";
  desktop::testing::with_loop([&] {
    EXPECT_EQ(site.probe(folder, "no-key-set", "/set"), "");
    EXPECT_EQ(site.probe(folder, "no-key-probe"), "s=" + secret);
  });
  desktop::seal_all_folder_cookies(10s);
  EXPECT_FALSE(fs::exists(folder / desktop::kSealedCookieFile));
  EXPECT_FALSE(fs::exists(folder / desktop::kPlainCookieFile));
  EXPECT_EQ(files_holding(data.path(), secret), std::vector<std::string>{});
}

}  // namespace
}  // namespace plumacast
