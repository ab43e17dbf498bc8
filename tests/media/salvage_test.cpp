#include "media/salvage.h"

#include <gtest/gtest.h>

#include "media/errors.h"
#include "tests/support/medium_file.h"

namespace pixelfund {
namespace {

using testing::FaultyReader;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + i / 509 + 1);
  return b;
}

// Expected bytes of a salvaging read: the medium's, with the bad ranges zero.
Bytes with_holes(const Bytes& all, std::int64_t off, std::int64_t n,
                 const std::vector<UnreadableRange>& bad) {
  Bytes b(all.begin() + off, all.begin() + off + n);
  for (const auto& r : bad)
    for (std::int64_t i = r.start; i < r.end; ++i) b[static_cast<std::size_t>(i - off)] = 0;
  return b;
}

struct Case {
  const char* what;
  std::int64_t off, n;
  std::vector<std::pair<std::int64_t, std::int64_t>> fail;
  std::vector<UnreadableRange> bad;  // expected, err EIO
};

TEST(Salvage, EveryReadableSectorComesBackAtItsPlace) {
  const Bytes all = pattern(64 * 1024);
  const std::vector<Case> cases = {
      {"no error", 100, 5000, {}, {}},
      {"one bad sector in the middle", 0, 16384, {{4096, 4097}}, {{4096, 4608, EIO}}},
      {"two sectors apart", 0, 16384, {{1024, 1100}, {9000, 9001}},
       {{1024, 1536, EIO}, {8704, 9216, EIO}}},
      {"adjacent sectors merge", 0, 8192, {{2048, 3072}}, {{2048, 3072, EIO}}},
      {"unaligned start and end", 300, 5000, {{300, 301}, {5299, 5300}},
       {{300, 512, EIO}, {5120, 5300, EIO}}},
      {"everything bad", 0, 4096, {{0, 4096}}, {{0, 4096, EIO}}},
  };
  for (const Case& c : cases) {
    BytesReader inner(all);
    FaultyReader r(inner);
    for (auto [s, e] : c.fail) r.fail_range(s, e);
    ReadBuffer buf;
    SalvagedView v = pread_salvaged(r, c.off, c.n, buf);
    EXPECT_EQ(v.bad, c.bad) << c.what;
    EXPECT_FALSE(v.stopped) << c.what;
    EXPECT_EQ(Bytes(v.data.begin(), v.data.end()), with_holes(all, c.off, c.n, c.bad)) << c.what;

    // The same through a positional read function.
    SalvagedBytes b = read_salvaged([&](std::int64_t o, std::int64_t k) { return r.pread(o, k); },
                                    c.off, c.n);
    EXPECT_EQ(b.bad, c.bad) << c.what;
    EXPECT_EQ(b.data, with_holes(all, c.off, c.n, c.bad)) << c.what;
  }
}

TEST(Salvage, EndsAtTheEndOfTheMediumAndAtAStop) {
  const Bytes all = pattern(10000);
  BytesReader inner(all);
  FaultyReader r(inner);
  r.fail_range(600, 601);
  ReadBuffer buf;
  SalvagedView v = pread_salvaged(r, 0, 20000, buf);
  EXPECT_EQ(v.data.size(), 10000u);
  EXPECT_EQ(v.bad, (std::vector<UnreadableRange>{{512, 1024, EIO}}));

  int asked = 0;
  SalvagedView s = pread_salvaged(r, 0, 8192, buf, 512, [&] { return ++asked > 3; });
  EXPECT_TRUE(s.stopped);
  EXPECT_LT(s.data.size(), 8192u);
}

TEST(Salvage, OtherErrorsLeave) {
  BytesReader inner(pattern(4096));
  EXPECT_THROW(read_salvaged([](std::int64_t, std::int64_t) -> Bytes {
                 throw std::runtime_error("not an I/O error");
               }, 0, 100),
               std::runtime_error);
}

}  // namespace
}  // namespace pixelfund
