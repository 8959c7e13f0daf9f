/*
 * Turns a host name into its addresses while bounding how long a caller waits for them. Names that
 * are already address literals are answered by the wrappers at once; others go to the lookup held
 * in a mutex-guarded global, or to the default one when none is set. A bounded lookup runs on a
 * detached thread that shares one Pending with the waiter, so a timeout or a stop request gives up
 * the answer without ending the thread.
 */
#include "plumacast/resolve/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve::net {

namespace {

constexpr auto kLookupLimit = std::chrono::seconds(5);

std::optional<HostAddress> address_of(const std::string& text) {
  HostAddress a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

// One lookup's answer, shared with the thread that asks the system, which
// may outlive the wait.
struct Pending {
  // Guards `done` and `answer`.
  std::mutex mutex;
  // The _any variant, because only it offers waits that take a stop_token.
  std::condition_variable_any done_cv;
  bool done = false;
  base::Result<std::vector<HostAddress>> answer = base::fail("主机名无法解析");
};

base::Result<std::vector<HostAddress>> ask_system(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, so that the resolver does not list an address again for every type it
  // supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return base::fail(std::string("主机名无法解析：") + ::gai_strerror(rc));
  std::vector<HostAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    HostAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // Copied in network byte order, as inet_pton writes it, so a looked-up address compares
      // equal to the same one parsed from text.
      std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      a.v6 = true;
      std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return base::fail("主机名无法解析");
  return out;
}

std::mutex g_lookup_mutex;
HostLookup g_lookup;

base::Result<std::vector<HostAddress>> default_lookup(const std::string& name) {
#ifdef PLUMACAST_TEST_HOOKS
  const char* file = std::getenv("PLUMACAST_TEST_HOSTS_FILE");
  if (file == nullptr || *file == '\0') return base::fail("主机名无法解析");
  return hosts_file_lookup(file)(name);
#else
  return system_lookup(name, kLookupLimit);
#endif
}

// The thread owns `ask` and a share of `pending`, so nothing it touches depends on the caller's
// stack after a timeout.
base::Result<std::vector<HostAddress>> wait_for_answer(
    std::function<base::Result<std::vector<HostAddress>>()> ask, std::chrono::milliseconds limit,
    std::stop_token stop) {
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, ask = std::move(ask)] {
      // Asked before the mutex is taken: wait_for must get the mutex back to return, so holding it
      // here would stretch the wait past `limit`.
      auto answer = ask();
      std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
      pending->done = true;
      pending->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return base::fail("主机名无法解析");
  }
  std::unique_lock lock(pending->mutex);
  // The result is the predicate's value: an answer that arrived just at the deadline still counts,
  // and a stop request without one gives the same error as a timeout.
  if (!pending->done_cv.wait_for(lock, stop, limit, [&] { return pending->done; }))
    return base::fail("主机名解析超时");
  return pending->answer;
}

}  // namespace

base::Result<std::vector<HostAddress>> system_lookup(const std::string& name,
                                                     std::chrono::milliseconds limit) {
  if (auto literal = address_of(name)) return std::vector<HostAddress>{*literal};
  return wait_for_answer([name] { return ask_system(name); }, limit, {});
}

base::Result<std::vector<HostAddress>> lookup_within(const std::string& name,
                                                     std::chrono::milliseconds limit,
                                                     std::stop_token stop) {
  if (auto literal = address_of(name)) return std::vector<HostAddress>{*literal};
  // The name is copied, since the lookup may outlive the caller's string. Outside test builds the
  // default lookup has its own five-second limit, so a longer `limit` gains nothing there.
  return wait_for_answer([name] { return lookup_host(name); }, limit, std::move(stop));
}

HostLookup hosts_file_lookup(std::filesystem::path file) {
  return
      [file = std::move(file)](const std::string& name) -> base::Result<std::vector<HostAddress>> {
        if (auto literal = address_of(name)) return std::vector<HostAddress>{*literal};
        std::ifstream in(file);
        if (!in) return base::fail("主机名无法解析");
        std::string wanted = text::ascii_lower(name);
        // A fully qualified "vm." finds the entry "vm".
        if (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
        std::vector<HostAddress> out;
        for (std::string line; std::getline(in, line);) {
          if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
          std::istringstream words(line);
          std::string address;
          if (!(words >> address)) continue;
          const auto parsed = address_of(address);
          if (!parsed) continue;
          for (std::string alias; words >> alias;) {
            if (text::ascii_lower(alias) == wanted) {
              out.push_back(*parsed);
              // A line gives its address once even if it repeats the name; later lines may add
              // further addresses.
              break;
            }
          }
        }
        if (out.empty()) return base::fail("主机名无法解析");
        return out;
      };
}

void set_host_lookup(HostLookup lookup) {
  std::lock_guard lock(g_lookup_mutex);
  g_lookup = std::move(lookup);
}

base::Result<std::vector<HostAddress>> lookup_host(const std::string& name) {
  HostLookup lookup;
  {
    std::lock_guard lock(g_lookup_mutex);
    // Copied so that the call runs without the lock: a slow lookup then holds up neither other
    // lookups nor set_host_lookup.
    lookup = g_lookup;
  }
  return lookup ? lookup(name) : default_lookup(name);
}

}  // namespace plumacast::resolve::net
