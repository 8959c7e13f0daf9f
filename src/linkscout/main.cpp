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
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return linkscout::run(args, linkscout::environment_of(environ),
                        linkscout::streams::network_library(), plumacast::os::real_clock(),
                        std::cout);
}
