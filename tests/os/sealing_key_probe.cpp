// Asks for the sealing key once, as the program does for a login record or
// a web session, with the application data folder given; prints "key" or
// "error: " and the error.

#include <cstdio>

#include "plumacast/os/sealing_key.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s APP_DATA\n", argv[0]);
    return 2;
  }
  plumacast::os::set_sealing_key_folder(argv[1]);
  auto key = plumacast::os::sealing_key();
  if (key) {
    std::printf("key\n");
  } else {
    std::printf("error: %s\n", key.error().message.c_str());
  }
  // Before any exit-time check of a sanitizer build can end the process.
  std::fflush(stdout);
  return 0;
}
