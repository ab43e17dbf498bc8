/*
 * Checks that parse_raf takes the farthest end, offset plus length, among the pairs in the header
 * as the length of the picture. A pair with a zero in it does not count, and an end below 108,
 * past the medium or above 500 MiB gives no find. The last test pins the cost to one header read.
 */
#include "carving/raf.h"

#include <gtest/gtest.h>

#include "carving/signatures.h"
#include "tests/carving/fmt2_fixtures.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using namespace testing::fmt2;

// In the first case the ends are 1500, 5100 and 2100, so the middle pair decides, neither the last
// nor the first.
TEST(RafTest, EndOfTheFarthestPart) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::string want;
  };
  const Case cases[] = {
      {"farthest, not last", {{1000, 500}, {5000, 100}, {2000, 100}}, ok_find(5100, "raf")},
      {"all pairs zero", {{0, 0}, {0, 0}, {0, 0}}, NONE},
      {"zero length is ignored", {{1000, 500}, {9000, 0}, {0, 0}}, ok_find(1500, "raf")},
      {"zero offset is ignored", {{0, 9000}, {1000, 500}, {0, 0}}, ok_find(1500, "raf")},
      {"end exactly 108", {{100, 8}, {0, 0}, {0, 0}}, ok_find(108, "raf")},
      {"end 107", {{100, 7}, {0, 0}, {0, 0}}, NONE},
      {"end exactly at the medium's end", {{200, 7800}}, ok_find(8000, "raf")},
      {"end one byte past the medium", {{200, 7801}}, NONE},
  };
  for (const auto& c : cases) {
    // The medium is 8000 bytes long, so 200 + 7800 just fits and 200 + 7801 does not.
    const Bytes file = raf_file(c.pairs, 8000);
    EXPECT_EQ(show(parse_as_engine(parse_raf, file)), c.want) << c.name;
  }
}

TEST(RafTest, SumsDoNotWrapAndRespectTheLimit) {
  BytesReader r(raf_file({{0xFFFFFFFF, 0xFFFFFFFF}}));
  // 2^33 - 2 wraps to a small number in 32 bits; here it lies beyond the
  // medium and beyond 500 MiB.
  EXPECT_EQ(show(parse_as_engine(parse_raf, r, 0, std::int64_t{1} << 40)), NONE);
  // 0x1FF is 511, which is above the minimum of 108, so a sum kept in 32 bits would be reported as
  // a find.
  BytesReader w(raf_file({{0xFFFFFFFF, 0x200}}));  // wraps to 0x1FF in 32 bits
  EXPECT_EQ(show(parse_as_engine(parse_raf, w, 0, std::int64_t{1} << 40)), NONE);

  // With 600 MB available, only the limit can tell an end of exactly 500 MB from one a byte later.
  BytesReader at_lim(raf_file({{1000, std::uint32_t(500 * MB - 1000)}}));
  EXPECT_EQ(show(parse_as_engine(parse_raf, at_lim, 0, 600 * MB)), ok_find(500 * MB, "raf"));
  BytesReader past(raf_file({{1000, std::uint32_t(500 * MB - 999)}}));
  EXPECT_EQ(show(parse_as_engine(parse_raf, past, 0, 600 * MB)), NONE);
}

TEST(RafTest, ShortHeader) {
  Bytes file = raf_file({{100, 8}});
  file.resize(108);  // the unused last four bytes are missing: still a file
  EXPECT_EQ(show(parse_as_engine(parse_raf, file)), ok_find(108, "raf"));
  // One byte fewer cuts into the part of the header that is needed, and the pair's end of 108 now
  // lies past the medium too.
  file.resize(107);
  EXPECT_EQ(show(parse_as_engine(parse_raf, file)), NONE);
}

TEST(RafTest, OneCachedHeaderRead) {
  const Bytes file = raf_file({{1000, 5000}}, 6000);
  BytesReader inner(file);
  testing::FaultyReader r(inner);
  EXPECT_EQ(show(parse_raf(r, 0, r.size())), ok_find(6000, "raf"));
  // The count covers the whole parse: reading the pairs one by one would fail here.
  EXPECT_EQ(r.calls(), 1);
  EXPECT_EQ(r.bytes_requested(), 112);
}

}  // namespace
}  // namespace pixelfund
