#pragma once
// Scans of every process's command line that a process ending meanwhile
// cannot break. Reading /proc/<pid>/cmdline of a process that has just
// exited fails with ESRCH, and std::ifstream turns that into an exception
// (a session test's tear-down once failed so on a busy machine).

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace plumacast::test_support {

// The bytes of a /proc file; empty when the process is gone or unreadable.
inline std::string proc_file_text(const std::filesystem::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

struct ProcessLine {
  std::filesystem::path dir;  // /proc/<pid>
  std::string name;           // its comm, without the newline
  std::string cmdline;        // arguments separated by NUL bytes
};

// The processes whose command line holds `needle`, as they were when read.
inline std::vector<ProcessLine> processes_naming(std::string_view needle) {
  std::vector<ProcessLine> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string cmdline = proc_file_text(it->path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    std::string name = proc_file_text(it->path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    found.push_back({it->path(), std::move(name), std::move(cmdline)});
  }
  return found;
}

}  // namespace plumacast::test_support
