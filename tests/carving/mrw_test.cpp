/*
 * Checks that parse_mrw turns the 32-bit block length of the header into an open find whose
 * smallest size is 8 plus that length, or into no find.
 */
#include "carving/mrw.h"

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "tests/carving/fmt2_fixtures.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using namespace testing::fmt2;

TEST(MrwTest, DataOffsetIsTheSmallestSize) {
  struct Case {
    const char* name;
    std::uint32_t block;
    std::int64_t avail;
    std::string want;
  };
  const std::int64_t cap = OPEN_CAP;
  const Case cases[] = {
      {"empty header block", 0, 64, open_find(8, "mrw")},
      {"typical block", 0x1000, 0x2000, open_find(8 + 0x1000, "mrw")},
      {"data at the medium's end", 56, 64, open_find(64, "mrw")},
      {"one byte past the medium", 57, 64, NONE},
      {"data at the open-find cap", std::uint32_t(cap - 8), 200 * MB, open_find(cap, "mrw")},
      {"one byte past the cap", std::uint32_t(cap - 7), 200 * MB, NONE},
      {"largest length does not wrap", 0xFFFFFFFF, std::int64_t{1} << 40, NONE},
      {"largest length on a small medium", 0xFFFFFFFF, 64, NONE},
  };
  for (const auto& c : cases) {
    // The available length is passed apart from the reader, so a case can name 2^40 bytes. There
    // 0xFFFFFFFF + 8, which is 7 in 32 bits, would pass as a tiny offset if the sum were not
    // wider.
    BytesReader r(mrw_file(c.block));
    EXPECT_EQ(show(parse_as_engine(parse_mrw, r, 0, c.avail)), c.want) << c.name;
  }
}

TEST(MrwTest, CutHeader) {
  Bytes file = mrw_file(0);
  file.resize(7);
  BytesReader r(file);
  // Seven bytes lack the last byte of the length field, and the direct call must throw rather than
  // return no find.
  EXPECT_THROW(parse_mrw(r, 0, 7), ShortRead);
  file.resize(8);
  EXPECT_EQ(show(parse_as_engine(parse_mrw, file)), open_find(8, "mrw"));
}

}  // namespace
}  // namespace pixelfund
