// The test build of linkscout: the shipped program plus a host mapping, so
// the platforms' host names reach loopback servers with a test certificate.
//   LINKSCOUT_TEST_CONNECT_TO  ";"-separated curl connect-to entries
//   LINKSCOUT_TEST_CA_FILE     the certificate the loopback servers use

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "linkscout/linkscout.hpp"
#include "plumacast/resolve/net.hpp"

extern char** environ;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  plumacast::resolve::net::test_hooks::Transport transport;
  if (const char* entries = std::getenv("LINKSCOUT_TEST_CONNECT_TO")) {
    std::string_view rest(entries);
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const std::string_view entry = rest.substr(0, semi);
      if (!entry.empty()) transport.connect_to.emplace_back(entry);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
  }
  if (const char* ca = std::getenv("LINKSCOUT_TEST_CA_FILE")) transport.ca_file = ca;
  plumacast::resolve::net::test_hooks::set_transport(std::move(transport));
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return linkscout::run(args, linkscout::environment_of(environ),
                        linkscout::streams::network_library(), plumacast::os::real_clock(),
                        std::cout);
}
