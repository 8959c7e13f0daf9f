#pragma once
// A source on 127.0.0.1 that answers each connection with a script of timed
// writes, as real servers cut a stream: a head, then pieces of any size
// after pauses, as one body, in chunked encoding, or held open after the
// last piece. It counts the connections it accepted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace plumacast::test_support {

struct Piece {
  std::chrono::milliseconds after{0};  // pause before this write
  std::string bytes;
};

struct PieceScript {
  // The answer's head without its blank line ("HTTP/1.1 200 OK\r\n…");
  // empty: nothing but the pieces (a closed or a raw connection).
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n";
  bool chunked = false;  // each piece one chunk
  bool hold = false;     // after the last piece, keep the connection until the client leaves
  std::vector<Piece> pieces;
};

// Pieces of `bytes` of `size` each, `pause` apart.
inline std::vector<Piece> cut_into(const std::string& bytes, std::size_t size,
                                   std::chrono::milliseconds pause) {
  std::vector<Piece> out;
  for (std::size_t at = 0; at < bytes.size(); at += size)
    out.push_back({out.empty() ? std::chrono::milliseconds(0) : pause, bytes.substr(at, size)});
  return out;
}

class PieceServer {
 public:
  // `script` is asked once per connection, with how many came before it.
  explicit PieceServer(std::function<PieceScript(int index)> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~PieceServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : connections_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  PieceServer(const PieceServer&) = delete;
  PieceServer& operator=(const PieceServer&) = delete;

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(std::string_view path = "/live.flv") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int accepted() const { return accepted_.load(); }

 private:
  // Sleeps `d`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void accept_loop() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int index = accepted_.fetch_add(1);
      connections_.emplace_back([this, c, index] {
        serve(c, script_(index));
        ::close(c);
      });
    }
  }

  static bool send_all(int c, std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(c, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int c, const PieceScript& s) {
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The request's head, so that the answer follows a request.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) {
        if (stopping()) return;
        continue;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    if (!s.head.empty()) {
      const std::string head =
          s.head + (s.chunked ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
      if (!send_all(c, head)) return;
    }
    for (const auto& piece : s.pieces) {
      if (piece.after.count() > 0 && !pause(piece.after)) return;
      const std::string out =
          s.chunked ? fmt::format("{:x}\r\n{}\r\n", piece.bytes.size(), piece.bytes) : piece.bytes;
      if (!send_all(c, out)) return;
    }
    if (s.hold) {
      // Until the client leaves or the server stops.
      while (!stopping()) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
      }
      return;
    }
    if (s.chunked) (void)send_all(c, "0\r\n\r\n");
  }

  std::function<PieceScript(int)> script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> connections_;  // touched by the accepting thread only, then joined
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
};

}  // namespace plumacast::test_support
