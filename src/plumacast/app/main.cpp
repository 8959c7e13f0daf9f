/*
 * Passes the arguments to the shell and exits with its result.
 */
#include "plumacast/app/shell/shell.hpp"

int main(int argc, char** argv) {
  return plumacast::app::shell::run(argc, argv);
}
