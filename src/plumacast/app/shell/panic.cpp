/*
 * Turns a panic, an uncaught exception or a fatal signal into a three-line report, then ends the
 * process. Panics and exceptions build the text with strings, write it, print it to stderr and
 * exit with the panic code. Signals take a separate path that formats into a stack buffer and
 * finally re-raises the signal. Both paths share the log path and a flag set once that path is
 * ready; until then nothing is written to disk. The report layout exists twice, in `panic_report`
 * and in the signal handler, so change both together.
 */
#include "plumacast/app/shell/panic.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "plumacast/os/thread.hpp"

namespace plumacast::app::shell {
namespace {

// Fixed storage so the signal handler reads it without allocating or locking.
char g_log_path[4096];
std::atomic<bool> g_hooked{false};
long g_utc_offset_seconds = 0;  // taken when the hook is installed, for signal reports
std::terminate_handler g_previous_terminate = nullptr;

// Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 125000000 gives ".125", 125500000
// gives ".125500".
std::string fraction(long nanos) {
  if (nanos == 0) return "";
  if (nanos % 1000000 == 0) return fmt::format(".{:03}", nanos / 1000000);
  if (nanos % 1000 == 0) return fmt::format(".{:06}", nanos / 1000);
  return fmt::format(".{:09}", nanos);
}

std::string offset_text(long offset) {
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
}

void write_whole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    // A signal may interrupt the write before a byte goes out, so it is retried; any other error
    // drops the rest silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_report(std::string_view file, unsigned line, std::string_view message) {
  // Pairs with the store at the end of `install_panic_hook`: once true, the path is complete.
  if (!g_hooked.load()) return;
  std::string report = panic_report(std::chrono::system_clock::now(), file, line, message);
  int fd = ::open(g_log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_whole(fd, report.data(), report.size());
  ::close(fd);
}

void print_panic(std::string_view file, unsigned line, std::string_view message) {
  std::string name = os::current_thread_name();
  std::string text = fmt::format("thread '{}' panicked at {}:{}:\n{}\n",
                                 name.empty() ? "main" : name, file, line, message);
  write_whole(2, text.data(), text.size());
}

// `_Exit` runs no destructors or atexit handlers, so threads still running keep their static
// objects.
[[noreturn]] void end_process() {
  std::fflush(nullptr);
  std::_Exit(kPanicExitCode);
}

void on_terminate() {
  std::string message(kUnknownPanicMessage);
  // Rethrowing is how the handler learns the exception's type. With no current exception, or one
  // of another type, the default text stays.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s ? s : std::string(kUnknownPanicMessage);
    } catch (...) {
    }
  }
  write_report("unknown", 0, message);
  print_panic("unknown", 0, message);
  end_process();
}

// Async-signal-safe formatting: digits only, no locale, no allocation.
std::size_t put_number(char* out, long value, int width) {
  // Digits come out lowest first, are padded with zeros, then reversed: 7 at width 2 is stored as
  // "70" and copied as "07". The value must not be negative, and no terminator is written.
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  while (n < width) tmp[n++] = '0';
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return static_cast<std::size_t>(n);
}

std::size_t put_text(char* out, const char* text) {
  std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return n;
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
void civil(long days, long& y, long& m, long& d) {
  // Counts from 1 March of year 0, so a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, year of era 369, day 306 of the March year, which is 1 January, and the last
  // step moves 1969 to 1970.
  days += 719468;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  long doe = days - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void on_fatal_signal(int sig) {
  if (g_hooked.load()) {
    // Nothing below checks bounds, so anything added to the report must still fit here.
    char buf[512];
    std::size_t n = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Uses the saved offset because `localtime_r` is not async-signal-safe.
    long local = ts.tv_sec + g_utc_offset_seconds;
    long days = local / 86400, secs = local % 86400;
    // Division truncates toward zero, so a time before 1970 needs a borrow: -1 becomes day -1,
    // second 86399.
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    long y, mo, d;
    civil(days, y, mo, d);
    n += put_number(buf + n, y, 4);
    buf[n++] = '-';
    n += put_number(buf + n, mo, 2);
    buf[n++] = '-';
    n += put_number(buf + n, d, 2);
    buf[n++] = 'T';
    n += put_number(buf + n, secs / 3600, 2);
    buf[n++] = ':';
    n += put_number(buf + n, (secs % 3600) / 60, 2);
    buf[n++] = ':';
    n += put_number(buf + n, secs % 60, 2);
    long ms = ts.tv_nsec / 1000000;
    if (ms != 0) {
      buf[n++] = '.';
      n += put_number(buf + n, ms, 3);
    }
    long off = g_utc_offset_seconds;
    buf[n++] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n += put_number(buf + n, off / 3600, 2);
    buf[n++] = ':';
    n += put_number(buf + n, (off % 3600) / 60, 2);
    n += put_text(buf + n, "\nlocation=unknown:0\nmessage=fatal signal ");
    n += put_number(buf + n, sig, 1);
    n += put_text(buf + n, " (");
    const char* name = sig == SIGSEGV   ? "SIGSEGV"
                       : sig == SIGBUS  ? "SIGBUS"
                       : sig == SIGFPE  ? "SIGFPE"
                       : sig == SIGILL  ? "SIGILL"
                       : sig == SIGABRT ? "SIGABRT"
                                        : "signal";
    n += put_text(buf + n, name);
    n += put_text(buf + n, ")\n");
    int fd = ::open(g_log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_whole(fd, buf, n);
      ::close(fd);
    }
  }
  // The default action follows: a core dump or the usual signal death.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // `floor` rather than a truncating cast keeps the nanoseconds non-negative for times before
  // 1970.
  auto secs = floor<seconds>(at);
  long nanos = static_cast<long>(duration_cast<nanoseconds>(at - secs).count());
  std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     fraction(nanos), offset_text(local.tm_gmtoff));
}

std::string panic_report(std::chrono::system_clock::time_point at, std::string_view file,
                         unsigned line, std::string_view message) {
  std::string text = message.empty() ? std::string(kUnknownPanicMessage) : std::string(message);
  return fmt::format("{}\nlocation={}:{}\nmessage={}\n", rfc3339_local(at), file, line, text);
}

void panic(std::string_view message, std::source_location where) {
  // The file comes first, so a blocked stderr cannot cost the report.
  write_report(where.file_name(), where.line(), message);
  print_panic(where.file_name(), where.line(), message.empty() ? kUnknownPanicMessage : message);
  end_process();
}

void install_panic_handlers() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // The default action is restored on entry, so the same fault inside the handler kills the
  // process instead of looping.
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

void install_panic_hook(const std::filesystem::path& log_path) {
  install_panic_handlers();
  std::string p = log_path.string();
  // A path that does not fit with its terminator leaves the hook off; panics then only print.
  if (p.size() >= sizeof g_log_path) return;
  std::memcpy(g_log_path, p.c_str(), p.size() + 1);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  g_utc_offset_seconds = local.tm_gmtoff;
  // Set last, after the path and offset that the handlers read.
  g_hooked.store(true);
}

}  // namespace plumacast::app::shell
