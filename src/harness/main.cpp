// plumacast_harness COMMAND ARGS...: runs one sub-command and exits.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness/commands.hpp"

namespace harness {

namespace {

// Sub-commands gather in one list before main starts; main then picks one by name, checks how many
// arguments follow and returns what its run function returns. The list is a static inside
// registry, so initialisers in other source files can call add_commands in whatever order they
// happen to run. Listing and lookup both work on a sorted copy.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

void print_usage(std::FILE* out) {
  fmt::print(out, "usage: plumacast_harness COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : all_commands()) {
    fmt::print(out, "  {} {}\n      {}\n", c.name, c.arguments, c.summary);
  }
}

}  // namespace

bool add_commands(std::span<const Command> commands) {
  registry().insert(registry().end(), commands.begin(), commands.end());
  return true;
}

std::vector<Command> all_commands() {
  std::vector<Command> out = registry();
  std::ranges::sort(out, {}, &Command::name);
  return out;
}

int failed(std::string_view message) {
  fmt::print(stderr, "error: {}\n", message);
  return kFailed;
}

}  // namespace harness

int main(int argc, char** argv) {
  using namespace harness;
  // A bare call is a mistake, answered on stderr with kUsage; a request for help is not, so it
  // goes to stdout with kOk.
  if (argc < 2 || std::string_view(argv[1]) == "help" || std::string_view(argv[1]) == "--help") {
    print_usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? kUsage : harness::kOk;
  }
  const std::string_view name = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  for (const harness::Command& c : harness::all_commands()) {
    if (c.name != name) continue;
    // Both bounds are inclusive and count the words after the command name, so 1 and 1 mean
    // exactly one argument.
    if (args.size() < c.min_args || args.size() > c.max_args) {
      fmt::print(stderr, "usage: plumacast_harness {} {}\n", c.name, c.arguments);
      return kUsage;
    }
    return c.run(args);
  }
  fmt::print(stderr, "unknown command: {}\n", name);
  print_usage(stderr);
  return kUsage;
}
