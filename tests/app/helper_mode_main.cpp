// The entry of the app tests: like the program, the test executable answers
// to the helper mode, so that the real start-up steps run here can start
// their decoding helper from it (running_executable() is this file), and the
// window's tests can make a decode hang.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "imaging/decode_helper.h"

namespace {

// A picture that holds this text makes the helper hang (the window's tests
// give up such a decode).
void hang_on_marker(int, pixelfund::ByteView data) {
  constexpr std::string_view marker = "PF-TEST-HANG";
  if (std::search(data.begin(), data.end(), marker.begin(), marker.end()) != data.end()) {
    for (;;) ::sleep(60);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], pixelfund::DECODE_HELPER_SWITCH) == 0)
    std::_Exit(pixelfund::decode_helper_main(argc, argv, hang_on_marker));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
