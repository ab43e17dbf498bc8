// The private X server of the window tests (tests/support/x_server.cpp)
// is there for Tk.
#include <gtest/gtest.h>

#include "ui/tk.h"

namespace {

TEST(XDisplay, TkOpensTheTestDisplay) {
  pixelfund::ui::tk::Interp in;
  EXPECT_TRUE(in.root_exists());
  EXPECT_GE(in.call({"winfo", "screenwidth", "."}).to_int(), 1400);
}

}  // namespace
