#pragma once
// The addresses a host name stands for. A name is only as local as what it
// resolves to: "vm" in a hosts file may be this machine, so the rules that
// keep outside answers away from this machine look names up first.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "plumacast/base/error.hpp"

namespace plumacast::resolve::net {

struct HostAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address in the first four

  friend bool operator==(const HostAddress&, const HostAddress&) = default;
};

// The answer for one host name (no brackets, no port): its addresses, or an
// error when it has none or no answer came in time.
using HostLookup = std::function<base::Result<std::vector<HostAddress>>(const std::string& name)>;

// The system's resolver (getaddrinfo: the hosts file, then DNS), waited at
// most `limit`; a lookup still running then is left to end on its own.
base::Result<std::vector<HostAddress>> system_lookup(const std::string& name,
                                                     std::chrono::milliseconds limit);

// Answers from a file in the hosts-file format only, never from DNS.
HostLookup hosts_file_lookup(std::filesystem::path file);

// The lookup the address rules use: the system's, unless one was set here.
// Tests set a hosts-file lookup; an empty function restores the default.
// Test builds never ask DNS: their default answers from the hosts file that
// PLUMACAST_TEST_HOSTS_FILE names, and has no answer without one.
void set_host_lookup(HostLookup lookup);
base::Result<std::vector<HostAddress>> lookup_host(const std::string& name);

// lookup_host waited at most `limit`, or until `stop`: whatever lookup is set,
// no answer in time is an error ("主机名解析超时"); the lookup still
// running is left to end on its own.
base::Result<std::vector<HostAddress>> lookup_within(const std::string& name,
                                                     std::chrono::milliseconds limit,
                                                     std::stop_token stop = {});

}  // namespace plumacast::resolve::net
