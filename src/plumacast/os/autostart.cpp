/*
 * Turns start at login on and off by managing one desktop entry file, and reports whether it is
 * on. autostart_file chooses the path and autostart_exec_line builds the command text; both
 * set_autostart and autostart_enabled go through them. That sharing matters, because the enabled
 * state is decided by comparing the Exec= text in the file with freshly built text. A change to
 * the quoting therefore makes entries whose text it alters read as off until they are written
 * again.
 */
#include "plumacast/os/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace plumacast::os {

namespace fs = std::filesystem;

namespace {

bool plain_exec_char(unsigned char c) {
  // Bytes of 0x80 and above are not in the set, so a path with non-ASCII letters is quoted, and so
  // is one with a percent sign.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./=+,:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// One word of Exec=: quoted when it holds anything but plain characters;
// inside quotes ", `, $ and \ take a backslash. Then the value's own
// escaping: a backslash is written twice and % as %%.
base::Result<std::string> exec_word(std::string_view word) {
  // An empty word counts as not plain and comes out as "", since otherwise the argument would
  // vanish from the command.
  bool plain = !word.empty();
  for (unsigned char c : word) {
    // A line break would end the Exec= line and let the rest be read as another key. The unsigned
    // type matters: as signed char, UTF-8 bytes would be negative and be refused here.
    if (c < 0x20 || c == 0x7f) return base::fail("开机自动启动项的程序路径含有控制字符");
    if (!plain_exec_char(c)) plain = false;
  }
  std::string quoted;
  if (plain) {
    quoted = word;
  } else {
    quoted.push_back('"');
    for (char c : word) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  }
  std::string out;
  for (char c : quoted) {
    // The second layer works on the quoted text. A dollar sign became \$ above and is written as
    // \\$, while one backslash became two and ends up as four.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A string value: line breaks dropped, a backslash written twice.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Keeps a name with a line break from adding lines of its own to the entry.
    if (c == '\n' || c == '\r') continue;
    if (c == '\\')
      out += "\\\\";
    else
      out.push_back(c);
  }
  return out;
}

// TryExec= lets the session pass over the entry once the program is gone
// (removed or moved), instead of failing to start it at every login.
std::string entry_text(const AutostartEntry& entry, const std::string& exec) {
  // exec arrives already escaped by exec_word and goes in as it is; passing it through
  // string_value would double its backslashes again.
  return "[Desktop Entry]\nType=Application\nName=" + string_value(entry.name) +
         "\nTryExec=" + string_value(entry.executable.string()) + "\nExec=" + exec +
         "\nIcon=" + string_value(entry.app_id) +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace

base::Result<fs::path> self_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("无法确定程序位置：" + ec.message());
  return path;
}

base::Result<AutostartEntry> program_autostart_entry(std::string app_id, std::string name) {
  auto exe = self_executable();
  if (!exe) return std::unexpected(exe.error());
  return AutostartEntry{std::move(app_id), std::move(name), std::move(*exe), {"--autostart"}};
}

base::Result<fs::path> autostart_file(const std::string& app_id) {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !fs::path(home).is_absolute()) return base::fail("无法确定用户配置目录");
    config = fs::path(home) / ".config";
  }
  return config / "autostart" / (app_id + ".desktop");
}

base::Result<std::string> autostart_exec_line(const AutostartEntry& entry) {
  auto line = exec_word(entry.executable.string());
  if (!line) return line;
  for (const auto& arg : entry.args) {
    auto word = exec_word(arg);
    if (!word) return word;
    *line += " " + *word;
  }
  return line;
}

base::Result<bool> autostart_enabled(const AutostartEntry& entry) {
  auto path = autostart_file(entry.app_id);
  if (!path) return std::unexpected(path.error());
  auto expected = autostart_exec_line(entry);
  if (!expected) return std::unexpected(expected.error());
  std::error_code ec;
  // A missing file leaves ec clear and means off. With ec set, the lookup itself failed, and that
  // is reported instead of being taken for off.
  if (!fs::exists(*path, ec)) {
    if (ec) return base::fail(ec.message());
    return false;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return base::fail("无法读取 " + path->string());
  bool in_main_group = false;
  bool exec_matches = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Keys count only inside the main group, so an Exec= under a "[Desktop Action ...]" heading
      // is not compared.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    // No early return on a match, because a line further down may still switch the entry off.
    if (line.starts_with("Exec=")) exec_matches = line.substr(5) == *expected;
  }
  return exec_matches;
}

base::Status set_autostart(const AutostartEntry& entry, bool enabled) {
  auto path = autostart_file(entry.app_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!enabled) {
    // Removing a file that does not exist is no error, so switching off twice succeeds.
    fs::remove(*path, ec);
    if (ec) return base::fail(ec.message());
    return {};
  }
  // Built before anything is created, so a path that cannot be expressed fails without touching
  // the disk.
  auto exec = autostart_exec_line(entry);
  if (!exec) return std::unexpected(exec.error());
  fs::create_directories(path->parent_path(), ec);
  if (ec) return base::fail(ec.message());
  fs::path tmp = *path;
  // The temporary file sits beside the target so that the rename stays on one file system and
  // replaces the entry in one step. The process id keeps two running instances from writing to the
  // same temporary file.
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << entry_text(entry, *exec);
    // Buffered data may fail only when it is written out, so the stream is flushed before its
    // state is tested.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return base::fail("无法写入 " + tmp.string());
    }
  }
  fs::rename(tmp, *path, ec);
  if (ec) {
    // A separate error code, so that the cleanup does not overwrite the rename error reported
    // below.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::fail(ec.message());
  }
  return {};
}

}  // namespace plumacast::os
