#pragma once
// A stream address that a platform or the helper gave is checked when it is
// handed over, but ffmpeg looks the name up again when it connects, follows
// redirects and opens every entry of a playlist on its own: a check of the
// address is not a check of the connection. So ffmpeg reaches such streams
// through this loopback proxy, which looks each target up itself, refuses
// local addresses (local_host.hpp) and names without an answer (in time),
// and connects only to the addresses it checked. ffmpeg takes an http:// proxy for http
// input (absolute-form requests) and for https input (CONNECT, the TLS
// session stays ffmpeg's own).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plumacast/base/error.hpp"
#include "plumacast/resolve/local_host.hpp"

namespace plumacast::resolve::net {

struct StreamGuardOptions {
  // The user's proxy ("http://[user:password@]host[:port]") that checked
  // connections go on through; empty: the guard connects itself. The proxy
  // is then told the checked name, not an address: its own resolver is
  // what a proxy is for, and a lookup here may not know the names it does.
  // So through a proxy a name without an answer here is passed on; local
  // addresses, local names and names answered with a local address are
  // refused all the same.
  std::string upstream;
  // Test builds: 127.0.0.1 passes, as for the checks of an address.
  bool allow_test_loopback = false;
  std::chrono::milliseconds lookup_limit = kStreamLookupLimit;
  std::chrono::milliseconds connect_limit{10000};
};

class StreamGuard {
 public:
  // Listens on 127.0.0.1 (a port of the kernel's choice).
  static base::Result<std::shared_ptr<StreamGuard>> start(StreamGuardOptions options);
  ~StreamGuard();
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

  // ffmpeg's http_proxy: "http://plumacast:TOKEN@127.0.0.1:PORT". Requests
  // without the token are refused, so no other local program uses the
  // guard (and the user's proxy behind it).
  const std::string& proxy_address() const;
  // Ends the listener and every connection at once and waits for their
  // threads (each notices within a fraction of a second).
  void stop();
  // What was refused so far, one "host:port：cause" each, oldest first
  // (at most the last 64).
  std::vector<std::string> refused() const;

  struct State;

 private:
  explicit StreamGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The process's guard for one proxy setting (empty: none; a setting that is
// not an http:// proxy counts as none, as ffmpeg would not use it either),
// started on first use; its proxy_address.
base::Result<std::string> guarded_proxy_address(std::string_view upstream);
// Stops every guard of the process (at quit).
void stop_stream_guards();

inline constexpr std::string_view kGuardUnavailable = "无法启动直播源连接检查，已停止录制";

}  // namespace plumacast::resolve::net
