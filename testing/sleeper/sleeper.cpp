// A stand-in game process for tests: it waits until it is killed or its stdin closes.
#include <unistd.h>

int main() {
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
