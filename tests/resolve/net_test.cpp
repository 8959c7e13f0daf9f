/*
 * Drives the HTTP client against real loopback servers and a real tinyproxy, so redirects, body
 * caps, timeouts, proxies and the local address guard are checked over actual sockets. Fixture
 * serves the replies and records the headers it receives, which shows what the client sent and
 * whether a proxy stood between. Proxy variables are process-wide state: a test first clears them
 * with NoProxyEnv, then sets its own with ScopedEnv, and scope exit undoes this in reverse order.
 * The proxy rules are also checked as plain functions, without any traffic.
 */
#include "plumacast/resolve/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/loopback.hpp"
#include "../support/origin.hpp"
#include "../support/tinyproxy.hpp"

extern char** environ;

namespace plumacast::resolve {
namespace {

namespace fs = std::filesystem;
using test_support::free_loopback_port;
using test_support::port_accepts;
using test_support::Tinyproxy;

// Sets (or unsets, for nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change because the pointer from getenv may not survive
  // setenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again and not left as an empty string, which a
  // reader could tell apart.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable did not exist; holds an empty string when it existed without a value.
  std::optional<std::string> old_;
};

// Declare it before any ScopedEnv in a test: the later object is destroyed first, so the variable
// goes back to unset and then to its value from outside the test.
class NoProxyEnv {
  ScopedEnv a_{"https_proxy", nullptr}, b_{"HTTPS_PROXY", nullptr}, c_{"http_proxy", nullptr},
      d_{"HTTP_PROXY", nullptr}, e_{"all_proxy", nullptr}, f_{"ALL_PROXY", nullptr},
      g_{"no_proxy", nullptr}, h_{"NO_PROXY", nullptr};
};

// A loopback server with the replies the client must cope with.
class Fixture {
 public:
  Fixture() {
    server_.Get("/plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    // Counts down to the plain page: /hop/3 leads to /hop/2, /hop/1 and then ../plain, which
    // resolves against /hop/1 to /plain. The last step therefore also checks relative locations.
    server_.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Location", n <= 1 ? "../plain" : "/hop/" + std::to_string(n - 1));
      // Redirects carry a body of their own so that a test can tell whether it leaks into the
      // final one.
      res.set_content("moved", "text/plain");
    });
    server_.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    // The length is declared up front, so the client can judge the body from its headers before
    // reading any of it.
    server_.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::stoul(req.matches[1]);
      res.set_content_provider(n, "text/plain",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // The last block is cut to what remains: for 65537 bytes the
                                 // provider sends 65536 and then 1, which keeps the total equal to
                                 // the declared length.
                                 std::string block(std::min<std::size_t>(length, 65536), 'x');
                                 (void)offset;
                                 return sink.write(block.data(), block.size());
                               });
    });
    // No declared length, and chunks without end: only the client's cap (or a
    // bound of ours, so the server always stops) ends them.
    server_.Get("/chunks-forever", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        std::string block(65536, 'y');
        // The count is shared by both endless routes and is not reset between requests, so one
        // fixture sends at most 1024 blocks of 64 KiB, or 64 MiB, through them.
        if (++forever_blocks_ > 1024) {
          sink.done();
          return true;
        }
        return sink.write(block.data(), block.size());
      });
    });
    // Without a length and without chunks the end of the body is the end of the connection, a
    // different path through the client than /chunks-forever.
    server_.Get("/unsized-forever", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        std::string block(65536, 'z');
        if (++forever_blocks_ > 1024) {
          sink.done();
          return true;
        }
        return sink.write(block.data(), block.size());
      });
    });
    server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test reads from its own, so the recorded
        // headers are written and read under the mutex.
        std::lock_guard lock(mutex_);
        last_via_ = req.get_header_value("Via");
        last_agent_ = req.get_header_value("User-Agent");
        last_cookie_ = req.get_header_value("Cookie");
      }
      // Gives the client a cookie it could send back; a second request to this route shows whether
      // it did.
      res.set_header("Set-Cookie", "a=1");
      res.set_content("echo", "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    // Binding happens before the thread starts, so port_ is set by the time url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 200 times 10 ms, about two seconds, for the accept loop, so that a short test
    // does not reach stop() before the loop is running.
    for (int i = 0; i < 200 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The thread returns from listening only after stop(), so joining first would block, and
  // destroying it unjoined would end the process.
  ~Fixture() {
    server_.stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string last_via() {
    std::lock_guard lock(mutex_);
    return last_via_;
  }
  std::string last_agent() {
    std::lock_guard lock(mutex_);
    return last_agent_;
  }
  std::string last_cookie() {
    std::lock_guard lock(mutex_);
    return last_cookie_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> forever_blocks_{0};
  std::mutex mutex_;
  std::string last_via_, last_agent_, last_cookie_;
};

// EXPECT is used because ASSERT needs a function that returns void.
resolve::net::HttpClient client(resolve::net::ClientOptions options = {}) {
  auto c = resolve::net::HttpClient::create(std::move(options));
  EXPECT_TRUE(c) << c.error().message;
  return *c;
}

// The rule looks only at the number of addresses already requested, not at the target. With a
// chain of 5 it allows a redirect after requests 1 to 4 and refuses it after the fifth.
resolve::net::ClientOptions following(std::size_t chain) {
  resolve::net::ClientOptions o;
  o.redirect = [chain](const url::Url&, std::size_t requested) { return requested < chain; };
  return o;
}

TEST(Net, RedirectsFollowTheRuleAndStopAtItsLimit) {
  NoProxyEnv env;
  Fixture f;
  auto c = client(following(5));
  auto three = c.get(f.url("/hop/3"));
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->status, 200);
  EXPECT_EQ(three->final_url, f.url("/plain"));
  EXPECT_EQ(three->body, "hello");

  // Four redirects are followed at most; the fifth hop's 3xx is the result.
  auto five = c.get(f.url("/hop/5"));
  // The requests are /hop/5, 4, 3, 2 and 1, five in all, so the redirect to /plain is refused and
  // the answer of /hop/1 is handed back as a normal result, not as an error.
  ASSERT_TRUE(five);
  EXPECT_EQ(five->status, 302);
  EXPECT_EQ(five->final_url, f.url("/hop/1"));
  EXPECT_EQ(five->header("location"), "../plain");

  // The rule above would allow this target, so it is the client itself that does not leave HTTP;
  // it returns the 301 as it came.
  auto ftp = c.get(f.url("/to-ftp"));
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->status, 301);
  EXPECT_EQ(ftp->final_url, f.url("/to-ftp"));

  // An unsupported scheme in the first address is an error, because there is no response to hand
  // back.
  EXPECT_FALSE(c.get("ftp://127.0.0.1/x"));
  EXPECT_FALSE(c.get("file:///etc/passwd"));
}

TEST(Net, RedirectRulesOfRednoteAndDouyin) {
  // Dereferences the parse result unchecked, so use it only with literals that parse.
  auto u = [](std::string_view s) { return *url::Url::parse(s); };
  EXPECT_TRUE(
      resolve::net::rednote_redirect_policy(u("https://www.xiaohongshu.com/livestream/1"), 1));
  EXPECT_TRUE(resolve::net::rednote_redirect_policy(u("https://xhslink.com/a"), 4));
  EXPECT_FALSE(
      resolve::net::rednote_redirect_policy(u("https://www.xiaohongshu.com/livestream/1"), 5));
  // HTTPS, the default port, an address without user data and a host of the site are each
  // required: these four cases break one of them at a time.
  EXPECT_FALSE(resolve::net::rednote_redirect_policy(u("http://www.xiaohongshu.com/"), 1));
  EXPECT_FALSE(resolve::net::rednote_redirect_policy(u("https://www.xiaohongshu.com:8443/"), 1));
  EXPECT_FALSE(resolve::net::rednote_redirect_policy(u("https://a:b@www.xiaohongshu.com/"), 1));
  EXPECT_FALSE(resolve::net::rednote_redirect_policy(u("https://evil.com/"), 1));
  EXPECT_TRUE(resolve::net::douyin_redirect_policy(u("https://www.iesdouyin.com/share/user/x"), 2));
  // The host ends in the text douyin.com but is not a subdomain of it, so a plain suffix
  // comparison would wrongly accept it.
  EXPECT_FALSE(resolve::net::douyin_redirect_policy(u("https://notdouyin.com/"), 2));
  EXPECT_FALSE(resolve::net::douyin_redirect_policy(u("https://www.douyin.com/"), 5));
}

TEST(Net, BodiesAreCapped) {
  NoProxyEnv env;
  Fixture f;
  auto c = client(following(5));
  auto at_cap = c.get(f.url("/sized/" + std::to_string(resolve::net::kShareBodyLimit)));
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  ASSERT_TRUE(at_cap->body);
  EXPECT_EQ(at_cap->body->size(), resolve::net::kShareBodyLimit);

  // One byte over the cap is still a successful request: status and declared length stay readable,
  // and only the missing body tells that it was refused.
  auto over = c.get(f.url("/sized/" + std::to_string(resolve::net::kShareBodyLimit + 1)));
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(over->status, 200);
  EXPECT_EQ(over->content_length, resolve::net::kShareBodyLimit + 1);
  EXPECT_FALSE(over->body);

  // Nothing is declared here, so the cap can take effect only while the body is being read.
  for (const char* path : {"/chunks-forever", "/unsized-forever"}) {
    auto endless = c.get(f.url(path));
    ASSERT_TRUE(endless) << path << endless.error().message;
    EXPECT_EQ(endless->status, 200) << path;
    EXPECT_FALSE(endless->content_length) << path;
    EXPECT_FALSE(endless->body) << path;
  }

  resolve::net::RequestOptions small;
  // The limit can be set per request; "hello" has 5 bytes, so a cap of 3 leaves no body.
  small.max_body = 3;
  auto tiny = c.get(f.url("/plain"), small);
  ASSERT_TRUE(tiny);
  EXPECT_FALSE(tiny->body);

  resolve::net::RequestOptions no_body;
  no_body.read_body = false;
  // Skipping the body does not skip redirects: the 302 of /hop/1 is still followed to the 200 of
  // /plain.
  auto headers_only = c.get(f.url("/hop/1"), no_body);
  ASSERT_TRUE(headers_only);
  EXPECT_EQ(headers_only->status, 200);
  EXPECT_FALSE(headers_only->body);
}

TEST(Net, ASinkGetsOnlyTheFinalBodyUnderTheCap) {
  NoProxyEnv env;
  Fixture f;
  auto c = client(following(5));
  std::string sunk;
  resolve::net::RequestOptions streamed;
  streamed.body_sink = [&sunk](std::string_view piece) {
    sunk += piece;
    return true;
  };
  // The redirect hops' own bodies ("moved") never reach the sink.
  auto hops = c.get(f.url("/hop/2"), streamed);
  ASSERT_TRUE(hops) << hops.error().message;
  // With a sink the result's body is present but empty after a complete transfer; an absent body
  // means that it was refused or stopped.
  EXPECT_EQ(hops->body, "");
  EXPECT_EQ(sunk, "hello");

  sunk.clear();
  streamed.max_body = 65536;
  auto at_cap = c.get(f.url("/sized/65536"), streamed);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->body, "");
  EXPECT_EQ(sunk.size(), 65536u);
  // A body declared over the cap is refused before any of it; one that
  // grows past it reaches the sink up to the cap exactly, the piece that
  // crosses it cut there.
  for (const auto& [path, seen] : {std::pair{"/sized/65537", std::size_t{0}},
                                   std::pair{"/chunks-forever", std::size_t{65536}}}) {
    // The sink appends, so it has to be emptied before each transfer or the sizes would add up.
    sunk.clear();
    auto over = c.get(f.url(path), streamed);
    ASSERT_TRUE(over) << path;
    EXPECT_FALSE(over->body) << path;
    EXPECT_EQ(sunk.size(), seen) << path;
  }
  // A sink that wants the first bytes only gets them whatever length is
  // declared.
  sunk.clear();
  // The same 65537 bytes that were refused whole above now deliver their first 65536, since the
  // declared length no longer decides.
  streamed.sink_takes_prefix = true;
  auto prefix = c.get(f.url("/sized/65537"), streamed);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(sunk.size(), 65536u);

  // A refusing sink stops the transfer after its first piece.
  int pieces = 0;
  resolve::net::RequestOptions refusing;
  // Returns false for the first piece and true afterwards, so a client that ignored the refusal
  // would go on and push the count above 1.
  refusing.body_sink = [&pieces](std::string_view) { return ++pieces > 1; };
  auto stopped = c.get(f.url("/chunks-forever"), refusing);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->body);
  EXPECT_EQ(pieces, 1);
}

TEST(Net, TimeOutsAndCancellationEndTheRequest) {
  NoProxyEnv env;
  Fixture f;
  resolve::net::ClientOptions o = following(5);
  // The route sleeps for 1500 ms, so a bound of 1200 ms on the elapsed time proves that the
  // timeout ended the wait and not the late reply.
  o.timeout = std::chrono::milliseconds(300);
  auto c = client(o);
  const auto start = std::chrono::steady_clock::now();
  auto slow = c.get(f.url("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "网络请求超时");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));

  std::stop_source stop;
  // Stop is requested before the call, so the request has to notice a token that is already set
  // and not only a later change.
  stop.request_stop();
  resolve::net::RequestOptions cancelled;
  cancelled.stop = stop.get_token();
  auto none = client(following(5)).get(f.url("/slow"), cancelled);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "网络请求已取消");

  // The port was just found free, so the connection is expected to fail; only the start of the
  // message is compared because the rest depends on the cause.
  auto refused =
      client(following(5))
          .get("http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("网络请求失败：")) << refused.error().message;
}

TEST(Net, TheClientSendsItsUserAgentAndKeepsNoCookies) {
  NoProxyEnv env;
  Fixture f;
  model::Settings settings = model::default_settings("");
  auto c = resolve::net::build_http_client(settings);
  ASSERT_TRUE(c);
  resolve::net::ClientOptions o = c->options();
  EXPECT_EQ(o.timeout, std::chrono::milliseconds(8000));
  // Two requests are needed: the first reply sets a=1, and only the second request could send it
  // back. An empty Via shows that no proxy took part.
  ASSERT_TRUE(c->get(f.url("/echo")));
  ASSERT_TRUE(c->get(f.url("/echo")));
  EXPECT_EQ(f.last_agent(), resolve::net::kUserAgent);
  EXPECT_EQ(f.last_cookie(), "");
  EXPECT_EQ(f.last_via(), "");
}

TEST(Net, TheProxySettingCarriesEveryRequestThroughTinyproxy) {
  NoProxyEnv env;
  // The setting replaces the environment, its bypass list included.
  ScopedEnv bypass("no_proxy", "127.0.0.1,localhost");
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  Fixture f;
  model::Settings settings = model::default_settings("");
  // The padding checks that the setting is trimmed before it is read.
  settings.proxy = "  " + proxy.address() + " ";  // no scheme: read as http://
  auto c = resolve::net::build_http_client(settings);
  ASSERT_TRUE(c) << c.error().message;
  auto r = c->get(f.url("/echo"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "echo");
  // A forwarding proxy adds a Via header, so the server's own record shows the route, and the
  // proxy's log confirms it from the other side.
  EXPECT_NE(f.last_via().find("tinyproxy"), std::string::npos) << f.last_via();
  EXPECT_NE(proxy.log().find(f.url("/echo")), std::string::npos) << proxy.log();
}

TEST(Net, WithoutASettingTheEnvironmentProxyApplies) {
  NoProxyEnv env;
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  Fixture f;
  // setenv copies the text, so the temporary string may end with this line.
  ScopedEnv http("http_proxy", ("http://" + proxy.address()).c_str());
  auto c = resolve::net::build_http_client(model::default_settings(""));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->get(f.url("/echo")));
  EXPECT_NE(f.last_via().find("tinyproxy"), std::string::npos);
}

// A platform's stream address fetched by the client: the address each
// connection is made to decides, whatever name led there.
TEST(Net, AGuardedRequestChecksTheAddressItConnectsTo) {
  NoProxyEnv env;
  test_support::Origin here("127.0.0.1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("FLV", "video/x-flv");
  });
  test_support::Origin here6("::1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("FLV", "video/x-flv");
  });
  const std::string port = std::to_string(here.port());
  // The handler uses here6 by reference, so here6 must be declared earlier and outlive this
  // server.
  test_support::Origin first("127.0.0.1", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://[::1]:" + std::to_string(here6.port()) + "/live.flv");
  });
  // Any redirect is followed, as for a stream.
  const auto client = [](std::string proxy) {
    resolve::net::ClientOptions options;
    // An empty rule means that redirects are followed without a limit of ours, so a refusal below
    // cannot come from the redirect rule.
    options.redirect = nullptr;
    options.proxy = std::move(proxy);
    return resolve::net::HttpClient::create(std::move(options));
  };
  auto direct = client("");
  ASSERT_TRUE(direct);
  resolve::net::RequestOptions guarded;
  guarded.guard_connections = true;

  // Unguarded, the fixture answers (and a redirect is followed to [::1]).
  ASSERT_TRUE(direct->get("http://127.0.0.1:" + port + "/live.flv"));
  ASSERT_TRUE(direct->get("http://127.0.0.1:" + std::to_string(first.port()) + "/live.flv"));
  ASSERT_EQ(here.paths().size(), 1u);
  ASSERT_EQ(here6.paths().size(), 1u);

  Tinyproxy proxy;
  ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
  const std::string proxied = "http://" + proxy.address();
  auto through = client(proxied);
  ASSERT_TRUE(through);
  struct Case {
    // Points at one of the two clients above, which must outlive the table.
    const resolve::net::HttpClient* client;
    std::string url;
    const char* environment_proxy;
  };
  const std::vector<Case> cases = {
      {&*direct, "http://127.0.0.1:" + port + "/a.flv", nullptr},
      {&*direct, "http://[::1]:" + std::to_string(here6.port()) + "/a.flv", nullptr},
      {&*direct, "http://localhost:" + port + "/a.flv", nullptr},  // curl's own lookup
      {&*direct, "http://127.0.0.1:" + std::to_string(first.port()) + "/a.flv", nullptr},
      // An environment proxy would hide the stream's address: not taken.
      {&*direct, "http://localhost:" + port + "/b.flv", proxied.c_str()},
      // Through the setting's proxy, each hop's host by its lookup here.
      {&*through, "http://localhost:" + port + "/c.flv", nullptr},
      {&*through, "http://127.0.0.1:" + port + "/c.flv", nullptr},
  };
  for (const auto& c : cases) {
    // Lives for one round only; a null entry unsets the variable, so the proxy of one case does
    // not reach the next.
    ScopedEnv environment("http_proxy", c.environment_proxy);
    auto r = c.client->get(c.url, guarded);
    // The guard gives an error and not a response without a body, so a refusal cannot be mistaken
    // for an oversized reply.
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message, resolve::net::kLocalStreamRefused) << c.url;
  }
  // The counts still stand at the value from the unguarded calls, so no guarded request reached a
  // server; the log check shows that the proxy was not asked for a stream either.
  EXPECT_EQ(here.paths().size(), 1u);
  EXPECT_EQ(here6.paths().size(), 1u);
  EXPECT_EQ(first.paths().size(), 1u);  // refused before the first hop's server
  EXPECT_EQ(proxy.log().find(".flv"), std::string::npos) << proxy.log();
}

TEST(Net, ProxyAddressesOfTheSetting) {
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"127.0.0.1:7890", "http://127.0.0.1:7890/"},
      {" http://proxy.example:3128 ", "http://proxy.example:3128/"},
      {"localhost:8080", "http://localhost:8080/"},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080"},
      {"socks5h://u:p@127.0.0.1", "socks5h://u:p@127.0.0.1:1080"},
      {"socks5://127.0.0.1:9050", "socks5://127.0.0.1:9050"},
  };
  for (const auto& [in, out] : accepted) {
    auto a = resolve::net::client_proxy_address(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(*a, out) << in;
  }
  for (std::string_view bad : {"ftp://127.0.0.1:21", "http://[::1", "a b:80", "file:///tmp/x"}) {
    EXPECT_FALSE(resolve::net::client_proxy_address(bad)) << bad;
    model::Settings s = model::default_settings("");
    s.proxy = std::string(bad);
    auto c = resolve::net::build_http_client(s);
    ASSERT_FALSE(c) << bad;
    // A proxy address can contain a password, so the error must not repeat what was typed.
    EXPECT_EQ(c.error().message.find(bad), std::string::npos) << "the text is not echoed";
  }
}

TEST(Net, ProxyRoutes) {
  {
    NoProxyEnv env;
    EXPECT_EQ(resolve::net::tiktok_proxy_route("  http://127.0.0.1:7890 "),
              (resolve::net::ProxyRoute{"http://127.0.0.1:7890", resolve::net::kLabelSetting,
                                        std::nullopt}));
    EXPECT_EQ(resolve::net::bigo_proxy_route("  http://127.0.0.1:7890 "), "http://127.0.0.1:7890");
    EXPECT_EQ(resolve::net::tiktok_proxy_route("127.0.0.1:7890").proxy, "127.0.0.1:7890");
    EXPECT_EQ(resolve::net::bigo_proxy_route("127.0.0.1:7890").error().message,
              "BIGO软件 HTTP 代理格式无效，请检查设置");
    EXPECT_EQ(resolve::net::bigo_proxy_route("http://u:p@127.0.0.1:7890").error().message,
              "BIGO 请使用不含账号密码的 HTTP 代理地址");
    EXPECT_EQ(resolve::net::bigo_proxy_route("socks5://127.0.0.1:1080").error().message,
              "BIGO 请使用不含账号密码的 HTTP 代理地址");
    EXPECT_EQ(resolve::net::tiktok_proxy_route(" "),
              (resolve::net::ProxyRoute{"", resolve::net::kLabelDirect, std::nullopt}));
    EXPECT_EQ(resolve::net::bigo_proxy_route(""), "");
  }
  {
    NoProxyEnv env;
    // A blank value counts as not set, so the search moves on to http_proxy, whose lower-case name
    // wins over HTTP_PROXY. The value found is trimmed like a setting.
    ScopedEnv blank("HTTPS_PROXY", " \t");
    ScopedEnv lower("http_proxy", " http://127.0.0.1:3128 ");
    ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:9999");
    EXPECT_EQ(resolve::net::tiktok_proxy_route(""),
              (resolve::net::ProxyRoute{"http://127.0.0.1:3128", resolve::net::kLabelEnvironment,
                                        std::nullopt}));
    EXPECT_EQ(resolve::net::bigo_proxy_route(""), "http://127.0.0.1:3128");
  }
  {
    NoProxyEnv env;
    // These bytes are not valid UTF-8. TikTok's route passes over them to ALL_PROXY, while BIGO's
    // ends in a format error whose text names the environment and not the setting as the source.
    ScopedEnv invalid("https_proxy", "\xff\xfe");
    ScopedEnv all("ALL_PROXY", "127.0.0.1:1");
    EXPECT_EQ(resolve::net::tiktok_proxy_route("").proxy, "127.0.0.1:1");
    EXPECT_EQ(resolve::net::bigo_proxy_route("").error().message,
              "BIGO环境变量代理格式无效，请检查设置");
  }
}

}  // namespace
}  // namespace plumacast::resolve
