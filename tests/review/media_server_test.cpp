// The player's media over the real loopback listener, with raw HTTP so that
// every header (Host, Origin, Range) and every misbehaving client can be
// written as it stands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "plumacast/base/ids.hpp"
#include "plumacast/review/media_server.hpp"
#include "plumacast/review/player.hpp"
#include "review_fixture.hpp"

namespace plumacast::review_test {
namespace {

using namespace std::chrono_literals;

// An answer taken apart for the checks. The multimap keeps a header that was sent twice, where a
// map would drop the second.
struct Reply {
  int status = 0;                                   // 0: closed without an answer
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Connects over IPv4 loopback. The caller owns the descriptor and has to close it; a failed
// connect is recorded as a test failure, but the descriptor is still returned.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Everything until the peer closes; false when it stays open past `limit`.
bool read_all(int fd, std::string& out, std::chrono::milliseconds limit = 30s) {
  // The deadline is fixed once, so a peer that trickles bytes cannot stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout and a failed poll both count as "still open".
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both mean that the
    // connection is over.
    if (n <= 0) return true;
    // Appends to what the caller already holds, so a test can read the start of an answer itself
    // and leave the rest to this function.
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Splits a raw answer into status, headers and body. Without a complete head the Reply keeps its
// status 0, which is how tests recognise a connection closed unanswered.
Reply parse_reply(const std::string& raw) {
  Reply r;
  const auto end = raw.find("\r\n\r\n");
  if (raw.empty() || end == std::string::npos) return r;
  // The two extra characters keep the last header's line end, so every line in `head` ends in CRLF
  // and the loop stops exactly at its size.
  std::string head = raw.substr(0, end + 2);
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 206 ..." has its code at offsets 9 to 11.
  r.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and one space, and so relies on the listener writing "Name: value".
    r.headers.emplace(name, line.substr(colon + 2));
    pos = eol + 2;
  }
  // The body is whatever arrived, not cut to Content-Length, so that a test can compare the
  // promised length with the real one.
  r.body = raw.substr(end + 4);
  return r;
}

// Sends the bytes exactly as given and reads until the listener closes. The close marks the end of
// the answer, so a listener that kept connections alive would fail here after 30 s.
Reply send_raw(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string raw;
  EXPECT_TRUE(read_all(fd, raw)) << "the listener left the connection open";
  ::close(fd);
  return parse_reply(raw);
}

// Bytes that tell their position. i * 7 alone repeats every 256 bytes, which would hide a slip by
// a whole 1 MiB piece; the i / 251 term shifts the run. Byte 0 is 0, while byte 256 is (1792 + 1)
// % 256 = 1.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// Takes a test from a file to a request: add_job writes the file and its database rows, select
// binds the job and splits the URL it gets, and request or get build HTTP from that address. The
// listener and the binding live in the core and are shared by all selections of one test.
class MediaServerTest : public ReviewTest {
 protected:
  // A completed job over a file of `content`; returns its id.
  std::string add_job(const std::string& name, const std::string& content) {
    // The name may hold folders, but they must exist already, as opening the stream does not
    // create them.
    const auto path = videos() / name;
    std::ofstream(path, std::ios::binary) << content;
    const std::string rec = base::ids::new_uuid_v4();
    const std::string job = base::ids::new_uuid_v4();
    add_recording(rec, path.string());
    add_completed_job(job, rec, path.string(), 0, "");
    return job;
  }

  // A snapshot of one selection. It stays usable as plain text after a later selection, which is
  // how tests send outdated tokens.
  struct Address {
    std::uint16_t port = 0;
    std::string target;  // path and query
    std::string job, session, token;
  };

  // Selects the job's media and checks the shape of the URL. The default session is evaluated at
  // each call, so selections differ unless a test passes one.
  Address select(const std::string& job, std::string session = base::ids::new_uuid_v4()) {
    auto url = review::select_review_media(core_ptr(), job, session);
    EXPECT_TRUE(url) << (url ? "" : url.error().message);
    Address a;
    // A failed selection is already recorded; the empty address, with port 0, spares the code
    // below a result without a value.
    if (!url) return a;
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_TRUE(url->starts_with(prefix)) << *url;
    const auto slash = url->find('/', prefix.size());
    a.port = static_cast<std::uint16_t>(std::stoi(url->substr(prefix.size(), slash)));
    a.target = url->substr(slash);
    a.job = job;
    a.session = session;
    // "&token=" has seven characters, and the token runs to the end of the URL.
    a.token = url->substr(url->find("&token=") + 7);
    // Putting the target together again from its parts proves that the URL holds nothing else.
    EXPECT_EQ(a.target, "/review-media/" + job + "?session=" + session + "&token=" + a.token);
    return a;
  }

  // `extra` must consist of whole header lines, each with its own CRLF, because the last CRLF here
  // ends the head. An empty `target` means the selected one.
  static std::string request(const Address& a, const std::string& method = "GET",
                             const std::string& extra = "", const std::string& target = "") {
    return method + " " + (target.empty() ? a.target : target) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) + "\r\n" + extra + "\r\n";
  }

  Reply get(const Address& a, const std::string& extra = "") {
    return send_raw(a.port, request(a, "GET", extra));
  }

  // The lock covers reading the shared listener slot. The cast is unchecked and the result is used
  // at once, so a listener must already be there: call this after a selection.
  std::size_t open_connections() {
    std::lock_guard lock(core().review.listener_mutex);
    return std::static_pointer_cast<review::MediaListener>(core().review.media_listener)
        ->open_connections();
  }

  // Polls for up to 30 s, because the listener updates its count on its own time. It wants exactly
  // n, so a count that only passes through n between two looks is missed.
  bool wait_open_connections(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (open_connections() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(MediaServerTest, RangesOfA200ByteFile) {
  const std::string content = pattern(200);
  const Address a = select(add_job("a.mp4", content));
  struct Case {
    std::string range;  // "" for no header
    int status;
    std::uint64_t start, end;
  };
  // A suffix counts from the end: -50 of 200 bytes starts at 200 - 50 = 150, and -500 is cut to
  // the whole file. An end past the file is cut to 199, but a start at 200 has no byte and gives
  // 416. A request without a Range still gets 206. 18446744073709551616 is 2^64, one more than 64
  // bits hold; signs before digits and a trailing space are accepted.
  const std::vector<Case> cases = {
      {"", 206, 0, 199},
      {"bytes=100-", 206, 100, 199},
      {"bytes=-50", 206, 150, 199},
      {"bytes=-500", 206, 0, 199},
      {"bytes=0-0", 206, 0, 0},
      {"bytes=10-19", 206, 10, 19},
      {"bytes=+5-+9", 206, 5, 9},
      {"bytes=190-5000", 206, 190, 199},
      {"bytes=200-300", 416, 0, 0},
      {"bytes=5-4", 416, 0, 0},
      {"bytes=0-1,5-6", 416, 0, 0},
      {"items=0-1", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=-", 416, 0, 0},
      {"bytes=+-1", 416, 0, 0},
      {"Bytes=0-1", 416, 0, 0},
      {"bytes=0", 416, 0, 0},
      {"bytes=18446744073709551616-", 416, 0, 0},
      {"bytes=1-2 ", 206, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = get(a, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    ASSERT_EQ(r.status, c.status);
    if (c.status == 416) {
      // A refused range still tells the file's size, so the client can ask again. Start and end in
      // the table mean nothing for these cases.
      EXPECT_EQ(r.header("content-range"), "bytes */200");
      EXPECT_FALSE(r.has("cache-control"));
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.header("content-type"), "video/mp4");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-range"),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/200");
    EXPECT_EQ(r.header("content-length"), std::to_string(c.end - c.start + 1));
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("access-control-allow-origin"), "plumacast://app");
    EXPECT_EQ(r.body, content.substr(c.start, c.end - c.start + 1));
  }

  // HEAD pays no heed to the range: status 200 and the full length, without a body.
  const Reply head = send_raw(a.port, request(a, "HEAD", "Range: bytes=5-9\r\n"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "200");
  EXPECT_EQ(head.header("accept-ranges"), "bytes");
  EXPECT_FALSE(head.has("content-type"));
  EXPECT_TRUE(head.body.empty());
  // All four permits are free again, so neither the served nor the refused ranges kept one.
  EXPECT_EQ(core().review.media_read_permits.available(), 4u);
}

// WebKit's player takes the first answer's length for the file's: a range
// is answered whole, though no piece read holds more than 1 MiB.
TEST_F(MediaServerTest, AnAnswerCoversTheRangeAskedForInPiecesOfAtMostOneMebibyte) {
  // Three whole pieces and five bytes more, so an answer over the full file needs at least four
  // reads.
  const std::string content = pattern(3 * 1024 * 1024 + 5);
  const Address a = select(add_job("long.MKV", content));
  const struct {
    std::string range;
    std::size_t start, end;
  } cases[] = {
      {"", 0, content.size() - 1},
      {"Range: bytes=0-\r\n", 0, content.size() - 1},
      {"Range: bytes=1048000-\r\n", 1048000, content.size() - 1},
      {"Range: bytes=10-2097162\r\n", 10, 2097162},
      {"Range: bytes=-1048600\r\n", content.size() - 1048600, content.size() - 1},
      {"Range: bytes=5-1048580\r\n", 5, 1048580},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = get(a, c.range);
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.header("content-type"), "video/x-matroska");
    EXPECT_EQ(r.header("content-range"), "bytes " + std::to_string(c.start) + "-" +
                                             std::to_string(c.end) + "/" +
                                             std::to_string(content.size()));
    EXPECT_EQ(r.header("content-length"), std::to_string(c.end - c.start + 1));
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of content.
    EXPECT_TRUE(r.body == content.substr(c.start, c.end - c.start + 1))
        << r.body.size() << " bytes";
  }
  EXPECT_TRUE(wait_open_connections(0));
  EXPECT_EQ(core().review.media_read_permits.available(), 4u);

  // One piece, as the store serves it.
  review::MediaRequest piece;
  // Calls serve_media without a socket, so the fields that otherwise come from the request are
  // filled in by hand. Host and port have to fit the binding, as over the wire.
  piece.method = "GET";
  piece.path = "/review-media/" + a.job;
  piece.query = "session=" + a.session + "&token=" + a.token;
  piece.host = "127.0.0.1:" + std::to_string(a.port);
  piece.local_port = a.port;
  piece.range = "bytes=100-";
  const auto one = review::serve_media(core(), piece);
  EXPECT_EQ(one.status, 206);
  // The range runs to the end of the file, yet the direct call returns 1 MiB from offset 100 and
  // nothing to continue with.
  EXPECT_EQ(one.body, content.substr(100, 1048576));
  EXPECT_FALSE(one.more);
}

// A file rewritten while its answer is being read is not served on: the
// answer ends short of what it promised, so the player asks again.
TEST_F(MediaServerTest, AFileRewrittenDuringItsAnswerEndsItShort) {
  const std::string content = pattern(48 * 1024 * 1024);
  const std::string job = add_job("rewritten.mp4", content);
  const Address a = select(job);
  const int fd = connect_to(a.port);
  const std::string req = request(a, "GET");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buffer[65536];
  // Reads at least 64 KiB first, so the head with its promised length is out before the file
  // changes.
  while (raw.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  // Not read meanwhile, the answer waits on the socket's buffers, far short
  // of 48 MiB; the file then changes under it.
  std::this_thread::sleep_for(200ms);
  {
    // Appending changes size and time but leaves the first 48 MiB alone, so whatever does arrive
    // can still be compared with the old content.
    std::ofstream out(videos() / "rewritten.mp4", std::ios::binary | std::ios::app);
    out << "more";
  }
  EXPECT_TRUE(read_all(fd, raw, 60s));
  ::close(fd);
  const Reply r = parse_reply(raw);
  ASSERT_EQ(r.status, 206);
  // The promise is the size from before the change; the shorter body is what shows the client that
  // the answer broke off.
  EXPECT_EQ(r.header("content-length"), std::to_string(content.size()));
  EXPECT_LT(r.body.size(), content.size());
  EXPECT_TRUE(r.body == content.substr(0, r.body.size()));
  EXPECT_TRUE(wait_open_connections(0));
  EXPECT_EQ(core().review.media_read_permits.available(), 4u);
}

TEST_F(MediaServerTest, AnEmptyFileHasASizeButNoBytes) {
  const Address a = select(add_job("empty.ts", ""));
  // An empty file has no byte 0, so even a request without a Range cannot be met. HEAD asks for no
  // bytes and succeeds with length 0.
  EXPECT_EQ(get(a).status, 416);
  EXPECT_EQ(get(a).header("content-range"), "bytes */0");
  const Reply head = send_raw(a.port, request(a, "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "0");
}

TEST_F(MediaServerTest, ContentTypesFollowTheExtension) {
  // Letter case does not matter and just the last extension counts: "a.mp4.part" is not a video.
  // Unknown or missing extensions fall back to the general binary type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.mp4", "video/mp4"},
      {"a.MKV", "video/x-matroska"},
      {"a.webm", "video/webm"},
      {"a.Flv", "video/x-flv"},
      {"a.ts", "video/mp2t"},
      {"a.mp3", "audio/mpeg"},
      {"a.mov", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"a.mp4.part", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(review::media_content_type(name), type) << name;
}

TEST(MediaOrigin, ThePageAndTheFrontEndServerInDevelopmentOnly) {
  EXPECT_TRUE(review::accepted_origin("plumacast://app", false));
  EXPECT_FALSE(review::accepted_origin("http://127.0.0.1:1420", false));
  EXPECT_TRUE(review::accepted_origin("http://127.0.0.1:1420", true));
  // Origins are compared whole, even in development. Port 14200 begins with the digits of 1420 and
  // would slip past a prefix test; a trailing slash, another letter case or "localhost" is a
  // different origin too.
  for (const char* other :
       {"", "null", "plumacast://app/", "PLUMACAST://app", "http://localhost:1420",
        "https://127.0.0.1:1420", "http://127.0.0.1:14200"}) {
    EXPECT_FALSE(review::accepted_origin(other, true)) << other;
  }
}

TEST_F(MediaServerTest, RequestsOutsideTheBindingAreRefused) {
  const Address a = select(add_job("a.mp4", pattern(50)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(a.port) + "\r\n";
  std::string wrong_token = a.token;
  // Changes one character and keeps the length; choosing between '0' and '1' makes sure that it
  // really differs.
  wrong_token[5] = wrong_token[5] == '0' ? '1' : '0';
  const std::string base = "/review-media/" + a.job;
  const std::string other = base::ids::new_uuid_v4();
  struct Case {
    std::string name, raw;
    int status;
  };
  // Puts the NUL in afterwards, because a string made from a literal would end there. "GET
  // /review-media/" is 18 characters, so index 18 is the 'Z'.
  auto with_nul = [](std::string s, std::size_t at) {
    s[at] = '\0';
    return s;
  };
  auto line = [&](const std::string& method, const std::string& target, const std::string& rest) {
    return method + " " + target + " HTTP/1.1\r\n" + rest + "\r\n";
  };
  // The first row shows that the unspoiled request passes. Malformed HTTP gets 400, a well-formed
  // request that does not fit the binding 403, and another method 405. The POST row carries a
  // foreign origin and still gets 405, so the method is judged before the origin. An encoded "%26"
  // does not count as a separator in the query.
  const std::vector<Case> cases = {
      {"valid", line("GET", a.target, host), 206},
      {"wrong token", line("GET", base + "?session=" + a.session + "&token=" + wrong_token, host),
       403},
      {"longer token",
       line("GET", base + "?session=" + a.session + "&token=" + a.token + "0", host), 403},
      {"no token", line("GET", base + "?session=" + a.session, host), 403},
      {"other session", line("GET", base + "?session=" + other + "&token=" + a.token, host), 403},
      {"other job",
       line("GET", "/review-media/" + other + "?session=" + a.session + "&token=" + a.token, host),
       403},
      {"encoded query", line("GET", base + "?session=" + a.session + "%26token=" + a.token, host),
       403},
      {"without prefix",
       line("GET", "/" + a.job + "?session=" + a.session + "&token=" + a.token, host), 403},
      {"dot segments", line("GET", "/review-media/%2e%2e/%2e%2e/etc/passwd", host), 403},
      {"no host", line("GET", a.target, ""), 403},
      {"localhost", line("GET", a.target, "Host: localhost:" + std::to_string(a.port) + "\r\n"),
       403},
      {"rebound name", line("GET", a.target, "Host: attacker.example\r\n"), 403},
      {"two hosts", line("GET", a.target, host + host), 400},
      {"empty origin", line("GET", a.target, host + "Origin:\r\n"), 403},
      {"foreign origin", line("GET", a.target, host + "Origin: http://127.0.0.1:8000\r\n"), 403},
      {"page origin", line("GET", a.target, host + "Origin: plumacast://app\r\n"), 206},
      {"POST",
       line("POST", a.target, host + "Origin: https://evil.example\r\nContent-Length: 2\r\n") +
           "{}",
       405},
      {"OPTIONS", line("OPTIONS", a.target, host), 405},
      {"NUL in path", with_nul("GET /review-media/Zx HTTP/1.1\r\n" + host + "\r\n", 18), 400},
      {"HTTP/2 line", "GET " + a.target + " HTTP/2\r\n" + host + "\r\n", 400},
      {"folded header", line("GET", a.target, host + "X-A: 1\r\n b\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send_raw(a.port, c.raw);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403 || c.status == 405) {
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
    if (c.status != 206) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST_F(MediaServerTest, AClearedOrReplacedBindingServesNothing) {
  const std::string first = add_job("a.mp4", pattern(64));
  const std::string second = add_job("b.webm", pattern(32));
  const Address a = select(first);
  ASSERT_EQ(get(a).status, 206);

  // A new selection replaces the session, the binding and the token.
  const Address b = select(second);
  // The listener outlives the selection; a new token on the same port is what shuts out the old
  // address.
  EXPECT_EQ(b.port, a.port);
  EXPECT_NE(b.token, a.token);
  EXPECT_EQ(get(a).status, 403);
  EXPECT_EQ(get(b).header("content-type"), "video/webm");

  // The page of the first selection closes late: the current one stays.
  core::clear_media_session(core().review, a.session);
  EXPECT_EQ(get(b).status, 206);
  core::clear_media_session(core().review, b.session);
  EXPECT_EQ(get(b).status, 403);

  const Address c = select(first);
  ASSERT_EQ(get(c).status, 206);
  // Without a session id the current binding is cleared, whichever session it belongs to.
  core::clear_media_session(core().review, std::nullopt);
  EXPECT_EQ(get(c).status, 403);

  const Address d = select(first);
  // The exiting flag refuses a binding that is otherwise valid. It comes before the method check:
  // this POST gets 403, where a running core answers 405.
  core().exiting = true;
  EXPECT_EQ(get(d).status, 403);
  const Reply post = send_raw(d.port, request(d, "POST"));
  EXPECT_EQ(post.status, 403);
}

TEST_F(MediaServerTest, ABoundFileThatChangesIsNotFound) {
  const std::string job = add_job("a.mp4", pattern(64));
  const auto path = videos() / "a.mp4";
  // Kept so that the time can be put back later, leaving other differences to be tested on their
  // own.
  const auto written = std::filesystem::last_write_time(path);
  const Address a = select(job);

  // The bound file itself is kept aside while other things take its name.
  const auto kept = videos() / "kept.mp4";
  std::filesystem::rename(path, kept);
  EXPECT_EQ(get(a).status, 404);
  std::ofstream(videos() / "elsewhere.mp4") << "secret";
  // The link leads to a real file outside the binding; neither its content nor a folder of that
  // name may be served.
  std::filesystem::create_symlink(videos() / "elsewhere.mp4", path);
  EXPECT_EQ(get(a).status, 404);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(get(a).status, 404);
  // Written anew, same bytes: its time tells it from the bound file, and
  // with the time set back it is still another file.
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << pattern(64);
  std::filesystem::last_write_time(path, written + std::chrono::milliseconds(1));
  EXPECT_EQ(get(a).status, 404);
  std::filesystem::last_write_time(path, written);
  EXPECT_EQ(get(a).status, 404) << "same bytes, size and time, another file";
  std::filesystem::rename(kept, path);
  EXPECT_EQ(get(a).status, 206) << "the bound file back in its place";
  // This writes into the bound file itself, and with the time put back the size of 65 is the
  // difference left.
  std::ofstream(path, std::ios::binary | std::ios::app) << "x";
  std::filesystem::last_write_time(path, written);
  EXPECT_EQ(get(a).status, 404) << "grown by a byte";
  // Cutting the added byte and restoring the time makes it the bound file again. The renames and
  // writes in between do not count against it.
  std::filesystem::resize_file(path, 64);
  std::filesystem::last_write_time(path, written);
  EXPECT_EQ(get(a).status, 206);
  // The job's row is read at each request: a job no longer completed, or deleted, stops being
  // served though its file is unchanged.
  sql("UPDATE review_jobs SET status='failed' WHERE id='" + job + "';");
  EXPECT_EQ(get(a).status, 404);
  sql("DELETE FROM review_jobs WHERE id='" + job + "';");
  EXPECT_EQ(send_raw(a.port, request(a, "HEAD")).status, 404);
}

// A file of the same size and time moved over the bound one is another
// file: nothing of it is served, whichever way it is asked for.
TEST_F(MediaServerTest, AFileSwappedInWithTheSameSizeAndTimeServesNothing) {
  namespace fs = std::filesystem;
  const std::string job = add_job("a.mp4", pattern(64));
  const auto path = videos() / "a.mp4";
  const Address a = select(job);
  ASSERT_EQ(get(a).status, 206);

  const auto copy = videos() / "copy.mp4";
  // 64 bytes like the original but with other content, so a leak would show in the body. With the
  // time copied below, neither size nor time can give the swap away.
  std::ofstream(copy, std::ios::binary) << std::string(64, 's');
  fs::last_write_time(copy, fs::last_write_time(path));
  ASSERT_EQ(fs::file_size(copy), fs::file_size(path));
  fs::rename(path, videos() / "kept.mp4");
  fs::rename(copy, path);
  // HEAD is asked as well, since it answers from the file's size and could pass without a look at
  // which file it is.
  for (const std::string method : {"GET", "HEAD"}) {
    const Reply swapped = send_raw(a.port, request(a, method, "Range: bytes=0-63\r\n"));
    EXPECT_EQ(swapped.status, 404) << method;
    EXPECT_EQ(swapped.body, "") << method;
  }

  // A binding made now is of the file now there.
  const Address fresh = select(job);
  // Selecting again binds the file that now has the name, and by doing so ends the earlier
  // address.
  EXPECT_EQ(get(fresh).body, std::string(64, 's'));
  EXPECT_EQ(get(a).status, 403) << "the earlier binding was replaced";
}

// Links are resolved when the file is bound; afterwards the scheme follows
// none, so a folder on the way swapped for a link serves nothing, even one
// leading to a file of the same name, size and time.
TEST_F(MediaServerTest, AFolderSwappedForALinkAfterBindingServesNothing) {
  namespace fs = std::filesystem;
  fs::create_directories(videos() / "real" / "show");
  // The job's path goes through "linked", so the binding has to resolve to real/show/a.mp4. The
  // rest of the test swaps a folder on that resolved path.
  fs::create_directory_symlink(videos() / "real", videos() / "linked");
  const std::string job = add_job("linked/show/a.mp4", pattern(64));
  const Address a = select(job);
  EXPECT_EQ(get(a).body, pattern(64)) << "a link before the binding is followed";

  const fs::path bound = videos() / "real" / "show" / "a.mp4";
  fs::create_directories(videos() / "other");
  std::ofstream(videos() / "other" / "a.mp4", std::ios::binary) << std::string(64, 's');
  fs::last_write_time(videos() / "other" / "a.mp4", fs::last_write_time(bound));
  // The bound file itself is untouched and merely moves along with its folder; the link put in its
  // place leads to the look-alike.
  fs::rename(videos() / "real" / "show", videos() / "real" / "show-old");
  fs::create_directory_symlink(videos() / "other", videos() / "real" / "show");
  const Reply swapped = get(a);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_EQ(swapped.body, "");
  EXPECT_EQ(send_raw(a.port, request(a, "HEAD")).status, 404);

  // Removes the link and not what it leads to. With the old folder back under its name the same
  // binding works again.
  fs::remove(videos() / "real" / "show");
  fs::rename(videos() / "real" / "show-old", videos() / "real" / "show");
  EXPECT_EQ(get(a).status, 206);
}

TEST_F(MediaServerTest, NoFreePermitAnswers503) {
  const Address a = select(add_job("a.mp4", pattern(64)));
  std::vector<os::Semaphore::Permit> held;
  // Takes all four permits. Each result is used unchecked, so all four have to be free at this
  // point.
  for (int i = 0; i < 4; ++i) held.push_back(*core().review.media_read_permits.try_acquire());
  const Reply busy = get(a);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("retry-after"), "1");
  EXPECT_FALSE(busy.has("cache-control"));
  // Destroying one held permit gives it back, which is enough for one request.
  held.pop_back();
  EXPECT_EQ(get(a).status, 206);
  // Three are still held here, so one free permit means that the answer returned the one it used.
  EXPECT_EQ(core().review.media_read_permits.available(), 1u);
}

// The sockets this process holds. Its other descriptors come and go with
// the core's own work (a database journal of a write in the background),
// and one that was open at the first count and closed at the second once
// failed this check on a busy machine.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The links of sockets read "socket:[number]". A descriptor may be gone by the time its link
    // is read; the error code makes that a skipped entry and not an exception.
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    n += !error && target.native().starts_with("socket:");
  }
  return n;
}

// Sockets that never finish their head cannot hold the player's request
// off: each new connection drops the oldest unfinished head instead.
TEST_F(MediaServerTest, IdleHeadsGiveWayToTheNextRequest) {
  const Address a = select(add_job("a.mp4", pattern(64)));
  ASSERT_EQ(get(a).status, 206);
  // The client sees the end of the answer just before the listener closes.
  ASSERT_TRUE(wait_open_connections(0));
  // Taken with no connection open, so that the same count at the end shows that neither side left
  // a socket behind.
  const std::size_t sockets_before = open_sockets();
  const std::string part = "GET /review-media/";
  std::vector<int> idle;
  // Four more than the listener keeps, so the first four are pushed out by the later ones.
  for (std::size_t i = 0; i < review::kMaxHeadsInProgress + 4; ++i) {
    idle.push_back(connect_to(a.port));
    ASSERT_EQ(::send(idle.back(), part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    // One at a time, so that "oldest" is the order of the vector.
    ASSERT_TRUE(wait_open_connections(std::min(i + 1, review::kMaxHeadsInProgress)));
  }
  // The player's request is served (well before the heads' 5 s are up),
  // its connection taking the place of the oldest idle one.
  const Reply served = get(a);
  EXPECT_EQ(served.status, 206);
  EXPECT_EQ(served.body, pattern(64));
  // Four were dropped for the extra idle sockets and a fifth for the player's request. Their raw
  // text is empty: they are closed without any answer.
  for (std::size_t i = 0; i < 5; ++i) {
    std::string raw;
    EXPECT_TRUE(read_all(idle[i], raw)) << "the oldest heads are dropped";
    EXPECT_TRUE(raw.empty());
  }

  // Descriptors of dropped connections are still open on this side and have to be closed too, or
  // the socket count below would be too high.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(wait_open_connections(0));
  EXPECT_EQ(get(a).status, 206);
  ASSERT_TRUE(wait_open_connections(0));
  EXPECT_EQ(open_sockets(), sockets_before);
}

// Answers still being written have their own cap: a connection beyond it is
// closed unanswered until one of them ends. Unfinished heads count for
// nothing there: they give way to the requests.
TEST(MediaListenerCaps, AConnectionBeyondSixteenOpenAnswersIsClosed) {
  std::mutex mutex;
  // Keeping a responder unused holds its answer open. The mutex guards this vector between the
  // handler and the test. Both are declared before the listener, so the listener, whose handler
  // refers to them, is destroyed first.
  std::vector<review::MediaResponder> held;
  auto listener = review::MediaListener::start([&](review::MediaRequest, review::MediaResponder r) {
    std::lock_guard lock(mutex);
    held.push_back(std::move(r));
  });
  ASSERT_TRUE(listener) << listener.error().message;
  const std::uint16_t port = (*listener)->port();
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto held_count = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  };
  // Waits up to 30 s for a condition and looks once more at the end, so a change during the last
  // sleep still counts.
  auto eventually = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return done();
  };

  // These connect and send nothing, filling the places for unfinished heads before the real
  // requests come.
  std::vector<int> idle;
  for (std::size_t i = 0; i < review::kMaxHeadsInProgress; ++i) idle.push_back(connect_to(port));
  ASSERT_TRUE(eventually([&] { return (*listener)->open_connections() == idle.size(); }));
  std::vector<int> answering;
  for (std::size_t i = 0; i < review::kMaxAnsweringConnections; ++i) {
    answering.push_back(connect_to(port));
    (void)::send(answering.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  // Every request reached the handler, although the places for heads were full when they came.
  ASSERT_TRUE(eventually([&] { return held_count() == review::kMaxAnsweringConnections; }));

  const int refused = connect_to(port);
  (void)::send(refused, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  // The seventeenth request is closed without a status line, and the count below shows that the
  // handler was not called for it.
  EXPECT_TRUE(read_all(refused, raw));
  EXPECT_TRUE(raw.empty()) << raw;
  ::close(refused);
  EXPECT_EQ(held_count(), review::kMaxAnsweringConnections);

  {
    std::lock_guard lock(mutex);
    // Answering releases the places. The responders have to be called before the clear, since
    // dropping one unused closes its connection without the 204 expected below.
    for (auto& r : held) r({204, {}, {}});
    held.clear();
  }
  for (int fd : answering) {
    std::string answer;
    EXPECT_TRUE(read_all(fd, answer));
    EXPECT_EQ(parse_reply(answer).status, 204);
    ::close(fd);
  }
  // With the earlier answers ended, a new connection gets through to the handler again.
  const int next = connect_to(port);
  (void)::send(next, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(eventually([&] { return held_count() == 1; }));
  {
    std::lock_guard lock(mutex);
    held.clear();  // dropped unused: the connection closes
  }
  EXPECT_TRUE(read_all(next, raw));
  ::close(next);
  for (int fd : idle) ::close(fd);
}

TEST_F(MediaServerTest, SlowOrOversizedHeadsAreCutOff) {
  const Address a = select(add_job("a.mp4", pattern(64)));

  // Unfinished headers: still open at first, closed unanswered after 5 s.
  const int slow = connect_to(a.port);
  // Breaks off in the middle of the Host line, so the head stays unfinished.
  const std::string part = "GET " + a.target + " HTTP/1.1\r\nHost: 127.0.0.1:";
  ASSERT_EQ(::send(slow, part.data(), part.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(part.size()));
  std::string raw;
  // False means here that the connection was still open when the 500 ms ran out.
  EXPECT_FALSE(read_all(slow, raw, 500ms)) << "closed before its time was up";
  // Meanwhile a valid request is served.
  EXPECT_EQ(get(a, "Range: bytes=0-9\r\n").status, 206);
  EXPECT_TRUE(read_all(slow, raw, 30s));
  EXPECT_TRUE(raw.empty());
  ::close(slow);

  // A head larger than 8 KiB.
  const Reply big =
      send_raw(a.port, request(a, "GET", "X-Pad: " + std::string(9000, 'a') + "\r\n"));
  EXPECT_EQ(big.status, 431);
  // The limit covers the request line as well: 8300 characters pass 8 KiB without a single header.
  const Reply line = send_raw(a.port, "GET /" + std::string(8300, 'a') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(line.status, 431);

  // Exactly at the limit it is still a request.
  std::string at_limit = request(a);
  // The fixed nine characters of the padding header, counted so that the filler can be sized
  // around them.
  const std::string pad = "X-Pad: \r\n";
  // Goes in before the last two characters, the blank line that ends the head. A request of 200
  // bytes under a limit of 8192 gets 8192 - 200 - 9 = 7983 filler bytes, and 200 + 9 + 7983 is
  // 8192 again.
  at_limit.insert(
      at_limit.size() - 2,
      "X-Pad: " + std::string(review::kMaxRequestHead - at_limit.size() - pad.size(), 'b') +
          "\r\n");
  ASSERT_EQ(at_limit.size(), review::kMaxRequestHead);
  EXPECT_EQ(send_raw(a.port, at_limit).status, 206);
  ASSERT_TRUE(wait_open_connections(0));
}

}  // namespace
}  // namespace plumacast::review_test
