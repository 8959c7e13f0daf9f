/*
 * Runs an HTTP proxy on a loopback port that checks where each request goes before connecting to
 * it. start() draws a random token, binds the port and launches an acceptor, which gives each
 * connection its own thread. That thread reads the request head, checks the credentials and the
 * host's addresses, connects directly or through the user's proxy, and relays bytes until one side
 * ends. One mutex guards the open sockets, the workers and the refusals; the other State fields
 * are set before the acceptor starts. At the bottom, a process-wide map keeps one guard per
 * upstream proxy.
 */
#include "plumacast/resolve/stream_guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "plumacast/base/text.hpp"
#include "plumacast/resolve/host_lookup.hpp"
#include "plumacast/resolve/text.hpp"
#include "plumacast/resolve/url.hpp"

namespace plumacast::resolve::net {

namespace {

using Clock = std::chrono::steady_clock;

// Tested before each read, so the collected bytes can pass it by less than one 4096-byte buffer.
constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr auto kHeadWait = std::chrono::seconds(10);
// ffmpeg gives up on a silent input long before this; the bound is for a
// client that neither reads nor closes.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// The longest single poll. It bounds how long an idle thread takes to notice that the guard is
// stopping.
constexpr auto kSlice = std::chrono::milliseconds(200);
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kRefusalsKept = 64;
constexpr std::string_view kUser = "plumacast";

// Packs three bytes into 24 bits and emits four 6-bit digits: "Man" gives "TWFu". A remainder is
// padded with "=", so "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// 16 random bytes as 32 hex digits, which need no escaping inside the proxy address. A short read
// counts as failure, never as a shorter token.
std::optional<std::string> random_token() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

}  // namespace

// Types the guard's state holds: not in the anonymous namespace, as the
// state is not.
namespace guard_parts {

// An owned socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one Socket closes the descriptor.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Upstream {
  // An IPv6 literal keeps its brackets here; to_upstream removes them before the lookup.
  std::string host;  // as the URL parser serialises it
  std::uint16_t port = 80;
  std::string authorization;  // "Proxy-Authorization: Basic …\r\n" or empty
};

}  // namespace guard_parts

namespace {

using guard_parts::Socket;
using guard_parts::Upstream;

std::optional<HostAddress> literal_address(std::string_view host) {
  HostAddress a;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    a.v6 = true;
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
  }
  if (inet_pton(AF_INET, std::string(host).c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string lower(std::string_view s) {
  return text::ascii_lower(s);
}

}  // namespace

// Everything the acceptor and the workers share. They use it through plain pointers, so stop_all
// must have joined them before it is destroyed.
struct StreamGuard::State {
  StreamGuardOptions options;
  std::optional<Upstream> upstream;
  std::string token_header;  // the expected "Basic …" credentials
  std::string address;
  Socket listener;
  // The signal that all loops and lookups watch. The jthread's own token is separate and
  // accept_loop ignores it, so stopping has to go through this one.
  std::stop_source stop;
  std::jthread acceptor;

  mutable std::mutex mutex;
  mutable std::set<int> open;  // every socket of a connection, to shut down at stop
  struct Worker {
    std::thread thread;
    // Set as the worker's last step, so that reap can join it almost without waiting. The thread
    // and the list entry share ownership.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  mutable std::deque<std::string> refusals;

  bool stopping() const { return stop.stop_requested(); }

  void track(int fd) const {
    std::lock_guard lock(mutex);
    open.insert(fd);
  }
  void untrack(int fd) const {
    std::lock_guard lock(mutex);
    open.erase(fd);
  }
  void note_refusal(std::string what) const {
    std::lock_guard lock(mutex);
    refusals.push_back(std::move(what));
    while (refusals.size() > kRefusalsKept) refusals.pop_front();
  }

  // Waits until `fd` is ready for `events`, the deadline passes or the
  // guard stops.
  bool wait(int fd, short events, Clock::time_point deadline) const {
    while (!stopping()) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto slice = std::min<Clock::duration>(left, kSlice);
      pollfd p{fd, events, 0};
      // Rounding up matters: with 0.4 ms left, rounding down would poll for 0 ms and spin until
      // the deadline.
      const int rc = ::poll(
          &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      // Errors and hang-ups also count as ready; the caller's next call on the socket reports
      // them.
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // Sends everything or reports failure. send may take only a part, so the view shrinks by what
  // was accepted, and a full socket buffer is waited out until the deadline.
  bool write_all(int fd, std::string_view data, Clock::time_point deadline) const {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and could end
      // the process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(fd, POLLOUT, deadline)) {
        continue;
      }
      return false;
    }
    return true;
  }

  // A message head up to its blank line; what came after it stays in
  // `rest`.
  std::optional<std::string> read_head(int fd, std::string& rest) const {
    // One deadline for the whole head, so a peer that sends a byte at a time cannot extend it.
    const auto deadline = Clock::now() + kHeadWait;
    std::string got;
    char buffer[4096];
    while (got.size() < kHeadLimit) {
      if (!wait(fd, POLLIN, deadline)) return std::nullopt;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return std::nullopt;
      got.append(buffer, static_cast<std::size_t>(n));
      // Searches all that was collected, because the blank line may be split between two reads.
      // The head keeps its blank line; for a head followed by "abc", `rest` becomes "abc".
      if (const auto end = got.find("\r\n\r\n"); end != std::string::npos) {
        rest = got.substr(end + 4);
        got.resize(end + 4);
        return got;
      }
    }
    return std::nullopt;
  }

  // A non-blocking connection to exactly `address`, or nothing.
  Socket connect_to(const HostAddress& address, std::uint16_t port,
                    Clock::time_point deadline) const {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
      length = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      std::memcpy(&in->sin_addr, address.bytes.data(), 4);
      length = sizeof(sockaddr_in);
    }
    Socket s(
        ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return {};
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0) return s;
    // A non-blocking connect normally ends here with EINPROGRESS; any other error is final.
    if (errno != EINPROGRESS) return {};
    // Tracked during the wait so that stop_all can shut it down, and untracked before any return,
    // since a closed descriptor's number may be reused.
    track(s.get());
    const bool ready = wait(s.get(), POLLOUT, deadline);
    untrack(s.get());
    if (!ready) return {};
    int error = 0;
    socklen_t size = sizeof error;
    // A failed connect also makes the socket writable; only SO_ERROR tells the two apart.
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return {};
    return s;
  }

  Socket connect_any(const std::vector<HostAddress>& addresses, std::uint16_t port) const {
    // The limit is shared by the addresses tried, not granted to each, so a host with many
    // addresses takes no longer than one.
    const auto deadline = Clock::now() + options.connect_limit;
    for (const auto& a : addresses) {
      if (stopping() || Clock::now() >= deadline) break;
      if (Socket s = connect_to(a, port, deadline)) return s;
    }
    return {};
  }

  // The addresses of a stream host that may be connected to, or why not.
  base::Result<std::vector<HostAddress>> checked(const std::string& host) const {
    std::vector<HostAddress> addresses;
    if (auto literal = literal_address(host)) {
      addresses.push_back(*literal);
    } else {
      // Refused by name alone, before any lookup is made.
      if (is_local_network_host(host)) return base::fail("本机或局域网主机名");
      auto looked_up = lookup_within(host, options.lookup_limit, stop.get_token());
      // Through the user's proxy the name is the proxy's to look up, and a
      // proxy is often there because this machine's lookups fail.
      if (!looked_up && upstream) return addresses;
      if (!looked_up) return base::fail(looked_up.error());
      addresses = std::move(*looked_up);
    }
    for (const auto& a : addresses) {
      if (is_refused_stream_address(a, options.allow_test_loopback)) {
        return base::fail("指向本机或局域网地址");
      }
    }
    return addresses;
  }

  Socket to_upstream() const {
    auto addresses = lookup_within(upstream->host.front() == '['
                                       ? upstream->host.substr(1, upstream->host.size() - 2)
                                       : upstream->host,
                                   options.lookup_limit, stop.get_token());
    if (!addresses) return {};
    return connect_any(*addresses, upstream->port);
  }

  // Copies bytes both ways until either side ends, fails, or nothing has moved for kIdleLimit. An
  // end of stream on one side ends both directions. `pending_to_b` was read along with the head
  // and has to go first to keep the byte order.
  void relay(int a, int b, std::string pending_to_b) const {
    if (!pending_to_b.empty() && !write_all(b, pending_to_b, Clock::now() + kIdleLimit)) return;
    char buffer[64 * 1024];
    auto last = Clock::now();
    while (!stopping() && Clock::now() - last < kIdleLimit) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      const int rc = ::poll(p, 2, static_cast<int>(kSlice.count()));
      if (rc < 0 && errno != EINTR) return;
      if (rc <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Not only POLLIN: on a hang-up or an error recv returns 0 or -1, which ends the relay
        // below.
        if (p[i].revents == 0) continue;
        const int from = p[i].fd;
        const int to = i == 0 ? b : a;
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)),
                       Clock::now() + kIdleLimit)) {
          return;
        }
        last = Clock::now();
      }
    }
  }

  void answer(int client, std::string_view status) const {
    write_all(client,
              std::string("HTTP/1.1 ") + std::string(status) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              Clock::now() + std::chrono::seconds(2));
  }

  // Handles one connection from head to relay. It may return at any point without closing
  // `client`, which belongs to the worker that called it.
  void serve(int client) {
    std::string rest;
    auto head = read_head(client, rest);
    if (!head) return;
    // Always found, since read_head only returns a head that ends with a blank line.
    const auto line_end = head->find("\r\n");
    const std::string line = head->substr(0, line_end);
    const auto first_space = line.find(' ');
    // If there was no first space, npos + 1 wraps to 0; the test below still rejects the line.
    const auto second_space = line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) {
      return answer(client, "400 Bad Request");
    }
    const std::string method = line.substr(0, first_space);
    const std::string target = line.substr(first_space + 1, second_space - first_space - 1);
    const std::string version = line.substr(second_space + 1);

    // The headers, without the ones meant for this proxy and the
    // connection's own: every request gets a connection of its own, so a
    // kept-alive connection never carries a later request to a host that
    // was checked for an earlier one.
    std::string headers;
    bool authorized = false;
    for (std::size_t at = line_end + 2; at < head->size();) {
      const auto end = head->find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string field = head->substr(at, end - at);
      at = end + 2;
      const auto colon = field.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = lower(field.substr(0, colon));
      if (name == "proxy-authorization") {
        // The header is dropped after the comparison, so the guard's token never travels on to the
        // server or the upstream proxy. If it is repeated, the last one decides.
        authorized = base::text::trim(field.substr(colon + 1)) == token_header;
        continue;
      }
      if (name == "proxy-connection" || name == "connection" || name == "keep-alive") continue;
      headers += field + "\r\n";
    }
    if (!authorized) {
      write_all(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"plumacast\"\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n",
                Clock::now() + std::chrono::seconds(2));
      return;
    }

    const bool tunnel = method == "CONNECT";
    // A CONNECT target is a bare "host:port"; the added scheme lets the same URL parser read it.
    // Other methods must carry a full http address.
    std::optional<url::Url> parsed =
        tunnel ? url::Url::parse("https://" + target) : url::Url::parse(target);
    if (!parsed || !parsed->host() || parsed->host()->empty() ||
        (!tunnel && parsed->scheme() != "http")) {
      return answer(client, "400 Bad Request");
    }
    const std::string host = *parsed->host();
    const std::uint16_t port = parsed->port().value_or(tunnel ? 443 : 80);
    // Built from the parsed host, so the CONNECT sent upstream names the very host that was
    // checked.
    const std::string authority = host + ":" + std::to_string(port);

    // Runs before any connection is opened, also when an upstream proxy will be used.
    auto addresses = checked(host);
    if (!addresses) {
      note_refusal(authority + "：" + addresses.error().message);
      return answer(client, "403 Forbidden");
    }

    // Directly, the connection goes to the addresses just checked, with no second lookup that
    // could answer differently. With an upstream the list is not used.
    Socket server = upstream ? to_upstream() : connect_any(*addresses, port);
    if (!server) return answer(client, "502 Bad Gateway");
    track(server.get());
    // Declared after `server`, hence destroyed before it: the descriptor leaves `open` while it is
    // still valid, and stop_all can never shut down a reused number.
    struct Untrack {
      State* state;
      int fd;
      ~Untrack() { state->untrack(fd); }
    } untrack_server{this, server.get()};

    const auto deadline = Clock::now() + kHeadWait;
    if (tunnel) {
      if (upstream) {
        const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\n" + upstream->authorization + "\r\n";
        std::string after;
        if (!write_all(server.get(), connect, deadline)) return answer(client, "502 Bad Gateway");
        auto reply = read_head(server.get(), after);
        // In "HTTP/1.1 200" index 9 is the first digit of the status, and 12 characters reach its
        // end. Any 2xx opens the tunnel.
        if (!reply || reply->size() < 12 || (*reply)[9] != '2') {
          return answer(client, "502 Bad Gateway");
        }
        if (!write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", deadline)) return;
        // Bytes that arrived behind the proxy's reply are already tunnel data for the client.
        if (!after.empty() && !write_all(client, after, deadline)) return;
      } else if (!write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n", deadline)) {
        return;
      }
      return relay(client, server.get(), std::move(rest));
    }

    std::string request_target = target;
    if (!upstream) {
      // Origin form: what follows the authority.
      const auto authority_start = target.find("://") + 3;
      const auto path_start = target.find_first_of("/?", authority_start);
      request_target = path_start == std::string::npos ? "/" : target.substr(path_start);
      if (request_target.front() == '?') request_target.insert(0, "/");
    }
    // An upstream proxy gets the full address and its credentials, a server only the path.
    // `authorization` brings its own line end, or is empty.
    const std::string request = method + " " + request_target + " " + version + "\r\n" + headers +
                                (upstream ? upstream->authorization : std::string()) +
                                "Connection: close\r\n\r\n";
    if (!write_all(server.get(), request, deadline)) return answer(client, "502 Bad Gateway");
    relay(client, server.get(), std::move(rest));
  }

  void accept_loop(std::stop_token) {
    while (!stopping()) {
      pollfd p{listener.get(), POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      // Done on each pass, also when the poll timed out, so finished workers are collected even if
      // no new client comes.
      reap();
      if (rc <= 0) continue;
      Socket client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client) continue;
      std::lock_guard lock(mutex);
      // Leaving here closes the client through its Socket. Finished workers count towards the
      // limit until they are reaped.
      if (stopping() || workers.size() >= kMaxConnections) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      const int fd = client.get();
      // Inserted by hand because track() would lock the mutex already held here.
      open.insert(fd);
      try {
        workers.push_back(Worker{std::thread([this, done, c = std::move(client)]() mutable {
                                   // The order matters: untrack before closing, so that `open`
                                   // never holds a stale number, and `done` last, so that reap
                                   // joins a thread with nothing left to do.
                                   serve(c.get());
                                   untrack(c.get());
                                   c.reset();
                                   done->store(true);
                                 }),
                                 done});
      } catch (const std::system_error&) {
        // No thread could be started; the client is dropped and the guard keeps running.
        open.erase(fd);
      }
    }
  }

  void reap() {
    // Finished workers are moved out under the lock and joined after it, which keeps the lock
    // short.
    std::list<Worker> finished;
    {
      std::lock_guard lock(mutex);
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->done->load()) {
          // Taken before the splice, after which `it` belongs to the other list and would lead the
          // loop astray.
          auto next = std::next(it);
          finished.splice(finished.end(), workers, it);
          it = next;
        } else {
          ++it;
        }
      }
    }
    for (auto& w : finished) w.thread.join();
  }

  // The acceptor is joined first, so no worker can be added afterwards. The workers are joined
  // without the lock, because they need it in untrack. A second call, as from the destructor after
  // stop(), finds nothing left to do.
  void stop_all() {
    stop.request_stop();
    if (acceptor.joinable()) acceptor.join();
    std::list<Worker> all;
    {
      std::lock_guard lock(mutex);
      // Shutdown wakes the workers out of their waits but leaves the descriptors to their owners;
      // closing them here would free the numbers while still in use.
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
      all.swap(workers);
    }
    for (auto& w : all) w.thread.join();
    listener.reset();
  }
};

base::Result<std::shared_ptr<StreamGuard>> StreamGuard::start(StreamGuardOptions options) {
  auto state = std::make_shared<State>();
  // A blank upstream means direct connections. Anything else must be a full http address, or the
  // guard does not start.
  if (!base::text::trim(options.upstream).empty()) {
    auto u = url::Url::parse(base::text::trim(options.upstream));
    if (!u || u->scheme() != "http" || !u->host() || u->host()->empty()) {
      return base::fail(
          "代理地址无效，请在“设置 → HTTP 代理”填写形如 http://127.0.0.1:7890 的地址");
    }
    Upstream up;
    up.host = *u->host();
    up.port = u->port().value_or(80);
    if (u->has_credentials()) {
      // The URL keeps credentials percent-encoded while Basic wants them raw: "p%40ss" is sent as
      // "p@ss".
      up.authorization =
          "Proxy-Authorization: Basic " +
          base64(url::percent_decode(u->username()) + ":" + url::percent_decode(u->password())) +
          "\r\n";
    }
    state->upstream = std::move(up);
  }
  // Moved only now, because the upstream text above is read from `options`.
  state->options = std::move(options);
  const auto token = random_token();
  if (!token) return base::fail(std::string(kGuardUnavailable));
  state->token_header = "Basic " + base64(std::string(kUser) + ":" + *token);

  state->listener = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!state->listener) return base::fail(std::string(kGuardUnavailable));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one and getsockname writes it back into
  // `address`.
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(state->listener.get(), 64) != 0 ||
      ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail(std::string(kGuardUnavailable));
  }
  state->address = "http://" + std::string(kUser) + ":" + *token +
                   "@127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  try {
    // A plain pointer on purpose: a shared one held by the thread would make State keep itself
    // alive.
    State* raw = state.get();
    state->acceptor = std::jthread([raw](std::stop_token stop) { raw->accept_loop(stop); });
  } catch (const std::system_error&) {
    return base::fail(std::string(kGuardUnavailable));
  }
  return std::shared_ptr<StreamGuard>(new StreamGuard(std::move(state)));
}

StreamGuard::~StreamGuard() {
  stop();
}

// Contains the token, so whoever has this address can use the proxy. The reference lasts as long
// as the guard.
const std::string& StreamGuard::proxy_address() const {
  return state_->address;
}

void StreamGuard::stop() {
  state_->stop_all();
}

std::vector<std::string> StreamGuard::refused() const {
  std::lock_guard lock(state_->mutex);
  return {state_->refusals.begin(), state_->refusals.end()};
}

namespace {

std::mutex g_guards_mutex;
// Keyed by the trimmed upstream address; the empty key is the guard that connects directly.
std::map<std::string, std::shared_ptr<StreamGuard>, std::less<>> g_guards;

}  // namespace

base::Result<std::string> guarded_proxy_address(std::string_view upstream) {
  std::string key(base::text::trim(upstream));
  if (!key.starts_with("http://")) key.clear();
  std::lock_guard lock(g_guards_mutex);
  if (auto it = g_guards.find(key); it != g_guards.end()) return it->second->proxy_address();
  StreamGuardOptions options;
  options.upstream = key;
  options.allow_test_loopback = test_loopback_streams_allowed();
  auto started = StreamGuard::start(std::move(options));
  if (!started) return base::fail(started.error());
  auto [it, inserted] = g_guards.emplace(key, std::move(*started));
  return it->second->proxy_address();
}

void stop_stream_guards() {
  std::map<std::string, std::shared_ptr<StreamGuard>, std::less<>> guards;
  {
    std::lock_guard lock(g_guards_mutex);
    // Emptied under the lock but stopped outside it, as stopping waits for threads. Addresses
    // handed out before stop working; a later request starts a new guard.
    guards.swap(g_guards);
  }
  for (auto& [key, guard] : guards) guard->stop();
}

}  // namespace plumacast::resolve::net
