#include <cstdio>

namespace pixelfund {

// Program entry after start-up.
int program_main() {
  std::printf("Pixelfund 0.1\n");
  return 0;
}

}  // namespace pixelfund
