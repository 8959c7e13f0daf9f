#include "plumacast/resolve/local_host.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plumacast/resolve/text.hpp"

namespace plumacast::resolve::net {

namespace {

// The IPv4 ranges no stream of a platform is served from: this machine,
// "this network", private and shared (carrier-grade NAT) networks,
// link-local, the benchmarking range that local DNS tricks hand out,
// multicast and the reserved block up to the broadcast address.
bool local_v4(const std::uint8_t* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return true;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;  // 100.64.0.0/10
  if (a[0] == 169 && a[1] == 254) return true;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
  if (a[0] == 192 && a[1] == 168) return true;
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return true;  // 198.18.0.0/15
  return a[0] >= 224;                                   // multicast, reserved, broadcast
}

bool local_v6(const std::uint8_t* a) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (std::memcmp(a, kZero.data(), 16) == 0 || std::memcmp(a, loopback.data(), 16) == 0) {
    return true;
  }
  if (a[0] == 0xFF) return true;                           // multicast
  if ((a[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;  // fec0::/10, the old site-local
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped.data(), 12) == 0) return local_v4(a + 12);
  // "::127.0.0.1" (IPv4-compatible) and the NAT64 well-known prefix carry an
  // IPv4 address in their last four bytes just as the mapped form does.
  if (std::memcmp(a, kZero.data(), 12) == 0) return local_v4(a + 12);
  static constexpr std::array<std::uint8_t, 12> kNat64 = {0, 0x64, 0xFF, 0x9B, 0, 0,
                                                          0, 0,    0,    0,    0, 0};
  if (std::memcmp(a, kNat64.data(), 12) == 0) return local_v4(a + 12);
  // 64:ff9b:1::/48 is NAT64 of the local network's own choosing, and where
  // it puts the IPv4 address is its choice too: all of it stays local.
  static constexpr std::array<std::uint8_t, 6> kLocalNat64 = {0, 0x64, 0xFF, 0x9B, 0, 1};
  if (std::memcmp(a, kLocalNat64.data(), 6) == 0) return true;
  // 6to4 (2002::/16) reaches the IPv4 address in its next four bytes.
  if (a[0] == 0x20 && a[1] == 0x02) return local_v4(a + 2);
  return false;
}

bool test_loopback_streams() {
#ifdef PLUMACAST_TEST_HOOKS
  const char* loopback = std::getenv("PLUMACAST_TEST_LOOPBACK_STREAMS");
  return loopback != nullptr && std::string_view(loopback) == "1";
#else
  return false;
#endif
}

// The host of a parsed address without its brackets, when it is a name
// rather than a written-out address.
bool is_name(std::string_view host) {
  if (host.empty() || host.front() == '[') return false;
  std::uint8_t a[4];
  return inet_pton(AF_INET, std::string(host).c_str(), a) != 1;
}

// `unanswered` is what a name without an answer counts as.
bool any_local(std::string_view host, bool loopback_allowed, bool unanswered) {
  auto addresses = lookup_within(std::string(host), kStreamLookupLimit);
  if (!addresses) return unanswered;
  for (const auto& a : *addresses) {
    if (is_refused_stream_address(a, loopback_allowed)) return true;
  }
  return false;
}

}  // namespace

bool is_local_network_address(const HostAddress& address) {
  return address.v6 ? local_v6(address.bytes.data()) : local_v4(address.bytes.data());
}

bool is_refused_stream_address(const HostAddress& address, bool test_loopback) {
  if (test_loopback && !address.v6 && address.bytes[0] == 127 && address.bytes[1] == 0 &&
      address.bytes[2] == 0 && address.bytes[3] == 1) {
    return false;
  }
  return is_local_network_address(address);
}

bool test_loopback_streams_allowed() {
  return test_loopback_streams();
}

bool resolves_to_local_network(std::string_view host) {
  if (is_local_network_host(host)) return true;
  return is_name(host) && any_local(host, false, false);
}

bool is_refused_resolved_stream_host(std::string_view host) {
  if (is_refused_stream_host(host)) return true;
  return is_name(host) && any_local(host, test_loopback_streams(), false);
}

bool is_refused_unguarded_stream_host(std::string_view host) {
  if (is_refused_stream_host(host)) return true;
  return is_name(host) && any_local(host, test_loopback_streams(), true);
}

bool is_local_network_host(std::string_view host) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return true;
    const std::string inner(host.substr(1, host.size() - 2));
    std::uint8_t a[16];
    if (inet_pton(AF_INET6, inner.c_str(), a) != 1) return true;
    return local_v6(a);
  }
  std::string name = text::ascii_lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::uint8_t a[4];
  if (inet_pton(AF_INET, name.c_str(), a) == 1) return local_v4(a);
  return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local");
}

bool is_refused_stream_host(std::string_view host) {
  if (test_loopback_streams() && host == "127.0.0.1") return false;
  return is_local_network_host(host);
}

}  // namespace plumacast::resolve::net
