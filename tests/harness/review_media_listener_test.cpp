// The player's media listener from outside: the harness runs the real core,
// `select_review_media` gives the address, and curl and ss look at what the
// listener answers and where it is bound.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "backend_pipe.hpp"
#include "plumacast/base/json.hpp"

namespace plumacast::store_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness_test::Backend;

constexpr const char* kJob = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kOtherSession = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Printable bytes that differ from their neighbours, so a shifted range shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return out;
}

struct Answer {
  int status = 0;                                   // 0: no answer curl could read
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// One request by curl, its answer read back from `-i` output.
Answer curl(std::vector<std::string> args) {
  std::vector<std::string> cmd = {"curl", "-sS", "-i", "--max-time", "20"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  Answer a;
  a.raw = run_program(cmd, "").output;
  const auto end = a.raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.body = a.raw.substr(end + 4);
  std::istringstream lines(a.raw.substr(0, end));
  std::string line;
  std::getline(lines, line);
  if (std::sscanf(line.c_str(), "HTTP/%*s %d", &a.status) != 1) a.status = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    a.headers.emplace(name, value);
  }
  return a;
}

// The harness's commands over a data folder with one completed transcript
// of each seeded recording file.
class MediaListener : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (data_ / "plumacast.db").string();
    auto opened =
        run_program({PLUMACAST_HARNESS, "store-open", db_, (data_ / "recordings").string()}, "");
    ASSERT_EQ(opened.exit_status, 0) << opened.output;
    backend_ = std::make_unique<Backend>(
        std::vector<std::string>{PLUMACAST_HARNESS, "commands", "--data", data_.string()});
    ASSERT_GT(backend_->pid(), 0);
  }

  fs::path add_job(const std::string& job, const std::string& name, const std::string& content) {
    const fs::path file = data_ / "recordings" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    sqlite3_output(db_,
                   "INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,"
                   "ended_at,status,parts) VALUES('rec-" +
                       job + "','room1','主播甲','douyin','" + file.string() +
                       "','2026-01-02T03:04:05Z','2026-01-02T04:00:00Z','已完成','[]');"
                       "INSERT INTO review_jobs(id,recording_id,file_path,status,created_at,"
                       "updated_at) VALUES('" +
                       job + "','rec-" + job + "','" + file.string() +
                       "','completed','2026-01-02T04:00:00Z','2026-01-02T04:10:00Z');");
    return file;
  }

  base::json::Value call(const std::string& cmd, const std::string& args) {
    const auto reply = backend_->call(R"({"cmd":")" + cmd + R"(","args":)" + args + "}");
    EXPECT_TRUE(reply.has_value()) << cmd;
    if (!reply) return base::json::Value::object();
    auto j = base::json::parse(*reply);
    EXPECT_TRUE(j) << *reply;
    return j ? *j : base::json::Value::object();
  }

  // The address select_review_media gives, checked for its shape.
  std::string select(const std::string& job, const std::string& session) {
    const base::json::Value r =
        call("select_review_media", R"({"jobId":")" + job + R"(","session":")" + session + R"("})");
    EXPECT_TRUE(r.contains("ok") && r["ok"].is_string()) << base::json::to_string(r);
    if (!r.contains("ok") || !r["ok"].is_string()) return {};
    const std::string url = r["ok"].get<std::string>();
    std::smatch m;
    EXPECT_TRUE(std::regex_match(url, m,
                                 std::regex("http://127\\.0\\.0\\.1:([0-9]+)/review-media/" + job +
                                            "\\?session=" + session + "&token=([0-9a-f]{32})")))
        << url;
    if (m.size() == 3) {
      port_ = m[1].str();
      token_ = m[2].str();
    }
    return url;
  }

  std::string base() const { return "http://127.0.0.1:" + port_ + "/review-media/"; }

  TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  std::string db_;
  std::unique_ptr<Backend> backend_;
  std::string port_, token_;
};

TEST_F(MediaListener, CurlSeesRangesAndRefusals) {
  const std::string content = pattern(200);
  const fs::path file = add_job(kJob, "a.mp4", content);
  const std::string url = select(kJob, kSession);
  ASSERT_FALSE(url.empty());
  const std::string query = "?session=" + std::string(kSession) + "&token=" + token_;
  std::string other_token = token_;
  other_token[0] = other_token[0] == '0' ? '1' : '0';
  std::string upper_token = token_;
  std::transform(upper_token.begin(), upper_token.end(), upper_token.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string content_range;  // for 206 and 416
  };
  const std::vector<Case> cases = {
      {"no Range", {url}, 206, "bytes 0-199/200"},
      {"open end", {"-H", "Range: bytes=100-", url}, 206, "bytes 100-199/200"},
      {"suffix", {"-H", "Range: bytes=-50", url}, 206, "bytes 150-199/200"},
      {"suffix past the start", {"-H", "Range: bytes=-500", url}, 206, "bytes 0-199/200"},
      {"one byte", {"-H", "Range: bytes=0-0", url}, 206, "bytes 0-0/200"},
      {"end past the file", {"-H", "Range: bytes=190-5000", url}, 206, "bytes 190-199/200"},
      {"start past the file", {"-H", "Range: bytes=200-300", url}, 416, "bytes */200"},
      {"reversed", {"-H", "Range: bytes=5-4", url}, 416, "bytes */200"},
      {"two ranges", {"-H", "Range: bytes=0-1,5-6", url}, 416, "bytes */200"},
      {"other unit", {"-H", "Range: items=0-1", url}, 416, "bytes */200"},
      {"empty suffix", {"-H", "Range: bytes=-0", url}, 416, "bytes */200"},
      {"another session",
       {base() + kJob + "?session=" + kOtherSession + "&token=" + token_},
       403,
       ""},
      {"another token",
       {base() + kJob + "?session=" + kSession + "&token=" + other_token},
       403,
       ""},
      {"no token", {base() + kJob + "?session=" + kSession}, 403, ""},
      {"upper-case token",
       {base() + kJob + "?session=" + kSession + "&token=" + upper_token},
       403,
       ""},
      {"a name instead of the address", {"-H", "Host: localhost:" + port_, url}, 403, ""},
      {"another port in Host", {"-H", "Host: 127.0.0.1:1", url}, 403, ""},
      {"no Host", {"-H", "Host:", url}, 403, ""},
      {"not a UUID", {base() + "not-a-job" + query}, 403, ""},
      {"dot segments", {"--path-as-is", base() + "%2e%2e/" + kJob + query}, 403, ""},
      {"other page's origin", {"-H", "Origin: http://example.com", url}, 403, ""},
      {"empty origin", {"-H", "Origin;", url}, 403, ""},
      {"POST", {"-X", "POST", url}, 405, ""},
      {"POST from elsewhere", {"-X", "POST", "-H", "Origin: http://example.com", url}, 405, ""},
      {"PUT", {"-X", "PUT", url}, 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = curl(c.args);
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status == 206) {
      EXPECT_EQ(a.header("content-range"), c.content_range);
      unsigned long start = 0, end = 0;
      ASSERT_EQ(std::sscanf(c.content_range.c_str(), "bytes %lu-%lu/", &start, &end), 2);
      EXPECT_EQ(a.header("content-length"), std::to_string(end - start + 1));
      EXPECT_EQ(a.body, content.substr(start, end - start + 1));
      EXPECT_EQ(a.header("content-type"), "video/mp4");
      EXPECT_EQ(a.header("accept-ranges"), "bytes");
      EXPECT_EQ(a.header("cache-control"), "no-store");
      EXPECT_TRUE(a.has("access-control-allow-origin"));
    } else if (c.status == 416) {
      EXPECT_EQ(a.header("content-range"), c.content_range);
      EXPECT_TRUE(a.body.empty());
    } else {
      EXPECT_EQ(a.header("cache-control"), "no-store");
      EXPECT_FALSE(a.has("access-control-allow-origin"));
      EXPECT_TRUE(a.body.empty());
    }
  }

  const Answer head = curl({"-I", url});
  EXPECT_EQ(head.status, 200) << head.raw;
  EXPECT_EQ(head.header("content-length"), "200");
  EXPECT_EQ(head.header("accept-ranges"), "bytes");
  EXPECT_FALSE(head.has("content-type"));

  // The file gone from under the binding: not found; one written anew is
  // another file, even once it has the bound one's size and time again.
  const auto written = fs::last_write_time(file);
  // A link keeps the bound inode alive, so the new file cannot reuse it.
  const fs::path kept = fs::path(file).concat(".kept");
  fs::create_hard_link(file, kept);
  fs::remove(file);
  EXPECT_EQ(curl({url}).status, 404);
  EXPECT_EQ(curl({"-I", url}).status, 404);
  std::ofstream(file, std::ios::binary) << content;
  fs::last_write_time(file, written + std::chrono::seconds(1));
  EXPECT_EQ(curl({url}).status, 404);
  fs::last_write_time(file, written);
  EXPECT_EQ(curl({url}).status, 404);

  // A second selection replaces the first address; clearing ends the second.
  const std::string second = select(kJob, kOtherSession);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, url);
  EXPECT_EQ(curl({url}).status, 403);
  EXPECT_EQ(curl({second}).status, 206);
  const base::json::Value cleared =
      call("clear_review_media", R"({"session":")" + std::string(kOtherSession) + R"("})");
  EXPECT_TRUE(cleared.contains("ok")) << base::json::to_string(cleared);
  EXPECT_EQ(curl({second}).status, 403);
  EXPECT_EQ(curl({"-I", second}).status, 403);
}

// The listening sockets the harness process holds, as ss prints them.
std::vector<std::string> listening_addresses(pid_t pid) {
  const std::string out = run_program({"ss", "-Hltnp"}, "").output;
  std::vector<std::string> found;
  std::istringstream lines(out);
  const std::string mark = "pid=" + std::to_string(pid) + ",";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mark) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local;
    fields >> state >> recv_q >> send_q >> local;
    found.push_back(local);
  }
  return found;
}

TEST_F(MediaListener, BoundToTheLoopbackAddressOnly) {
  add_job(kJob, "a.mp4", pattern(10));
  EXPECT_TRUE(listening_addresses(backend_->pid()).empty());
  ASSERT_FALSE(select(kJob, kSession).empty());
  EXPECT_EQ(listening_addresses(backend_->pid()), std::vector<std::string>{"127.0.0.1:" + port_});
  // Nothing else on the machine holds the port on every address either.
  const std::string all = run_program({"ss", "-Hltn"}, "").output;
  for (const std::string& wildcard : {"0.0.0.0:" + port_ + " ", "*:" + port_ + " ",
                                      "[::]:" + port_ + " ", "[::1]:" + port_ + " "})
    EXPECT_EQ(all.find(wildcard), std::string::npos) << wildcard << "\n" << all;
  // A second selection keeps the same listener.
  const std::string first_port = port_;
  ASSERT_FALSE(select(kJob, kOtherSession).empty());
  EXPECT_EQ(port_, first_port);
  EXPECT_EQ(listening_addresses(backend_->pid()), std::vector<std::string>{"127.0.0.1:" + port_});
}

int connect_to(const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (true) or the limit passes (false).
bool read_until_closed(int fd, std::string& out, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST_F(MediaListener, HostileClientsAreCutOffAndTheListenerKeepsServing) {
  add_job(kJob, "a.mp4", pattern(64));
  const std::string url = select(kJob, kSession);
  ASSERT_FALSE(url.empty());
  const std::string target = url.substr(url.find("/review-media/"));
  const pid_t pid = backend_->pid();
  ASSERT_EQ(curl({url}).status, 206);
  std::size_t fds_before = 0;
  // The connection of the request above may still be closing.
  ASSERT_TRUE(eventually([&] {
    fds_before = open_fds(pid);
    std::this_thread::sleep_for(300ms);
    return fds_before == open_fds(pid);
  }));
  auto served_while = [&](const char* what) {
    SCOPED_TRACE(what);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(curl({"-H", "Range: bytes=0-9", url}).status, 206);
    // Generous for a loaded machine; a listener stuck on the hostile
    // client would take the whole 5 s of its head limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  };

  {
    // Unfinished headers: answered by nothing, closed once the head's time is up.
    const int slow = connect_to(port_);
    ASSERT_GE(slow, 0);
    const std::string part = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:";
    ASSERT_EQ(::send(slow, part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
    served_while("unfinished headers");
    std::string raw;
    EXPECT_TRUE(read_until_closed(slow, raw, 30s));
    EXPECT_EQ(raw, "");
    ::close(slow);
  }
  {
    // A 1-MiB request line: refused after the first 8 KiB, never read whole.
    const int big = connect_to(port_);
    ASSERT_GE(big, 0);
    const std::string line = "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n";
    std::thread writer([&] { (void)::send(big, line.data(), line.size(), MSG_NOSIGNAL); });
    served_while("a 1-MiB request line");
    std::string raw;
    EXPECT_TRUE(read_until_closed(big, raw, 30s));
    ::shutdown(big, SHUT_RDWR);
    writer.join();
    ::close(big);
    EXPECT_TRUE(raw.empty() || raw.starts_with("HTTP/1.1 431")) << raw.substr(0, 200);
  }
  {
    // A NUL in the path closes the connection unanswered.
    const int nul = connect_to(port_);
    ASSERT_GE(nul, 0);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n\r\n";
    req.insert(req.find(kJob), 1, '\0');
    ASSERT_EQ(::send(nul, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string raw;
    EXPECT_TRUE(read_until_closed(nul, raw, 30s));
    EXPECT_FALSE(raw.starts_with("HTTP/1.1 2")) << raw;
    ::close(nul);
    served_while("after a NUL in the path");
  }
  {
    // A hundred idle connections: the ones beyond the limit are closed at once.
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
      const int fd = connect_to(port_);
      ASSERT_GE(fd, 0);
      idle.push_back(fd);
    }
    std::size_t closed = 0;
    for (int fd : idle) {
      std::string raw;
      if (read_until_closed(fd, raw, 200ms)) ++closed;
      EXPECT_EQ(raw, "");
    }
    EXPECT_GE(closed, 100u - 16u);
    EXPECT_LT(closed, 100u);
    for (int fd : idle) ::close(fd);
  }
  served_while("after a hundred connections");
  EXPECT_TRUE(eventually([&] { return open_fds(pid) == fds_before; }))
      << open_fds(pid) << " descriptors, " << fds_before << " before";
}

}  // namespace
}  // namespace plumacast::store_test
