#include <cstdio>

#include "ui/window.h"

namespace pixelfund::ui {

// Placeholder until the window is built.
int run_window(const std::vector<std::string>&) {
  std::printf("Das Fenster ist noch nicht gebaut.\n");
  return 0;
}

}  // namespace pixelfund::ui
