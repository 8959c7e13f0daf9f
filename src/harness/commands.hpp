#pragma once
// The sub-command table of plumacast_harness. A file of commands defines a
// table and registers it with a namespace-scope
//   const bool registered = harness::add_commands(kCommands);
// so adding commands never touches main.cpp.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Exit codes: 0 done, 1 the operation failed (message on stderr), 2 bad
// arguments.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct Command {
  std::string_view name;
  std::string_view arguments;  // shown in the usage text, e.g. "DB SOURCE [NAME]"
  std::string_view summary;
  // Arguments after the command name.
  int (*run)(const std::vector<std::string>& args);
  // Smallest and largest number of arguments run accepts.
  std::size_t min_args = 0;
  std::size_t max_args = 0;
};

bool add_commands(std::span<const Command> commands);
std::vector<Command> all_commands();

// Prints "error: <message>" to stderr and returns kFailed.
int failed(std::string_view message);

}  // namespace harness
