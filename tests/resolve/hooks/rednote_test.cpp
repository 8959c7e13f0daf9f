// The Rednote check: short links followed on a loopback TLS server that
// answers for the Rednote hosts, linkscout played by its stand-in.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "../../support/temp_dir.hpp"
#include "../../support/test_certificate.hpp"
#include "../standin.hpp"
#include "plumacast/resolve/rednote.hpp"

namespace plumacast::resolve {
namespace {

namespace fs = std::filesystem;

// 24 hexadecimal digits in capitals; the account id is expected in lower case, so the difference
// shows that the check normalises it.
constexpr const char* kUpperId = "0123456789ABCDEF01234567";

// Serves both host names from one loopback port and points the client's transport there for as
// long as the object lives. The setting is shared by all clients, so two of these must not be
// alive at once.
class RednoteHosts {
 public:
  RednoteHosts() : dir_("plumacast-rednote") {
    const fs::path cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
    // The certificate files have to be written before the server below is constructed, as it loads
    // them at that moment.
    ok_ = test_support::make_test_certificate(dir_.path(), {"xhslink.com", "www.xiaohongshu.com"});
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    server_->Get(".*", [](const httplib::Request& req, httplib::Response& res) {
      std::string to;
      if (req.path == "/live") {
        // The target carries two host_id values and a fragment: the first is a full id, the second
        // too short to be one.
        to = std::string("https://www.xiaohongshu.com/livestream/556?host_id=") + kUpperId +
             "&host_id=abc#share";
      } else if (req.path == "/profile") {
        to = "https://www.xiaohongshu.com/user/profile/0123456789abcdef01234567?x=1";
      } else if (req.path == "/other") {
        to = "https://www.xiaohongshu.com/explore/1";
      }
      // Any other path, the redirect targets included, gets a plain page, which ends the chain of
      // hops.
      if (to.empty()) {
        res.set_content("<html></html>", "text/html");
        return;
      }
      res.status = 302;
      res.set_header("Location", to);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to 200 * 10 ms = 2 s for the accept loop, so that requests and the later stop()
    // meet a running server.
    for (int i = 0; i < 200 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    net::test_hooks::Transport transport;
    for (const char* h : {"xhslink.com", "www.xiaohongshu.com"}) {
      // The form is curl's connect-to entry: host and port asked for, then host and port to use.
      // The client still sees the real host name, so certificate and redirect checks work as
      // usual.
      transport.connect_to.push_back(std::string(h) + ":443:127.0.0.1:" + std::to_string(port_));
    }
    transport.ca_file = cert.string();
    net::test_hooks::set_transport(transport);
  }
  ~RednoteHosts() {
    net::test_hooks::set_transport({});
    server_->stop();
    // The thread sits in the accept loop until stop() ends it, so joining first would hang.
    thread_.join();
  }
  bool ok() const { return ok_ && port_ > 0; }

 private:
  test_support::TempDir dir_;
  bool ok_ = false;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Names a data folder that does not exist, so these checks have to work without stored data.
class Host : public resolve::ResolveHost {
 public:
  std::filesystem::path app_data_dir() const override { return "/nonexistent"; }
};

model::Room room(std::string source) {
  model::Room r;
  r.source = std::move(source);
  r.name = "小红书房间";
  return r;
}

constexpr const char* kLive =
    R"({"is_live": true, "flv_url": "https://cdn.xhs/live/a.flv", "account_id": "helper-id"})";

TEST(RednoteCheck, ShortLinkToALiveRoom) {
  RednoteHosts hosts;
  ASSERT_TRUE(hosts.ok());
  test_support::LinkscoutStandIn helper;
  helper.out(kLive);
  auto r =
      resolve::rednote::check_room(Host{}, room("https://xhslink.com/live"), model::Settings{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->stream_url, "https://cdn.xhs/live/a.flv");
  // Taken from the first host_id of the address and put in lower case, not from the helper's
  // "helper-id".
  EXPECT_EQ(r->account_id, "0123456789abcdef01234567");
  EXPECT_EQ(r->platform, "rednote");
  auto calls = helper.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                               "rednote",
                               std::string("https://www.xiaohongshu.com/livestream/556?host_id=") +
                                   kUpperId + "&host_id=abc",
                               "OD", "1"}));
}

TEST(RednoteCheck, AddressesThatAreNoLiveRoom) {
  RednoteHosts hosts;
  ASSERT_TRUE(hosts.ok());
  test_support::LinkscoutStandIn helper;
  helper.out(kLive);
  struct Case {
    std::string source;
    std::string_view error;
  };
  // Profile pages have an error of their own, with or without a trailing slash, but only for an id
  // of exactly 24 digits; the one with 25 is just no live room. A short link without a scheme is
  // not followed, though the same link with https leads to a live room.
  const std::vector<Case> cases = {
      {"https://xhslink.com/profile", resolve::rednote::kProfileMonitoringOffText},
      {"https://www.xiaohongshu.com/user/profile/0123456789abcdef01234567/",
       resolve::rednote::kProfileMonitoringOffText},
      {"https://www.xiaohongshu.com/user/profile/0123456789abcdef012345678",
       resolve::rednote::kNoLiveRoomText},
      {"https://xhslink.com/other", resolve::rednote::kNoLiveRoomText},
      {"https://xhslink.com/missing", resolve::rednote::kNoLiveRoomText},
      {"xhslink.com/live", resolve::rednote::kNoLiveRoomText},
      {"https://www.xiaohongshu.com/lives/1", resolve::rednote::kNoLiveRoomText},
  };
  for (const auto& c : cases) {
    auto r = resolve::rednote::check_room(Host{}, room(c.source), model::Settings{});
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().message, c.error) << c.source;
  }
  EXPECT_TRUE(helper.calls().empty()) << "the helper is asked about live rooms only";

  model::Settings bad_proxy;
  // A proxy scheme the client does not take fails the check instead of being ignored in favour of
  // a direct connection.
  bad_proxy.proxy = "ftp://127.0.0.1:1";
  EXPECT_FALSE(resolve::rednote::check_room(Host{}, room("https://xhslink.com/live"), bad_proxy));
}

TEST(RednoteCheck, HelperAnswers) {
  test_support::LinkscoutStandIn helper;
  // Already a live address, so no short link is followed and no test server is needed. It reaches
  // the helper with https in place of http and without its fragment.
  const std::string source =
      "http://www.xiaohongshu.com/livestream/9?host_id=0123456789abcdef0123456#f";
  helper.out(kLive);
  auto live = resolve::rednote::check_room(Host{}, room(source), model::Settings{});
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(live->account_id, "") << "a 23-character host_id is no id; the helper's is never kept";
  EXPECT_EQ(helper.calls().at(0).args.at(1),
            "https://www.xiaohongshu.com/livestream/9?host_id=0123456789abcdef0123456");

  helper.out(R"({"is_live": false, "message": "未开播"})");
  // The general mapping accepts an offline answer as a result, but this check turns it into an
  // error. A demand for login keeps its own text, as the next case shows.
  EXPECT_EQ(resolve::rednote::check_room(Host{}, room(source), {}).error().message,
            resolve::rednote::kNoUsableStreamText);
  helper.out(R"({"is_live": true, "message": "需要登录"})");
  EXPECT_EQ(resolve::rednote::check_room(Host{}, room(source), {}).error().message,
            "平台明确要求登录或安全验证：需要登录");
}

}  // namespace
}  // namespace plumacast::resolve
