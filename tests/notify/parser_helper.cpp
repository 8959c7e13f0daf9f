// Small programs served as linkscout updates. USAGE answers a start without
// arguments the way linkscout does; CRASH dies on a signal; QUIET ends with
// the usage status but prints nothing; SLEEP never ends on its own.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main([[maybe_unused]] int argc, char**) {
#if defined(PARSER_HELPER_CRASH)
  std::abort();
#elif defined(PARSER_HELPER_QUIET)
  return 2;
#elif defined(PARSER_HELPER_SLEEP)
  for (;;) ::pause();
#else
  if (argc < 3) {
    std::puts(R"({"is_live":false,"message":"usage: linkscout platform url [quality]"})");
    return 2;
  }
  return 0;
#endif
}
