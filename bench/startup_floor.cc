// The floor of the start-up benchmark: a trivial dynamic C++ program that
// reads its standard input to the end and exits.
#include <iostream>

int main() {
  std::ios::sync_with_stdio(false);
  char buf[4096];
  while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
  }
  return 0;
}
