#pragma once
// The media made by make_media.sh, and outside tools run on it.

#include <cstdio>
#include <filesystem>
#include <string>

namespace plumacast::test_media {

inline std::filesystem::path media(const std::string& name) {
  return std::filesystem::path(PLUMACAST_FINISH_MEDIA) / name;
}

// Standard output of a shell command (its standard error is dropped).
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// The length ffprobe gives a file: what its index declares, when it has one.
inline double duration_of(const std::filesystem::path& p) {
  return std::stod(
      "0" +
      shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(p)));
}

}  // namespace plumacast::test_media
