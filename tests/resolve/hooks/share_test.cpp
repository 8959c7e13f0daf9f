/*
 * Follows share links of Douyin, Kuaishou and Rednote through a local TLS server and checks which
 * address each one ends up as. Platforms plays the hosts: it answers by host and path, records the
 * requests, and redirects the client's transport to itself until it is destroyed, so each test
 * creates it before sending anything. The client passed in carries the redirect rule and the
 * proxy. When a link cannot be expanded, the expected answer is the link itself.
 */
#include "plumacast/resolve/share.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../../support/loopback.hpp"
#include "../../support/temp_dir.hpp"
#include "../../support/test_certificate.hpp"
#include "../../support/tinyproxy.hpp"
#include "plumacast/resolve/platform.hpp"
#include "plumacast/resolve/rednote.hpp"

extern char** environ;

namespace plumacast::resolve {
namespace {

namespace fs = std::filesystem;
using test_support::free_loopback_port;
using test_support::port_accepts;
using test_support::TempDir;
using test_support::Tinyproxy;

// The certificate and the transport setting are both built from this list, so a host added here
// works in both. The last host belongs to no platform: it is reachable, so a link that leads there
// fails because of the redirect rule and not for lack of a connection.
constexpr const char* kHosts[] = {"v.douyin.com",           "www.douyin.com", "live.douyin.com",
                                  "www.iesdouyin.com",      "v.kuaishou.com", "www.kuaishou.com",
                                  "m.gifshow.com",          "xhslink.com",    "www.xiaohongshu.com",
                                  "www.example-landing.com"};

// Fills up with blanks to exactly size bytes, the link last, so it is found only if the body is
// read to its end. The size must be at least the link's length, or the unsigned subtraction wraps
// round.
std::string page_with(std::size_t size, std::string_view link) {
  std::string body(size - link.size(), ' ');
  body += link;
  return body;
}

// One loopback TLS server answering for every platform host above, with a
// self-signed certificate that the client trusts through the test hook.
class Platforms {
 public:
  Platforms() : dir_("plumacast-share") {
    const fs::path cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
    ok_ = test_support::make_test_certificate(dir_.path(), {std::begin(kHosts), std::end(kHosts)});
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    auto redirect = [this](std::string host, std::string path, std::string to) {
      // The target is copied into the stored handler, as the lambda's own parameters are gone by
      // the time a request arrives. Keys are host plus path without the query.
      routes_[host + path] = [to](httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", to);
        res.set_content("moved", "text/html");
      };
    };
    redirect("v.douyin.com", "/to-profile", "https://www.iesdouyin.com/share/user/MS4w_p?from=s");
    routes_["www.iesdouyin.com/share/user/MS4w_p"] = [](httplib::Response& res) {
      // A body that takes long to arrive: a client that waits for it is slow.
      res.set_content_provider(1024, "text/html",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // Longer than the 1200 ms the test allows, so a client that waits
                                 // for the body fails on time even if its answer is right.
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                                 std::string block(1024, 'p');
                                 return sink.write(block.data(), block.size());
                               });
    };
    redirect("v.douyin.com", "/to-live", "https://live.douyin.com/778899?from=share");
    routes_["live.douyin.com/778899"] = [](httplib::Response& res) {
      // The slashes are escaped as in JSON embedded in a page, so the search has to recognise the
      // link in that form.
      res.set_content(R"({"owner":"https:\/\/www.douyin.com\/user\/FromBody_1"})", "text/html");
    };
    redirect("v.douyin.com", "/to-live-empty", "https://live.douyin.com/111");
    routes_["live.douyin.com/111"] = [](httplib::Response& res) {
      res.set_content("<html>no links</html>", "text/html");
    };
    redirect("v.douyin.com", "/leave", "https://www.example-landing.com/x");
    redirect("v.douyin.com", "/at-cap", "https://www.douyin.com/landing/at-cap");
    redirect("v.douyin.com", "/over-cap", "https://www.douyin.com/landing/over-cap");
    routes_["www.douyin.com/landing/at-cap"] = [](httplib::Response& res) {
      // A body of exactly the limit is still searched; the next route is one byte longer and gives
      // nothing, which pins the edge from both sides.
      res.set_content(page_with(net::kShareBodyLimit, "https://www.douyin.com/user/AtCap"),
                      "text/html");
    };
    routes_["www.douyin.com/landing/over-cap"] = [](httplib::Response& res) {
      res.set_content(page_with(net::kShareBodyLimit + 1, "https://www.douyin.com/user/OverCap"),
                      "text/html");
    };
    redirect("v.kuaishou.com", "/to-profile", "https://www.kuaishou.com/profile/User_7?fid=1");
    redirect("v.kuaishou.com", "/to-landing", "https://m.gifshow.com/fw/live/abc?userId=uid_9");
    routes_["m.gifshow.com/fw/live/abc"] = [](httplib::Response& res) {
      res.set_content("<html>landing</html>", "text/html");
    };
    redirect("xhslink.com", "/r", "https://www.xiaohongshu.com/livestream/123?host_id=ab#f");
    redirect("xhslink.com", "/elsewhere", "https://www.example-landing.com/r");
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = req.get_header_value("Host");
      // Cuts off a port, if the header has one, so that the name matches the keys of the routes.
      host = host.substr(0, host.find(':'));
      {
        // Handlers run on the server's threads while the test reads the list. The lock ends before
        // the route runs, so the slow page does not hold up requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(host + req.path);
      }
      auto it = routes_.find(host + req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      it->second(res);
    });
    // The routes are complete before the server starts and are only read from then on, which is
    // why they need no lock.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 200 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    net::test_hooks::Transport transport;
    for (const char* h : kHosts) {
      transport.connect_to.push_back(std::string(h) + ":443:127.0.0.1:" + std::to_string(port_));
    }
    transport.ca_file = cert.string();
    net::test_hooks::set_transport(transport);
  }
  ~Platforms() {
    net::test_hooks::set_transport({});
    server_->stop();
    // Handlers use this object's routes, mutex and request list, so the server thread has to be
    // finished before the members are destroyed.
    thread_.join();
  }
  bool ok() const { return ok_ && port_ > 0; }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::map<std::string, std::function<void(httplib::Response&)>> routes_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

net::HttpClient douyin_client(std::string proxy = {}) {
  net::ClientOptions o;
  o.redirect = net::douyin_redirect_policy;
  o.proxy = std::move(proxy);
  return *net::HttpClient::create(o);
}

net::HttpClient kuaishou_client() {
  net::ClientOptions o;
  o.redirect = [](const url::Url& target, std::size_t requested) {
    // Both conditions must hold for a hop to be followed: fewer than five requests so far, and an
    // https address of a Kuaishou host. The landing page on m.gifshow.com has to pass as one.
    return requested < 5 && is_kuaishou_https_url(target);
  };
  return *net::HttpClient::create(o);
}

TEST(ShareLinks, DouyinShareLinksExpandToTheStreamersPage) {
  Platforms p;
  ASSERT_TRUE(p.ok());
  const auto start = std::chrono::steady_clock::now();
  // The link has no scheme and is expanded all the same. The id is read from the address of the
  // page, with no need for its body, hence the time limit below.
  EXPECT_EQ(expand_share_link("v.douyin.com/to-profile", douyin_client()),
            "https://www.douyin.com/user/MS4w_p");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200))
      << "the profile page's body was waited for";
  EXPECT_EQ(expand_share_link("https://v.douyin.com/to-live?x=1", douyin_client()),
            "https://www.douyin.com/user/FromBody_1");
  // The page names no streamer, so the live address reached is the answer; the case before takes
  // the profile link from the body instead.
  EXPECT_EQ(expand_share_link("https://v.douyin.com/to-live-empty", douyin_client()),
            "https://live.douyin.com/111");
  EXPECT_EQ(expand_share_link("https://v.douyin.com/leave", douyin_client()),
            "https://v.douyin.com/leave");
  EXPECT_EQ(expand_share_link("https://v.douyin.com/at-cap", douyin_client()),
            "https://www.douyin.com/user/AtCap");
  EXPECT_EQ(expand_share_link("https://v.douyin.com/over-cap", douyin_client()),
            "https://v.douyin.com/over-cap");
  // No request for what is no share link.
  const auto before = p.requests().size();
  // Blanks are trimmed and https is added, but a live page is no share link and is not fetched.
  EXPECT_EQ(expand_share_link(" live.douyin.com/5 ", douyin_client()), "https://live.douyin.com/5");
  EXPECT_EQ(p.requests().size(), before);
}

TEST(ShareLinks, KuaishouShareLinksExpandToTheLivePage) {
  Platforms p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(expand_share_link("https://v.kuaishou.com/to-profile", kuaishou_client()),
            "https://live.kuaishou.com/u/User_7");
  // The id comes from the userId parameter of the landing page's address, as its path holds none.
  EXPECT_EQ(expand_share_link("https://v.kuaishou.com/to-landing", kuaishou_client()),
            "https://live.kuaishou.com/u/uid_9");
  // No route matches, so the server answers 404 and the link comes back unchanged.
  EXPECT_EQ(expand_share_link("https://v.kuaishou.com/missing", kuaishou_client()),
            "https://v.kuaishou.com/missing");
}

TEST(ShareLinks, RednoteShortLinksExpandWithTheRednoteRule) {
  Platforms p;
  ASSERT_TRUE(p.ok());
  // The caller's Douyin rule would stop at the first Rednote hop.
  EXPECT_EQ(expand_share_link("https://xhslink.com/r", douyin_client()),
            "https://www.xiaohongshu.com/livestream/123?host_id=ab");
  EXPECT_EQ(expand_share_link("https://xhslink.com/elsewhere", douyin_client()),
            "https://xhslink.com/elsewhere");
  auto plain = net::build_http_client(model::default_settings(""));
  ASSERT_TRUE(plain);
  EXPECT_EQ(rednote::expand_short_link(*plain, "https://xhslink.com/r"),
            "https://www.xiaohongshu.com/livestream/123?host_id=ab");
  // Called directly, the Rednote function wants a full https address and hands anything else back
  // as it was.
  EXPECT_EQ(rednote::expand_short_link(*plain, "xhslink.com/r"), "xhslink.com/r");
}

TEST(ShareLinks, RednoteShortLinksTakeTheCallersProxy) {
  Platforms p;
  ASSERT_TRUE(p.ok());
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  EXPECT_EQ(expand_share_link("https://xhslink.com/r", douyin_client("http://" + proxy.address())),
            "https://www.xiaohongshu.com/livestream/123?host_id=ab");
  // Both hops (the short link and the page it leads to) were tunnelled
  // through the proxy to the platform server.
  const std::string log = proxy.log();
  // The transport setting replaces the host before the tunnel is asked for, so the proxy's log
  // shows the loopback server and not the platform's name.
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(p.port());
  std::size_t tunnels = 0;
  for (std::size_t at = log.find(tunnel); at != std::string::npos; at = log.find(tunnel, at + 1)) {
    ++tunnels;
  }
  // The two hops go to different hosts and so need a tunnel each. A client rebuilt with the
  // Rednote rule but without the caller's proxy would reach the same page and leave none in the
  // log.
  EXPECT_EQ(tunnels, 2u) << log;
  EXPECT_EQ(p.requests().size(), 2u);
}

}  // namespace
}  // namespace plumacast::resolve
