/*
 * Listens on a loopback port and gives each accepted connection its own thread, which reads the
 * request head, logs its first line, connects to the target port and copies bytes both ways until
 * one side ends. Open sockets are recorded so that the destructor can shut them down, wake the
 * threads blocked on them and join them. One mutex guards the socket set, the thread list and the
 * log; the host names and target port are only read once the accept thread runs.
 */
#pragma once
// A loopback HTTP proxy for page windows: CONNECT to one of the mapped host
// names is tunnelled to a loopback server (the TLS platforms fixture); a
// plain request in absolute form ("GET http://host/path") for a mapped host
// is passed on to that server in origin form, as ffmpeg asks through a
// proxy; anything else is refused with 502. Every request line is logged, so a
// test sees which addresses a window asked for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plumacast::test_support {

class ConnectProxy {
 public:
  ConnectProxy(std::set<std::string> hosts, int target_port)
      : hosts_(std::move(hosts)), target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // sin_port was left at zero, so bind picked a free port; getsockname tells which.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 64);
    // Started last, when the socket listens and port_ is set, since the thread uses this object at
    // once.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~ConnectProxy() {
    // Set before the shutdown, so that accept_loop takes the failing accept as the end and
    // returns.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Joined before threads_ is taken: after this no new connection thread can be added.
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Shut down but not closed: each serve thread closes its own sockets through forget().
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // Taken out so that the joins happen without the lock; the ending threads need it in
      // forget() and would otherwise deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request lines in arrival order ("CONNECT www.douyin.com:443 HTTP/1.1").
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  bool saw(const std::string& piece) {
    auto l = log();
    return std::any_of(l.begin(), l.end(),
                       [&](const std::string& s) { return s.find(piece) != std::string::npos; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      // Held over both steps, so the destructor never finds a thread whose socket is not recorded,
      // and forget() cannot run before the insert.
      std::lock_guard lock(mutex_);
      open_fds_.insert(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void forget(int fd) {
    // Erasing and closing under one lock keeps a number that the kernel reuses from being mixed up
    // with the old socket's entry.
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::close(fd);
  }

  void serve(int client) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return forget(client);
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    }
    std::string host;
    std::string forwarded;  // the head for the server, for a plain request
    if (line.starts_with("CONNECT ")) {
      // For "CONNECT a.example:443 HTTP/1.1" the target is "a.example:443" and the host
      // "a.example".
      const auto target = line.substr(8, line.find(' ', 8) - 8);
      host = target.substr(0, target.rfind(':'));
    } else if (const auto at = line.find(" http://"); at != std::string::npos) {
      const auto authority = at + 8;
      // The space is searched for too, so that a URL without a path stops there and not at the
      // slash in "HTTP/1.1"; its host stays empty and it gets the 502.
      const auto path = line.find_first_of("/ ", authority);
      if (path != std::string::npos && line[path] == '/') {
        host = line.substr(authority, path - authority);
        host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
        forwarded = line.substr(0, at + 1) + line.substr(path) + head.substr(line.size());
      }
    }
    if (host.empty() || !hosts_.contains(host)) {
      const std::string reply =
          "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      return forget(client);
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    // upstream is not in open_fds_ yet, so it is closed directly; the client gets no reply, just
    // the end of the connection.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(upstream);
      return forget(client);
    }
    {
      std::lock_guard lock(mutex_);
      open_fds_.insert(upstream);
    }
    if (!forwarded.empty()) {
      ::send(upstream, forwarded.data(), forwarded.size(), MSG_NOSIGNAL);
    } else {
      const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
      ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      // A client may send tunnel data right behind its head; those bytes are already in `head` and
      // would be lost if not passed on here.
      const std::size_t body = head.find("\r\n\r\n") + 4;
      if (body < head.size())
        ::send(upstream, head.data() + body, head.size() - body, MSG_NOSIGNAL);
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_) {
      // The 200 ms limit lets an idle tunnel look at stopping_ again.
      if (::poll(fds, 2, 200) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // Hang-ups and errors count as readable: recv then reports the end, where skipping them
        // would leave the loop spinning.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // fds[1 - i] is the other side. The end of either direction closes both, so half-closed
        // connections are not kept.
        if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0)
          done = true;
      }
      if (done) break;
    }
    forget(upstream);
    forget(client);
  }

  std::set<std::string> hosts_;
  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the threads read it without holding mutex_.
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<std::string> log_;
};

}  // namespace plumacast::test_support
