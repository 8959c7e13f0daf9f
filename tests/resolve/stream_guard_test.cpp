// ffmpeg reaching a platform's stream through the connection guard: what it
// connects to is checked when it connects, for the first address, a
// redirect, every playlist entry and a name whose answer changes between
// the check and the connection. Real ffmpeg, loopback servers, and a lookup
// stand-in in place of DNS.

#include "plumacast/resolve/stream_guard.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "../support/gate.hpp"
#include "../support/origin.hpp"
#include "../support/stream_source.hpp"
#include "../support/temp_dir.hpp"
#include "../support/test_certificate.hpp"
#include "../support/tinyproxy.hpp"
#include "plumacast/os/child_process.hpp"
#include "plumacast/os/sidecar.hpp"
#include "plumacast/resolve/host_lookup.hpp"
#include "plumacast/resolve/local_host.hpp"

namespace plumacast::resolve::net {
namespace {

using test_support::Origin;
using test_support::send_in_bursts;

using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, which is why the fixture checks for
// emptiness after the call. Binary mode keeps the bytes as they are.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `ok` takes both a clean exit and at least one byte of output. A run that could not be carried
// out gives the defaults: not ok, no bytes, an empty log.
struct FfmpegRun {
  bool ok = false;
  std::size_t bytes = 0;
  std::string log;
};

// ffmpeg copying the stream to its output, as a recording does, with
// `proxy` as its http_proxy (empty: none).
FfmpegRun run_ffmpeg(const std::string& url, const std::string& proxy) {
  os::Command command("/usr/bin/ffmpeg");
  // -rw_timeout counts microseconds, so 5000000 is 5 seconds, and a silent connection ends ffmpeg
  // well before the 60 s limit below. The whitelist has to name httpproxy, the protocol ffmpeg
  // opens for https through a proxy. The question marks in -map let a source with only video or
  // only audio pass.
  command.args({"-hide_banner", "-loglevel", "warning", "-rw_timeout", "5000000",
                "-protocol_whitelist", "http,https,tcp,tls,crypto,httpproxy", "-i", url, "-map",
                "0:v?", "-map", "0:a?", "-c", "copy", "-f", "flv", "pipe:1"});
  command.env_remove("http_proxy");
  command.env_remove("no_proxy");
  if (!proxy.empty()) os::apply_child_proxy_env(command, proxy);
  os::CaptureOptions options;
  options.timeout = 60s;
  options.max_stdout = 64u << 20;
  auto done = os::run_capture(std::move(command), options);
  if (!done) return {};
  return {done->status.success() && !done->out.empty(), done->out.size(), done->err};
}

class StreamGuardTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first test. What it leaves in `flv_` is only read afterwards:
  // the origins serve it, and its size is the measure for what ffmpeg wrote.
  static void SetUpTestSuite() {
    flv_ = new std::string;
    static test_support::TempDir dir("plumacast-guard");
    ASSERT_TRUE(test_support::make_test_flv(dir.path() / "a.flv", 2));
    *flv_ = read_file(dir.path() / "a.flv");
    ASSERT_FALSE(flv_->empty());
  }
  // A lookup set by one test would go on answering in the next. googletest calls this also after a
  // failed assertion has ended the test early.
  void TearDown() override { set_host_lookup(nullptr); }

  // A guard that does not start is recorded as a failure here and returned as null, so each test
  // asserts on the pointer before using it.
  static std::shared_ptr<StreamGuard> guard(bool test_loopback,
                                            std::chrono::milliseconds lookup_limit = 5s,
                                            std::string upstream = {}) {
    StreamGuardOptions options;
    options.allow_test_loopback = test_loopback;
    options.lookup_limit = lookup_limit;
    options.upstream = std::move(upstream);
    auto started = StreamGuard::start(options);
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return started ? *started : nullptr;
  }
  static Origin::Handler serves_flv() {
    return [](const httplib::Request&, httplib::Response& res) {
      send_in_bursts(res, *flv_, "video/x-flv");
    };
  }
  // Looks for a part of an entry, so a test can name an address without repeating the wording
  // around it.
  static bool saw(const StreamGuard& g, const std::string& piece) {
    for (const auto& r : g.refused()) {
      if (r.find(piece) != std::string::npos) return true;
    }
    return false;
  }

  static std::string* flv_;
};
std::string* StreamGuardTest::flv_ = nullptr;

TEST_F(StreamGuardTest, AStreamItMayReachIsRecordedThroughIt) {
  Origin origin("127.0.0.1", serves_flv());
  auto g = guard(true);
  ASSERT_TRUE(g);
  const FfmpegRun run = run_ffmpeg(
      "http://127.0.0.1:" + std::to_string(origin.port()) + "/live.flv", g->proxy_address());
  EXPECT_TRUE(run.ok) << run.log;
  // ffmpeg writes the container anew, so the output need not have the source's exact size; half of
  // it is enough to tell a recording from a bare header.
  EXPECT_GT(run.bytes, flv_->size() / 2);
  EXPECT_EQ(origin.paths(), std::vector<std::string>{"/live.flv"});
  EXPECT_TRUE(g->refused().empty());

  // https: ffmpeg asks for a tunnel (CONNECT) and keeps TLS to itself.
  test_support::TempDir dir("plumacast-guard-tls");
  ASSERT_TRUE(test_support::make_test_certificate(dir.path(), {"localhost"}));
  httplib::SSLServer tls((dir.path() / "cert.pem").c_str(), (dir.path() / "key.pem").c_str());
  Origin secure("127.0.0.1", serves_flv(), &tls);
  const FfmpegRun over_tls = run_ffmpeg(
      "https://127.0.0.1:" + std::to_string(secure.port()) + "/live.flv", g->proxy_address());
  EXPECT_TRUE(over_tls.ok) << over_tls.log;
  EXPECT_EQ(secure.paths(), std::vector<std::string>{"/live.flv"});
}

// The same address is run without and with the guard. The first run shows that the redirect works,
// so the failure of the second can be put down to the guard.
TEST_F(StreamGuardTest, ARedirectToThisMachineIsRefusedWhenFollowed) {
  Origin here("::1", serves_flv());
  const std::string target = "http://[::1]:" + std::to_string(here.port()) + "/live.flv";
  // The handler refers to `target`, which is declared before the server and so outlives it.
  Origin first("127.0.0.1", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(first.port()) + "/live.flv";

  // Without the guard ffmpeg follows it and records from this machine.
  EXPECT_TRUE(run_ffmpeg(url, "").ok);
  ASSERT_EQ(here.paths().size(), 1u);

  auto g = guard(true);
  ASSERT_TRUE(g);
  const FfmpegRun run = run_ffmpeg(url, g->proxy_address());
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.bytes, 0u);
  EXPECT_EQ(here.paths().size(), 1u) << "the redirect reached [::1]";
  // One request from each run: the guard let the first address through and stopped only at the
  // redirect's target.
  EXPECT_EQ(first.paths().size(), 2u);
  EXPECT_TRUE(saw(*g, "[::1]:" + std::to_string(here.port())))
      << ::testing::PrintToString(g->refused());
}

TEST_F(StreamGuardTest, APlaylistEntryOnThisMachineIsNotFetched) {
  Origin segments("127.0.0.1", [](const httplib::Request&, httplib::Response& res) {
    // An MPEG-TS packet is 188 bytes and starts with the sync byte 0x47, so this is eight packets'
    // worth, 1504 bytes. It need not be playable, since only the arrival of a request counts.
    res.set_content(std::string(188 * 8, '\x47'), "video/mp2t");
  });
  const std::string local = "http://localhost:" + std::to_string(segments.port());
  Origin playlist("127.0.0.1", [&](const httplib::Request&, httplib::Response& res) {
    send_in_bursts(res,
                   "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                   "#EXTINF:2.0,\n" +
                       local + "/seg0.ts\n#EXTINF:2.0,\n" + local + "/seg1.ts\n#EXT-X-ENDLIST\n",
                   "application/vnd.apple.mpegurl");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(playlist.port()) + "/index.m3u8";

  // The fixture's fault: without the guard the segments are fetched.
  (void)run_ffmpeg(url, "");
  // If nothing were fetched here, the comparison after the guarded run would prove nothing. That
  // run is measured against the count so far, because how often ffmpeg asks for a segment is its
  // own affair.
  ASSERT_FALSE(segments.paths().empty());
  const std::size_t before = segments.paths().size();

  auto g = guard(true);
  ASSERT_TRUE(g);
  const FfmpegRun run = run_ffmpeg(url, g->proxy_address());
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(segments.paths().size(), before) << "a segment on localhost was fetched";
  EXPECT_FALSE(playlist.paths().empty());
  EXPECT_TRUE(saw(*g, "localhost:" + std::to_string(segments.port())))
      << ::testing::PrintToString(g->refused());
}

TEST_F(StreamGuardTest, ANameIsCheckedByTheAnswerItGetsWhenConnecting) {
  Origin here("127.0.0.1", serves_flv());
  // An address from the range reserved for documentation. It stands for the world outside, and no
  // test server listens there.
  HostAddress outside;
  outside.bytes = {203, 0, 113, 5};
  HostAddress loopback;
  loopback.bytes = {127, 0, 0, 1};
  struct Case {
    std::string name;
    HostLookup lookup;
    bool check_passes;  // what the check of the address says, asked first
    std::string cause;
  };
  // The lookups hold copies of this pointer, so all of them advance one counter.
  auto asked = std::make_shared<std::atomic<int>>(0);
  auto gate = test_support::Gate::make();
  const std::vector<Case> cases = {
      // Rebinding: an outside address for the check, this machine next.
      {"rebind.example.test",
       [=](const std::string&) -> base::Result<std::vector<HostAddress>> {
         // fetch_add returns the value before the addition: 0 for the check, which gets the
         // outside address, and 1 or more from ffmpeg's connection on, which gets this machine.
         return std::vector<HostAddress>{asked->fetch_add(1) == 0 ? outside : loopback};
       },
       true, "本机或局域网"},
      // Both at once, the outside one first.
      {"both.example.test",
       [=](const std::string&) -> base::Result<std::vector<HostAddress>> {
         // One local address among several is enough for a refusal, whatever its place in the
         // list.
         return std::vector<HostAddress>{outside, loopback};
       },
       false, "本机或局域网"},
      {"unknown.example.test",
       [](const std::string&) -> base::Result<std::vector<HostAddress>> {
         // The check lets a name without an answer pass, while the guard, having no address to
         // judge, refuses the connection and gives this cause.
         return base::fail("主机名无法解析");
       },
       true, "无法解析"},
      // No answer in time; the stand-in answers only when the test ends.
      {"slow.example.test",
       [=](const std::string&) -> base::Result<std::vector<HostAddress>> {
         // Holds the lookup far beyond the 300 ms the guard below allows for it, so the refusal
         // has to come from the guard's own limit.
         gate->pass(60s);
         return std::vector<HostAddress>{outside};
       },
       false, "超时"},
  };
  // 127.0.0.1 counts as this machine here, as it does outside the tests.
  auto g = guard(false, 300ms);
  ASSERT_TRUE(g);
  for (const auto& c : cases) {
    set_host_lookup(c.lookup);
    // Asked directly, the slow lookup would hold up the test itself, as nothing here bounds it.
    // The `check_passes` of that case is therefore not read.
    if (c.name != "slow.example.test") {
      // Has to come before the ffmpeg run: it uses up the rebinding case's first answer, the
      // outside address, and leaves the loopback one for the connection.
      EXPECT_EQ(!is_refused_resolved_stream_host(c.name), c.check_passes) << c.name;
    }
    const std::string authority = c.name + ":" + std::to_string(here.port());
    const FfmpegRun run = run_ffmpeg("http://" + authority + "/live.flv", g->proxy_address());
    EXPECT_FALSE(run.ok) << c.name;
    EXPECT_TRUE(saw(*g, authority + "：")) << c.name << ::testing::PrintToString(g->refused());
    bool cause = false;
    // One guard serves all four cases, so an entry counts only if it begins with this case's own
    // name and port.
    for (const auto& r : g->refused())
      cause = cause || (r.starts_with(authority) && r.find(c.cause) != std::string::npos);
    EXPECT_TRUE(cause) << c.name << ::testing::PrintToString(g->refused());
  }
  // Lets the held lookup return now instead of after its 60 s.
  gate->open();
  // Each case used this server's port, so a connection let through to loopback in any of them
  // would have left a path here.
  EXPECT_TRUE(here.paths().empty()) << "ffmpeg reached 127.0.0.1";
}

TEST_F(StreamGuardTest, CheckedConnectionsGoOnThroughTheUsersProxy) {
  test_support::Tinyproxy upstream;
  ASSERT_TRUE(upstream.ready());
  Origin origin("127.0.0.1", serves_flv());
  test_support::TempDir dir("plumacast-guard-tls");
  ASSERT_TRUE(test_support::make_test_certificate(dir.path(), {"localhost"}));
  httplib::SSLServer tls((dir.path() / "cert.pem").c_str(), (dir.path() / "key.pem").c_str());
  Origin secure("127.0.0.1", serves_flv(), &tls);
  // The third argument makes the guard pass on what it has allowed to tinyproxy instead of
  // connecting by itself. The proxy's log is then the witness for what went through.
  auto g = guard(true, 5s, "http://" + upstream.address());
  ASSERT_TRUE(g);

  const std::string plain = "http://127.0.0.1:" + std::to_string(origin.port()) + "/live.flv";
  // Without a scheme, because a CONNECT request names only host and port; the log is searched for
  // this text below.
  const std::string tunnelled = "127.0.0.1:" + std::to_string(secure.port());
  EXPECT_TRUE(run_ffmpeg(plain, g->proxy_address()).ok);
  EXPECT_TRUE(run_ffmpeg("https://" + tunnelled + "/live.flv", g->proxy_address()).ok);
  // Refused before the user's proxy hears of it.
  const std::string local = "http://localhost:" + std::to_string(origin.port()) + "/other.flv";
  // Uses the same server as the allowed request but another path, so that a trace of it in the log
  // or at the origin could not be mistaken for that request.
  EXPECT_FALSE(run_ffmpeg(local, g->proxy_address()).ok);

  // A name this machine cannot look up is the proxy's to find.
  set_host_lookup([](const std::string&) -> base::Result<std::vector<HostAddress>> {
    return base::fail("主机名无法解析");
  });
  // The run fails whether or not the guard passes the name on, as .test names do not exist in DNS.
  // Only the proxy's log tells the two apart. Without an upstream the same failed lookup leads to
  // a refusal, as the test above shows.
  EXPECT_FALSE(run_ffmpeg("http://only.proxy.example.test/a.flv", g->proxy_address()).ok);

  const std::string log = upstream.log();
  EXPECT_NE(log.find("only.proxy.example.test"), std::string::npos) << log;
  EXPECT_NE(log.find("GET " + plain), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT " + tunnelled), std::string::npos) << log;
  EXPECT_EQ(log.find("other.flv"), std::string::npos) << log;
  // The one request is /live.flv; a second would mean that the localhost address got through.
  EXPECT_EQ(origin.paths().size(), 1u);
  EXPECT_EQ(secure.paths().size(), 1u);
}

TEST_F(StreamGuardTest, OnlyItsOwnRequestsAndStopEndsEveryConnection) {
  // A client without the guard's token is turned away.
  auto g = guard(true);
  ASSERT_TRUE(g);
  const auto at = g->proxy_address().rfind(':');
  // The port follows the last colon. Searching from the front would stop at the colon of the
  // scheme.
  const int port = std::stoi(g->proxy_address().substr(at + 1));
  httplib::Client raw("127.0.0.1", port);
  // With a whole address as its path, the client sends the kind of request a proxy expects, but no
  // credentials. The 407, proxy authentication required, thus comes from the guard itself.
  auto refused = raw.Get("http://203.0.113.9/");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 407);

  // A source that sends its head and then holds the connection open.
  auto hold = test_support::Gate::make();
  Origin held("127.0.0.1", [hold](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("video/x-flv",
                                     [hold](std::size_t offset, httplib::DataSink& sink) {
                                       // The first call sends the 9-byte FLV header and the 4-byte
                                       // size field after it. The length 13 is given because the
                                       // text holds zero bytes, which would otherwise end it
                                       // early. The next call waits at the gate, and returning
                                       // false then breaks off the response.
                                       if (offset == 0)
                                         return sink.write("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
                                       hold->pass(60s);
                                       return false;
                                     });
  });
  // ffmpeg stays in its run for as long as the source is held, so it needs a thread of its own.
  std::thread ffmpeg([&] {
    (void)run_ffmpeg("http://127.0.0.1:" + std::to_string(held.port()) + "/live.flv",
                     g->proxy_address());
  });
  // The source reaches the gate only after its head is sent, so stop meets a connection that is in
  // use.
  ASSERT_TRUE(hold->wait_arrivals(1, 30s));
  g->stop();  // returns once every connection's thread has ended
  // Opened only now: before stop, the source would end the connection by itself, and the test
  // could not show that stop does.
  hold->open();
  ffmpeg.join();
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/")) << "still listening after stop";
}

}  // namespace
}  // namespace plumacast::resolve::net
