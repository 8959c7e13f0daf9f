#include "plumacast/base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace plumacast::timefmt {

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  auto secs = ns_total / 1'000'000'000;
  auto ns = ns_total % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return rfc3339_utc(std::chrono::system_clock::now());
}

}  // namespace plumacast::timefmt
