#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace plumacast::test_support {

// The whole file as it lies on disk (empty when it cannot be read).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace plumacast::test_support
