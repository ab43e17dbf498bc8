#include "carving/byte_search.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pixelfund {
namespace {

// Every level answers as the plain loop: for a single non-zero byte at every
// place of buffers of every length around the vector widths, at every
// alignment, and for random buffers.
TEST(ByteSearch, TheZeroTestAgreesWithThePlainLoopAtEveryLevel) {
  std::vector<std::uint8_t> buf(600 + 64, 0);
  for (std::size_t align : {0u, 1u, 7u, 31u}) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 129u, 255u, 512u, 600u}) {
      std::uint8_t* p = buf.data() + align;
      for (VectorLevel level : VECTOR_LEVELS) {
        const std::string where = "n " + std::to_string(n) + ", align " + std::to_string(align) + ", level " +
                                  std::to_string(static_cast<int>(level));
        ASSERT_TRUE(all_zero(p, n, level)) << where;
        for (std::size_t at = 0; at < n; ++at) {
          p[at] = at % 2 ? 0x80 : 0x01;
          ASSERT_FALSE(all_zero(p, n, level)) << where << ", byte at " << at;
          p[at] = 0;
        }
        // A byte just behind the range is not looked at.
        p[n] = 0xFF;
        ASSERT_TRUE(all_zero(p, n, level)) << where;
        p[n] = 0;
      }
    }
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> b(rng() % 700);
    for (auto& x : b) x = rng() % 50 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
    const bool want = all_zero(b.data(), b.size(), VectorLevel::plain);
    for (VectorLevel level : VECTOR_LEVELS) ASSERT_EQ(all_zero(b.data(), b.size(), level), want) << round;
  }
}

}  // namespace
}  // namespace pixelfund
