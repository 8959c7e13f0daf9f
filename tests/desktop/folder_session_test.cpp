// A login window and a probe window on one folder share its session: the
// cookie the user's login left is sent by a later probe of the same folder
// (and kept in the folder across runs), while a probe of another folder
// sends none.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "../support/connect_proxy.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_platforms.hpp"
#include "gtk_fixture.hpp"
#include "login_window_fixture.hpp"
#include "plumacast/desktop/hidden_window.hpp"
#include "plumacast/desktop/login_windows.hpp"
#include "plumacast/desktop/native.hpp"
#include "plumacast/logins/login_window.hpp"
#include "webkit_fixture.hpp"

namespace plumacast {
namespace {

using namespace std::chrono_literals;
using desktop::testing::eventually;
using desktop::testing::with_loop;

const std::vector<std::string> kHosts = {"login.test"};

TEST(FolderSession, AProbeWindowSendsTheCookiesOfTheLoginWindowOnItsFolder) {
  PLUMACAST_REQUIRE_DISPLAY();
  // Declared before the server, whose handlers write them to the end.
  std::mutex seen_mutex;
  std::vector<std::string> seen;  // the Cookie header of every probe request
  test_support::TlsPlatforms site(kHosts);
  ASSERT_TRUE(site.ok());
  site.route("login.test/login", [](const httplib::Request&, httplib::Response& res) {
    res.headers.emplace("Set-Cookie", "sess=u1; Path=/; Secure; Max-Age=3600");
    res.set_content("<!doctype html><title>login</title>", "text/html");
  });
  site.route("login.test/probe", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(seen_mutex);
      seen.push_back(req.has_header("Cookie") ? req.get_header_value("Cookie") : "");
    }
    res.set_content("<!doctype html><title>probe</title>", "text/html");
  });
  auto probes = [&] {
    std::lock_guard lock(seen_mutex);
    return seen;
  };
  test_support::ConnectProxy proxy({kHosts.begin(), kHosts.end()}, site.port());
  test_support::TempDir data("plumacast-folder-session");
  const auto folder = data.path() / "bigo-login-profile";
  desktop::testing::LoginWindowsOnDisplay login_host(site.ca_file(), kHosts);
  desktop::testing::trust_in_hidden_windows(site.ca_file(), kHosts);

  desktop::testing::with_loop([&] {
    auto host = logins::host();
    resolve::LoginWindowSpec spec;
    spec.label = "folder-session-login";
    spec.title = "login";
    spec.data_dir = folder;
    spec.first_uri = "https://login.test/login";
    spec.proxy = proxy.address();
    spec.allow_navigation = [](std::string_view) { return true; };
    auto login = host->open(spec);
    ASSERT_TRUE(login) << login.error().message;
    ASSERT_TRUE(eventually([&] {
      auto all = (*login)->all_cookies(16, "too_many");
      return all && all->size() == 1 && all->front().name == "sess";
    }));

    auto probe_on = [&](const std::filesystem::path& dir, const std::string& label) {
      resolve::HiddenWindowSpec p;
      p.label = label;
      p.title = "probe";
      p.data_dir = dir;
      p.first_uri = "https://login.test/probe";
      p.proxy = proxy.address();
      p.allow_navigation = [](std::string_view) { return true; };
      const auto before = probes().size();
      auto w = desktop::open_hidden_window(p);
      EXPECT_TRUE(w) << w.error().message;
      std::string cookie = "(no request)";
      if (w && eventually([&] { return probes().size() > before; })) cookie = probes()[before];
      if (w) (*w)->close();
      return cookie;
    };
    // While the login window is open, and after it has gone.
    EXPECT_EQ(probe_on(folder, "folder-session-probe-1"), "sess=u1");
    ASSERT_TRUE((*login)->close());
    EXPECT_EQ(probe_on(folder, "folder-session-probe-2"), "sess=u1");
    // Spelled another way, the folder is the same one.
    EXPECT_EQ(probe_on(data.path() / "." / "bigo-login-profile", "folder-session-probe-3"),
              "sess=u1");
    EXPECT_EQ(probe_on(data.path() / "other-profile", "folder-session-probe-4"), "");
  });
  desktop::set_hidden_view_observer(nullptr);
}

}  // namespace
}  // namespace plumacast
