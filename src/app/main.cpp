/*
 * Hands the whole program to bm::lib::run; main then returns 0.
 */
#include "lib/shell.hpp"

int main() {
  bm::lib::run();
}
