/*
 * Passes the arguments to vocalis::main and returns its result as exit status.
 */
#include "vocalis/vocalis_main.hpp"

int main(int argc, char** argv) {
  return vocalis::main(argc, argv);
}
