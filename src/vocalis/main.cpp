#include "vocalis/vocalis_main.hpp"

int main(int argc, char** argv) {
  return plumacast::vocalis_main::main(argc, argv);
}
