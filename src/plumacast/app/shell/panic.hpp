#pragma once
// Fatal errors ("panics"): `panic` ends the process after the panic hook has
// left last-panic.log in the application data folder, so the next start can
// report it. Uncaught exceptions and fatal signals take the same path.
//
// last-panic.log holds exactly three lines, each ended by "\n":
//   the local time with its UTC offset (RFC 3339, fraction as short as exact)
//   location=<source file>:<line>
//   message=<text>   ("未知内部异常" when the failure carries no text)

#include <chrono>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace plumacast::app::shell {

inline constexpr int kPanicExitCode = 101;
inline constexpr std::string_view kUnknownPanicMessage = "未知内部异常";

// Writes the report (ignoring write errors) and ends the process with 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Installs the hook that writes `log_path` on every later panic, uncaught
// exception and fatal signal, on any thread; the previous terminate and
// signal handlers still run afterwards.
void install_panic_hook(const std::filesystem::path& log_path);

// Also installed at once at start-up, before the hook: without a log path a
// panic only prints its message.
void install_panic_handlers();

// The three lines of a report.
std::string panic_report(std::chrono::system_clock::time_point at, std::string_view file,
                         unsigned line, std::string_view message);

// Local time with offset: 2025-03-01T20:15:07.125+08:00.
std::string rfc3339_local(std::chrono::system_clock::time_point at);

}  // namespace plumacast::app::shell
