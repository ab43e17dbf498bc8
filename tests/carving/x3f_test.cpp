/*
 * Checks which version numbers the X3F parser accepts, from 0x20000 to 0x40100 with both ends
 * included, and what happens when the medium ends inside the version field.
 */
#include "carving/x3f.h"

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "tests/carving/fmt2_fixtures.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using namespace testing::fmt2;

TEST(X3fTest, VersionBounds) {
  struct Case {
    std::uint32_t version;
    std::string want;
  };
  const Case cases[] = {
      {0x20000, open_find(40, "x3f")}, {0x20001, open_find(40, "x3f")},
      {0x30000, open_find(40, "x3f")}, {0x40100, open_find(40, "x3f")},
      {0x1FFFF, NONE},                 {0x40101, NONE},
      {0, NONE},                       {0x00000200, NONE},  // 2.0 read big-endian
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_as_engine(parse_x3f, x3f_file(c.version))), c.want) << c.version;
}

TEST(X3fTest, VersionCutOffAtTheEnd) {
  // The version takes bytes 4 to 7, so each of these lengths cuts it short. The parser is called
  // directly here, which lets ShortRead reach the test.
  for (std::size_t n = 4; n < 8; ++n) {
    Bytes file = x3f_file(0x20000);
    file.resize(n);
    BytesReader r(file);
    EXPECT_THROW(parse_x3f(r, 0, r.size()), ShortRead) << n;
  }
  Bytes file = x3f_file(0x20000);
  file.resize(8);
  EXPECT_EQ(show(parse_as_engine(parse_x3f, file)), open_find(40, "x3f"));
}

}  // namespace
}  // namespace pixelfund
