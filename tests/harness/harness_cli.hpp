#pragma once
// Runs the harness program of this build with arguments and standard input.

#include <string>
#include <string_view>
#include <vector>

#include "../store/store_fixture.hpp"

namespace plumacast::store_test {

inline CliResult harness(std::vector<std::string> args, std::string_view input = "") {
  args.insert(args.begin(), PLUMACAST_HARNESS);
  return run_program(args, input);
}

}  // namespace plumacast::store_test
