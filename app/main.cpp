#include <cstdio>

// Program entry; the window and the self-test are attached here.
int main() {
  std::printf("Pixelfund 0.1\n");
  return 0;
}
