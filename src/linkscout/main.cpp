// linkscout: the stream-resolver helper that plumacast starts for one room.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "linkscout/linkscout.hpp"

extern char** environ;

int main(int argc, char** argv) {
  // A reader that went away must not end the run with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  plumacast::linkscout::Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return plumacast::linkscout::run(args, env, plumacast::streams::network_library(),
                                   plumacast::runtime::real_clock(), std::cout);
}
