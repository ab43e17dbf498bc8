// The entry of the app tests: like the program, the test executable answers
// to the helper mode, so that the real start-up steps run here can start
// their decoding helper from it (running_executable() is this file).
#include <cstring>

#include <gtest/gtest.h>

#include "imaging/decode_helper.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], pixelfund::DECODE_HELPER_SWITCH) == 0)
    std::_Exit(pixelfund::decode_helper_main(argc, argv));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
