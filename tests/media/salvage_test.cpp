#include "media/salvage.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "media/errors.h"
#include "tests/support/fake_device.h"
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

// ------------------------------------------------------------ the search on a device

namespace pixelfund {
namespace {

using testing::FakeDevice;

constexpr std::int64_t K = 1024;
constexpr std::int64_t M = 1024 * 1024;

std::shared_ptr<const Bytes> medium_of(std::int64_t size) {
  return std::make_shared<const Bytes>(pattern(static_cast<std::size_t>(size)));
}

// Reads the whole medium in chunks as the deep scan does; returns the bytes
// (zeros where unreadable) and the unreadable ranges, merged.
struct Pass {
  Bytes data;
  std::vector<UnreadableRange> bad;
};
Pass read_through(MediumReader& r, std::int64_t chunk) {
  Pass p;
  ReadBuffer buf;
  for (std::int64_t at = 0; at < r.size(); at += chunk) {
    const SalvagedView v = pread_salvaged(r, at, chunk, buf);
    p.data.insert(p.data.end(), v.data.begin(), v.data.end());
    for (const auto& b : v.bad) {
      if (!p.bad.empty() && p.bad.back().end == b.start)
        p.bad.back().end = b.end;
      else
        p.bad.push_back(b);
    }
  }
  return p;
}

struct Layout {
  const char* what;
  std::vector<std::pair<std::int64_t, std::int64_t>> fail;  // sector-exact
  FakeDevice::Options dev;
  std::int64_t most_failed_reads;  // reads of the program, for the whole pass
};

TEST(DeviceSearch, FindsEveryUnreadableSectorAndAsksNoneMoreThanTwice) {
  const std::int64_t size = 64 * M;
  const std::int64_t chunk = 8 * M;
  FakeDevice::Options block;  // 512 KiB requests, whole reads fail
  FakeDevice::Options fuse;   // 1 MiB requests, a read ends at its first failure
  fuse.request = M;
  fuse.short_reads = true;
  FakeDevice::Options k4;  // 4096-byte sectors
  k4.sector = 4096;
  const std::int64_t stretch = 40 * M + 300 * K;
  const std::vector<Layout> layouts = {
      // The chunk's read, then the sector itself.
      {"one sector in a request", {{3 * M + 1024, 3 * M + 1536}}, block, 2},
      {"the first and the last sector of the medium", {{0, 512}, {size - 512, size}}, block, 4},
      {"two sectors 8 KiB apart in one request", {{5 * M + 4096, 5 * M + 4608}, {5 * M + 12800, 5 * M + 13312}},
       block, 3},
      // The chunk, the first sector, the probe behind it, the last sector.
      {"three sectors in a row", {{6 * M + 2048, 6 * M + 3584}}, block, 4},
      {"sectors on both sides of a chunk end", {{chunk - 512, chunk}, {chunk, chunk + 512}}, block, 4},
      // A handful: the chunk, the first sector, probes 1, 4, 16 ... sectors
      // behind it, one back from the first that reads; the next chunk knows.
      {"an 8 MiB stretch across a chunk end", {{stretch, stretch + 8 * M}}, block, 11},
      {"single sectors and a stretch, FUSE-like",
       {{3 * M + 1024, 3 * M + 1536}, {5 * M + 4096, 5 * M + 4608}, {stretch, stretch + 8 * M}}, fuse, 15},
      {"4096-byte sectors", {{3 * M + 8192, 3 * M + 12288}, {stretch, stretch + 8 * M}}, k4, 12},
  };
  const auto all = medium_of(size);
  for (const Layout& l : layouts) {
    FakeDevice scan(all, l.dev);
    for (auto [s, e] : l.fail) scan.fail_range(s, e);
    const Pass p = read_through(scan, chunk);

    std::vector<UnreadableRange> want;
    for (auto [s, e] : l.fail) {
      if (!want.empty() && want.back().end == s)
        want.back().end = e;
      else
        want.push_back({s, e, EIO});
    }
    EXPECT_EQ(p.bad, want) << l.what;
    EXPECT_EQ(p.data, with_holes(*all, 0, size, want)) << l.what;
    EXPECT_LE(scan.most_asks(), 2) << l.what;
    EXPECT_LE(scan.failed_reads(), l.most_failed_reads) << l.what;
    // Never the inside of an unreadable area sector by sector: the single
    // sectors read are those of the failed requests before their first
    // unreadable sector and behind their last, and a few probes.
    EXPECT_LE(scan.sector_reads(), 5 * 1024) << l.what;

    // A second reader of the medium (the recovery) reads every byte again
    // and asks no unreadable sector: the map answers.
    FakeDevice again(all, l.dev, scan.medium());
    for (auto [s, e] : l.fail) again.fail_range(s, e);
    const Pass q = read_through(again, 4 * M);
    EXPECT_EQ(q.bad, want) << l.what;
    EXPECT_EQ(q.data, p.data) << l.what;
    EXPECT_EQ(again.failed_requests(), 0) << l.what;
  }
}

TEST(DeviceSearch, AReadNextToAnUnreadableSectorGivesItsBytes) {
  // A 512-byte read beside a bad sector of the same 4096-byte unit, before
  // and after the map knows it; the unit's other sectors through the cache.
  const auto all = medium_of(M);
  const std::int64_t bad = 8192 + 1536;
  for (const bool known_first : {false, true}) {
    FakeDevice r(all);
    r.fail_range(bad, bad + 512);
    if (known_first) {
      EXPECT_THROW(r.pread(bad, 1), OsError);
    }
    EXPECT_EQ(r.pread(bad - 512, 512), Bytes(all->begin() + bad - 512, all->begin() + bad)) << known_first;
    EXPECT_EQ(r.pread(bad + 512, 100), Bytes(all->begin() + bad + 512, all->begin() + bad + 612)) << known_first;
    EXPECT_THROW(r.pread(bad - 10, 20), OsError) << known_first;
    EXPECT_EQ(r.read(bad - 100, 100), Bytes(all->begin() + bad - 100, all->begin() + bad)) << known_first;
    EXPECT_THROW(r.read(bad + 100, 4), OsError) << known_first;
    EXPECT_EQ(r.read(bad + 512, 4), Bytes(all->begin() + bad + 512, all->begin() + bad + 516)) << known_first;
    EXPECT_LE(r.most_asks(), 2) << known_first;
    EXPECT_EQ(r.known_unreadable(0, M), (std::vector<UnreadableRange>{{bad, bad + 512, EIO}}));
  }
}

TEST(DeviceSearch, AMediumThatStopsAnsweringIsGoneAfterAFewReads) {
  const auto all = medium_of(64 * M);
  FakeDevice r(all);
  ReadBuffer buf;
  EXPECT_TRUE(pread_salvaged(r, 0, 8 * M, buf).bad.empty());
  r.go_away();
  std::int64_t at = 8 * M;
  EXPECT_THROW(
      for (; at < 64 * M; at += 8 * M) pread_salvaged(r, at, 8 * M, buf),
      MediumGone);
  EXPECT_TRUE(r.medium()->gone());
  EXPECT_LE(at, 24 * M);
  EXPECT_LE(r.failed_reads(), 2 * SEARCH_GONE_AFTER);
  // From now on nothing is asked.
  const std::int64_t after = r.requests();
  EXPECT_THROW(r.pread(0, 512), MediumGone);
  EXPECT_THROW(pread_salvaged(r, 40 * M, M, buf), MediumGone);
  EXPECT_EQ(r.requests(), after);
}

TEST(DeviceSearch, AStopEndsTheSearchWhereItWas) {
  const auto all = medium_of(16 * M);
  FakeDevice r(all);
  r.fail_range(3 * M, 3 * M + 512);
  int asked = 0;
  ReadBuffer buf;
  const SalvagedView v = pread_salvaged(r, 0, 8 * M, buf, SALVAGE_SECTOR, [&] { return ++asked > 100; });
  EXPECT_TRUE(v.stopped);
  EXPECT_LT(v.data.size(), static_cast<std::size_t>(8 * M));
  EXPECT_EQ(Bytes(v.data.begin(), v.data.end()), with_holes(*all, 0, static_cast<std::int64_t>(v.data.size()), v.bad));
}

TEST(DeviceSearch, HintsThatNameTheWholeRangeTellNothing) {
  // A device that, failing, claims to have delivered everything (its
  // buffer overwritten with junk): the search still ends, sector-exact.
  struct Junk final : SectorDevice {
    std::int64_t size() const override { return 4 * M; }
    std::int64_t sector() const override { return 512; }
    DeviceRead read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override {
      ++reads;
      DeviceRead r;
      std::memset(dst, 0x5a, static_cast<std::size_t>(n));
      if (off < bad + 512 && off + n > bad) {
        r.err = EIO;
        r.hinted = true;
        r.delivered = {{off, off + n}};
        return r;
      }
      r.got = n;
      return r;
    }
    std::int64_t bad = M + 3 * 512;
    int reads = 0;
  } dev;
  MediumState st;
  Bytes out(static_cast<std::size_t>(2 * M));
  const SearchOutcome o = salvage_into(dev, st, 0, 2 * M, out.data(), {});
  EXPECT_EQ(o.got, 2 * M);
  EXPECT_EQ(o.bad, (std::vector<UnreadableRange>{{dev.bad, dev.bad + 512, EIO}}));
  EXPECT_LT(dev.reads, 5000);
}

TEST(DeviceSearch, TheDataEndsWhereTheDeviceEndsEarly) {
  // A device that reports more than it holds: a search that meets the end of
  // its data ends the read there.
  struct Short final : SectorDevice {
    std::int64_t size() const override { return 8 * M; }
    std::int64_t sector() const override { return 512; }
    DeviceRead read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override {
      DeviceRead r;
      if (off < M + 4096 && off + n > M) {
        r.err = EIO;  // fails around the first MiB's end
        return r;
      }
      const std::int64_t have = std::clamp<std::int64_t>(2 * M - off, 0, n);  // nothing past 2 MiB
      std::memset(dst, 7, static_cast<std::size_t>(have));
      r.got = have;
      return r;
    }
  } dev;
  MediumState st;
  Bytes out(static_cast<std::size_t>(8 * M));
  const SearchOutcome o = salvage_into(dev, st, 0, 8 * M, out.data(), {});
  EXPECT_EQ(o.got, 2 * M);
  EXPECT_EQ(o.bad, (std::vector<UnreadableRange>{{M, M + 4096, EIO}}));
}

}  // namespace
}  // namespace pixelfund

// ------------------------------------------------------------ slow drives and the map

namespace pixelfund {
namespace {

using testing::FakeDevice;

constexpr std::int64_t KB = 1024;
constexpr std::int64_t MiB = 1024 * 1024;

TEST(DeviceSearch, BehindAnUnreadableSectorTheReadGoesOnInGrowingPieces) {
  // One isolated bad sector, wherever it lies in its request, on devices
  // whose reads end at their first failing request (a FUSE file behind a
  // loop device) and on those that fail a read as a whole: two failing
  // requests, and behind the sector no sector-by-sector pass (a read in
  // growing pieces up to the device's largest request, then the rest as
  // one). The single sectors read are those of its failing request, which
  // the failed read asked once already (each is asked at most once more,
  // alone, so that a second bad one there is found to the sector too).
  const auto all = std::make_shared<const Bytes>(pattern(static_cast<std::size_t>(32 * MiB)));
  struct Case {
    const char* what;
    std::int64_t request;
    bool short_reads;
    std::int64_t bad;
  };
  const std::vector<Case> cases = {
      {"first sector of a request, reads end at the failure", 128 * KB, true, 5 * MiB},
      {"middle of a request, reads end at the failure", 128 * KB, true, 5 * MiB + 64 * KB + 512},
      {"last sector of a request, reads end at the failure", 128 * KB, true, 5 * MiB + 127 * KB},
      {"middle of a 512 KiB request, whole reads fail", 512 * KB, false, 9 * MiB + 200 * KB},
      {"at a chunk's end, whole reads fail", 512 * KB, false, 8 * MiB - 512},
  };
  for (const Case& c : cases) {
    FakeDevice::Options o;
    o.request = c.request;
    o.short_reads = c.short_reads;
    FakeDevice dev(all, o);
    dev.fail_range(c.bad, c.bad + 512);
    const Pass p = read_through(dev, 8 * MiB);
    EXPECT_EQ(p.bad, (std::vector<UnreadableRange>{{c.bad, c.bad + 512, EIO}})) << c.what;
    EXPECT_EQ(p.data, with_holes(*all, 0, 32 * MiB, p.bad)) << c.what;
    EXPECT_LE(dev.failed_requests(), 2) << c.what;
    EXPECT_LE(dev.most_asks(), 2) << c.what;
    // The failing request's sectors, and behind them a few dozen reads.
    const std::int64_t window = c.request / 512;
    EXPECT_LE(dev.sector_reads(), window + 4) << c.what;
    EXPECT_LE(dev.requests(), 32 * MiB / c.request + window + 32) << c.what;
  }
}

TEST(DeviceSearch, AnEightMebibyteStretchCostsAtMostTwelveFailingRequestsWhereverItLies) {
  // A medium that has failed a read before (a bad sector early on) is read
  // in requests no larger than the device's own: a failing read of the
  // program is one failing request at the drive, also over a long stretch.
  const std::int64_t size = 64 * MiB;
  const auto all = std::make_shared<const Bytes>(pattern(static_cast<std::size_t>(size)));
  const std::int64_t early = 1 * MiB + 3 * 512;
  for (const std::int64_t at :
       {16 * MiB, 16 * MiB + 300 * KB, 20 * MiB + 512, 24 * MiB - 4096, 40 * MiB + 300 * KB + 1536}) {
    for (const bool short_reads : {false, true}) {
      FakeDevice::Options o;
      o.short_reads = short_reads;
      FakeDevice dev(all, o);
      dev.fail_range(early, early + 512);
      dev.fail_range(at, at + 8 * MiB);
      const Pass p = read_through(dev, 8 * MiB);
      const std::vector<UnreadableRange> want = {{early, early + 512, EIO}, {at, at + 8 * MiB, EIO}};
      EXPECT_EQ(p.bad, want) << at << " " << short_reads;
      EXPECT_EQ(p.data, with_holes(*all, 0, size, want)) << at;
      EXPECT_LE(dev.most_asks(early, early + 512), 2) << at;
      const std::int64_t stretch = dev.failed_requests() - 2;  // the early sector's two
      std::printf("8 MiB stretch at %lld (%s): %lld failing requests\n", static_cast<long long>(at),
                  short_reads ? "reads end at a failure" : "whole reads fail", static_cast<long long>(stretch));
      EXPECT_LE(stretch, 12) << at << " " << short_reads;
      EXPECT_LE(dev.most_asks(at, at + 8 * MiB), 2) << at;
    }
  }
}

TEST(BadAreaMap, MergingKeepsTheEndOfTheLongerArea) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::int64_t, std::int64_t>> add;
    std::vector<UnreadableRange> want;
  };
  const std::vector<Case> cases = {
      {"a shorter area inside a longer one", {{0, 10240}, {512, 1024}}, {{0, 10240, EIO}}},
      {"a longer area over a shorter one", {{1024, 1536}, {0, 10240}}, {{0, 10240, EIO}}},
      {"an area that starts inside and ends behind", {{0, 4096}, {2048, 8192}}, {{0, 8192, EIO}}},
      {"an area that bridges two", {{0, 1024}, {4096, 8192}, {512, 5120}}, {{0, 8192, EIO}}},
      {"touching areas", {{0, 512}, {512, 1024}}, {{0, 1024, EIO}}},
      {"touching areas, the later one first", {{512, 1024}, {0, 512}}, {{0, 1024, EIO}}},
      {"an area that reaches over two behind its start", {{1024, 2048}, {3072, 4096}, {512, 8192}},
       {{512, 8192, EIO}}},
      {"a readable sector between stays out", {{0, 512}, {1024, 1536}}, {{0, 512, EIO}, {1024, 1536, EIO}}},
  };
  for (const Case& c : cases) {
    BadAreaMap m;
    for (auto [s, e] : c.add) m.add(s, e, EIO);
    EXPECT_EQ(m.all(), c.want) << c.what;
    EXPECT_EQ(m.merge_gap(), 0) << c.what;
  }
}

TEST(BadAreaMap, RemovingARangeCutsTheAreasThatReachIntoIt) {
  struct Case {
    const char* what;
    std::vector<UnreadableRange> add;
    std::pair<std::int64_t, std::int64_t> remove;
    std::vector<UnreadableRange> want;
  };
  const std::vector<Case> cases = {
      {"a whole area", {{1024, 2048, EIO}, {4096, 8192, EIO}}, {1024, 2048}, {{4096, 8192, EIO}}},
      {"the front of an area", {{1024, 4096, EIO}}, {0, 1536}, {{1536, 4096, EIO}}},
      {"the back of an area", {{1024, 4096, EIO}}, {3584, 9000}, {{1024, 3584, EIO}}},
      {"the middle of an area, which splits", {{0, 8192, ENXIO}}, {2048, 2560}, {{0, 2048, ENXIO}, {2560, 8192, ENXIO}}},
      {"across three areas", {{0, 1024, EIO}, {2048, 3072, EIO}, {4096, 5120, EIO}}, {512, 4608},
       {{0, 512, EIO}, {4608, 5120, EIO}}},
      {"between two areas", {{0, 1024, EIO}, {2048, 3072, EIO}}, {1024, 2048}, {{0, 1024, EIO}, {2048, 3072, EIO}}},
      {"nothing", {{0, 1024, EIO}}, {512, 512}, {{0, 1024, EIO}}},
  };
  for (const Case& c : cases) {
    BadAreaMap m;
    for (const auto& r : c.add) m.add(r.start, r.end, r.err);
    m.remove(c.remove.first, c.remove.second);
    EXPECT_EQ(m.all(), c.want) << c.what;
  }
}

TEST(DeviceSearch, SectorsThatAFailedTryAskedOnceAreAskedAgainOnlyAlone) {
  // A try of 64 KiB that fails over two bad sectors 30 KiB apart is not
  // searched; what it asked is remembered. Every later read of the medium
  // asks those sectors only alone: each bad sector twice at most, every
  // readable byte at its place, and afterwards nothing is left asked once.
  FakeDevice::Options card;  // a card reader: 128 KiB requests, a read ends at its failure
  card.request = 128 * K;
  card.short_reads = true;
  FakeDevice::Options block;  // 512 KiB requests, whole reads fail
  const std::int64_t b1 = 300 * K + 7 * 512, b2 = b1 + 30 * K, from = b1 - 8 * K;
  for (const auto& [what, o] : std::vector<std::pair<const char*, FakeDevice::Options>>{{"card reader", card},
                                                                                       {"block device", block}}) {
    SCOPED_TRACE(what);
    const auto all = medium_of(2 * M);
    FakeDevice dev(all, o);
    dev.fail_range(b1, b1 + 512);
    dev.fail_range(b2, b2 + 512);
    ReadBuffer buf;
    EXPECT_FALSE(dev.try_view(from, 64 * K, buf));
    EXPECT_EQ(dev.asks(b1), 1);
    EXPECT_EQ(dev.asks(b2), 1);
    // The read went to the device in whole pages of 4 KiB.
    const std::int64_t page = 4 * K, asked_from = from / page * page,
                       asked_to = (from + 64 * K + page - 1) / page * page;
    EXPECT_EQ(dev.medium()->asked_once.all(), (std::vector<UnreadableRange>{{asked_from, asked_to, EIO}}));
    EXPECT_TRUE(dev.medium()->bad.empty());
    // A second try there asks nothing; one elsewhere reads.
    const std::int64_t before = dev.requests();
    EXPECT_FALSE(dev.try_view(b1 + 4096, 4096, buf));
    EXPECT_EQ(dev.requests(), before);
    const auto elsewhere = dev.try_view(M, 64 * K, buf);
    ASSERT_TRUE(elsewhere);
    EXPECT_TRUE(std::equal(elsewhere->begin(), elsewhere->end(), all->begin() + M));
    // A direct read of readable sectors asked once gives their bytes.
    EXPECT_EQ(dev.pread(b1 + 512, 4096), Bytes(all->begin() + b1 + 512, all->begin() + b1 + 512 + 4096));
    EXPECT_THROW(dev.pread(b1 - 512, 1024), OsError);

    const SalvagedView v = pread_salvaged(dev, 0, 2 * M, buf);
    const std::vector<UnreadableRange> want = {{b1, b1 + 512, EIO}, {b2, b2 + 512, EIO}};
    EXPECT_EQ(v.bad, want);
    EXPECT_TRUE(Bytes(v.data.begin(), v.data.end()) == with_holes(*all, 0, 2 * M, want));
    EXPECT_LE(dev.most_asks(), 2);
    EXPECT_TRUE(dev.medium()->asked_once.empty());
  }
}

TEST(BadAreaMap, AMergedAreaKeepsTheErrorOfTheOneThatStartsFirst) {
  struct Case {
    const char* what;
    std::vector<UnreadableRange> add;
    std::vector<UnreadableRange> want;
  };
  const std::vector<Case> cases = {
      {"the later one added second", {{0, 1024, EIO}, {512, 2048, ENXIO}}, {{0, 2048, EIO}}},
      {"the later one added first", {{512, 2048, ENXIO}, {0, 1024, EIO}}, {{0, 2048, EIO}}},
      {"touching, the later one added first", {{1024, 2048, ENXIO}, {0, 1024, EIO}}, {{0, 2048, EIO}}},
  };
  for (const Case& c : cases) {
    BadAreaMap m;
    for (const auto& r : c.add) m.add(r.start, r.end, r.err);
    EXPECT_EQ(m.all(), c.want) << c.what;
  }
}

TEST(BadAreaMap, AnAreaHoldsItsFirstAndLastByteAndNotTheBytesAroundIt) {
  // Two areas, [4096, 8192) and [16384, 16896): a read that ends where one
  // begins, or begins where one ends, meets none of it.
  BadAreaMap m;
  m.add(4096, 8192, EIO);
  m.add(16384, 16896, EIO);
  struct Within {
    std::int64_t off, n;
    std::vector<UnreadableRange> want;
  };
  const std::vector<Within> reads = {
      {0, 4096, {}},
      {8192, 8192, {}},
      {4095, 2, {{4096, 4097, EIO}}},
      {8191, 2, {{8191, 8192, EIO}}},
      {6000, 11000, {{6000, 8192, EIO}, {16384, 16896, EIO}}},
      {16896, 512, {}},
      {0, 32768, {{4096, 8192, EIO}, {16384, 16896, EIO}}},
  };
  for (const Within& w : reads) EXPECT_EQ(m.within(w.off, w.n), w.want) << w.off << " + " << w.n;
  const std::vector<std::pair<std::int64_t, bool>> held = {
      {4095, false}, {4096, true}, {8191, true}, {8192, false}, {16383, false}, {16895, true}, {16896, false}};
  for (auto [off, in] : held) EXPECT_EQ(m.holding(off).has_value(), in) << off;
  EXPECT_EQ(m.holding(8191), (UnreadableRange{4096, 8192, EIO}));
}

// A device of sectors of 512 bytes whose reads end at the first failing
// sector (as a file on FUSE answers); counts the asks of each sector.
struct CountingDevice final : SectorDevice {
  CountingDevice(std::shared_ptr<const Bytes> data, std::vector<std::pair<std::int64_t, std::int64_t>> bad)
      : data_(std::move(data)), bad_(std::move(bad)) {}
  std::int64_t size() const override { return static_cast<std::int64_t>(data_->size()); }
  std::int64_t sector() const override { return 512; }
  std::int64_t request() const override { return 64 * 1024; }
  bool fails(std::int64_t s) const {
    for (auto [a, b] : bad_)
      if (s < b && s + 512 > a) return true;
    return false;
  }
  DeviceRead read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override {
    ++reads;
    DeviceRead r;
    for (std::int64_t s = off; s < off + n; s += 512) {
      ++asks[s];
      if (fails(s)) {
        r.err = EIO;
        return r;
      }
      const std::int64_t k = std::min<std::int64_t>(512, off + n - s);
      std::memcpy(dst + (s - off), data_->data() + s, static_cast<std::size_t>(k));
      r.got = s + k - off;
    }
    return r;
  }
  std::shared_ptr<const Bytes> data_;
  std::vector<std::pair<std::int64_t, std::int64_t>> bad_;
  std::map<std::int64_t, int> asks;
  int reads = 0;
};

TEST(DeviceSearch, ASearchThroughAKnownAreaStepsOverItOnceAndReadsTheSectorBehindIt) {
  // A read of 64 KiB failed as a whole; the map knows an area inside it,
  // and an unknown bad sector lies right before the area, or none. The
  // search asks none of the area's sectors, finds the bad sector, reads the
  // sector right behind the area as readable and ends (a search that
  // stepped on the spot would be stopped by the count of its questions).
  const auto all = std::make_shared<const Bytes>(pattern(static_cast<std::size_t>(4 * MiB)));
  const std::int64_t a = MiB + 8192, off = a - 32 * 1024, n = 64 * 1024;
  for (const bool bad_before : {true, false}) {
    const std::int64_t first_bad = bad_before ? a - 512 : a;
    CountingDevice dev(all, {{first_bad, a + 4096}});
    MediumState st;
    st.bad.add(a, a + 4096, EIO);
    Bytes out(static_cast<std::size_t>(n), 0xEE);
    int questions = 0;
    const std::function<bool()> stop = [&] { return ++questions > 100000; };
    DeviceRead first;
    first.err = EIO;
    const SearchOutcome o = salvage_into(dev, st, off, n, out.data(), stop, &first);
    EXPECT_FALSE(o.stopped) << bad_before;
    EXPECT_EQ(o.got, n) << bad_before;
    EXPECT_EQ(o.bad, (std::vector<UnreadableRange>{{first_bad, a + 4096, EIO}})) << bad_before;
    EXPECT_EQ(out, with_holes(*all, off, n, o.bad)) << bad_before;
    for (std::int64_t s = a; s < a + 4096; s += 512) EXPECT_EQ(dev.asks[s], 0) << s;
    EXPECT_GE(dev.asks[a + 4096], 1) << bad_before;
    EXPECT_LE(dev.asks[first_bad], bad_before ? 2 : 0) << bad_before;
    EXPECT_LE(dev.reads, 200) << bad_before;
  }
}

TEST(DeviceSearch, NoSectorOfAKnownAreaIsAskedAgainAndTheSectorBehindItIsRead) {
  // The map knows [a, a + 4096) after merging a short and a longer area;
  // a read over it asks none of its sectors and reads the sector right
  // behind it, which counts as readable.
  const auto all = std::make_shared<const Bytes>(pattern(static_cast<std::size_t>(4 * MiB)));
  const std::int64_t a = MiB + 8192;
  FakeDevice dev(all);
  dev.fail_range(a, a + 4096);
  dev.medium()->bad.add(a, a + 4096, EIO);
  dev.medium()->bad.add(a, a + 1024, EIO);
  ReadBuffer buf;
  const SalvagedView v = pread_salvaged(dev, a - 4096, 3 * 4096, buf);
  EXPECT_EQ(v.bad, (std::vector<UnreadableRange>{{a, a + 4096, EIO}}));
  EXPECT_EQ(Bytes(v.data.begin(), v.data.end()), with_holes(*all, a - 4096, 3 * 4096, v.bad));
  EXPECT_EQ(dev.failed_requests(), 0);
  EXPECT_EQ(dev.pread(a + 4096, 512), Bytes(all->begin() + a + 4096, all->begin() + a + 4608));
  EXPECT_EQ(dev.failed_requests(), 0);
}

// A device whose every other sector fails in [from, to): the worst map.
struct Alternating final : SectorDevice {
  Alternating(std::int64_t size, std::int64_t from, std::int64_t to) : size_(size), from_(from), to_(to) {}
  std::int64_t size() const override { return size_; }
  std::int64_t sector() const override { return 512; }
  std::int64_t request() const override { return 128 * KB; }
  bool bad(std::int64_t s) const { return s >= from_ && s < to_ && (s / 512) % 2 == 1; }
  DeviceRead read(std::int64_t off, std::int64_t n, std::uint8_t* dst) override {
    ++reads;
    DeviceRead r;
    for (std::int64_t s = off; s < off + n; s += 512) {
      if (bad(s)) {
        r.err = EIO;
        return r;  // ends at the failure
      }
      std::memset(dst + (s - off), 0x77, static_cast<std::size_t>(std::min<std::int64_t>(512, off + n - s)));
      r.got = std::min(n, s + 512 - off);
    }
    return r;
  }
  std::int64_t size_, from_, to_;
  std::int64_t reads = 0;
};

TEST(BadAreaMap, StaysBoundedWhereEveryOtherSectorFails) {
  // Directly: the map of every other sector of 1 GiB (half a million
  // ranges) and of every eighth sector holds at most MAX_RANGES ranges that
  // still cover every failing sector; twenty thousand sectors a MiB apart
  // stay exact.
  struct Case {
    const char* what;
    std::int64_t step, count;
    bool exact;
  };
  const std::vector<Case> cases = {
      {"every other sector of 1 GiB", 1024, 1024 * 1024, false},
      {"every eighth sector of 1 GiB", 4096, 256 * 1024, false},
      {"sectors a MiB apart", MiB, 20000, true},
  };
  for (const Case& c : cases) {
    BadAreaMap m;
    const std::int64_t from = 64 * MiB;
    for (std::int64_t k = 0; k < c.count; ++k) m.add(from + k * c.step + 512, from + k * c.step + 1024, EIO);
    const std::int64_t to = from + c.count * c.step;
    EXPECT_LE(m.count(), BadAreaMap::MAX_RANGES) << c.what;
    EXPECT_EQ(m.merge_gap() == 0, c.exact) << c.what;
    if (c.exact) {
      EXPECT_EQ(m.count(), static_cast<std::size_t>(c.count)) << c.what;
    }
    for (std::int64_t k = 0; k < c.count; k += 997) EXPECT_TRUE(m.holding(from + k * c.step + 512)) << c.what << k;
    EXPECT_FALSE(m.holding(from)) << c.what;
    EXPECT_FALSE(m.holding(to + 512)) << c.what;
    std::printf("map for %s: %zu ranges (about %zu KiB), largest gap merged %lld bytes\n", c.what, m.count(),
                m.count() * 80 / 1024, static_cast<long long>(m.merge_gap()));
  }
  // Through the search: 48 MiB of which every other sector fails, read in
  // chunks as the deep scan reads. No failing sector is delivered as
  // readable, and the readable medium around the region comes back.
  const std::int64_t size = 64 * MiB, from = 8 * MiB, to = 56 * MiB;
  Alternating dev(size, from, to);
  MediumState st;
  Bytes out(static_cast<std::size_t>(8 * MiB));
  for (std::int64_t at = 0; at < size; at += 8 * MiB) {
    const SearchOutcome o = salvage_into(dev, st, at, 8 * MiB, out.data(), {});
    ASSERT_EQ(o.got, 8 * MiB);
    std::vector<bool> hole(static_cast<std::size_t>(8 * MiB / 512), false);
    for (const auto& b : o.bad)
      for (std::int64_t s = b.start; s < b.end; s += 512) hole[static_cast<std::size_t>((s - at) / 512)] = true;
    for (std::int64_t s = at; s < at + 8 * MiB; s += 512) {
      const bool h = hole[static_cast<std::size_t>((s - at) / 512)];
      if (dev.bad(s)) {
        ASSERT_TRUE(h) << s;
      }
      if (s < from - 64 * KB || s >= to + 64 * KB) {
        ASSERT_FALSE(h) << s;
      }
      if (!h) {
        ASSERT_EQ(out[static_cast<std::size_t>(s - at)], 0x77) << s;
      }
    }
  }
  EXPECT_LE(st.bad.count(), BadAreaMap::MAX_RANGES);
  EXPECT_GT(st.bad.merge_gap(), 0);
}

}  // namespace
}  // namespace pixelfund

namespace pixelfund {
namespace {

TEST(MediumState, AReadWaitsOnlyWhileOneIsUnderWay) {
  // The wait the status line tells is that of a read under way, never the
  // pause between two reads (a long walk of a filesystem in between).
  MediumState st;
  EXPECT_EQ(st.waiting_ms(), 0);
  st.read_started();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_GE(st.waiting_ms(), 50);
  st.read_ended();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(st.waiting_ms(), 0);
  // A new read starts its own wait.
  st.read_started();
  EXPECT_LT(st.waiting_ms(), 50);
  st.read_ended();
  // Two reads at once: the wait counts from the latest start or end.
  st.read_started();
  st.read_started();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  st.read_ended();
  EXPECT_GT(st.waiting_ms(), 0);
  EXPECT_LT(st.waiting_ms(), 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_GE(st.waiting_ms(), 50);
  st.read_ended();
  EXPECT_EQ(st.waiting_ms(), 0);
  // Where a read of the device ended.
  testing::FakeDevice dev(std::make_shared<const Bytes>(Bytes(1024 * 1024, 1)));
  EXPECT_EQ(dev.medium()->position(), -1);
  dev.pread(65536, 100);
  EXPECT_EQ(dev.medium()->position(), 65536 + 4096);
  // A read of the device that waits is told while it waits, and no longer
  // once it has come back.
  EXPECT_EQ(dev.medium()->waiting_ms(), 0);
  dev.hold_reads();
  std::thread held([&] { dev.pread(3 * 65536, 100); });
  while (dev.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_GE(dev.medium()->waiting_ms(), 50);
  dev.release();
  held.join();
  EXPECT_EQ(dev.medium()->waiting_ms(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(dev.medium()->waiting_ms(), 0);
}

}  // namespace
}  // namespace pixelfund
