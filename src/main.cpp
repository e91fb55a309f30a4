// Process entry of the desktop program.
#include <cstdio>

int main() {
  std::puts("korvelan: the window is not built yet");
  return 0;
}
