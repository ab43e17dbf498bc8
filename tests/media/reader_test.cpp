#include "media/reader.h"

#include "media/bad_areas.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/salvage.h"
#include "tests/support/fuse_medium.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

using testing::MediumBuilder;
using testing::TempDir;

// A file whose byte i is (i * 7 + i / 251) mod 256, so every range is
// distinguishable from its neighbours.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t len) {
  return Bytes(b.begin() + from, b.begin() + from + len);
}

class RawReaderTest : public ::testing::Test {
 protected:
  void make(std::size_t n) {
    data = pattern(n);
    path = dir.file("medium.img");
    testing::write_file(path, data);
  }
  TempDir dir;
  std::string path;
  Bytes data;
};

TEST_F(RawReaderTest, EmptyResultsForOutOfRangeArguments) {
  make(10000);
  RawReader r(path);
  BytesReader b(data);
  struct Case { std::int64_t off, n; } cases[] = {{-1, 10}, {10000, 10}, {20000, 1}, {0, 0}, {5, -5}};
  for (auto c : cases) {
    EXPECT_TRUE(r.pread(c.off, c.n).empty()) << c.off << "," << c.n;
    EXPECT_TRUE(r.read(c.off, c.n).empty()) << c.off << "," << c.n;
    EXPECT_TRUE(b.pread(c.off, c.n).empty()) << c.off << "," << c.n;
    EXPECT_TRUE(b.read(c.off, c.n).empty()) << c.off << "," << c.n;
  }
  EXPECT_EQ(r.io_stats().reads, 0);
  EXPECT_TRUE(r.cached_pages().empty());
}

TEST_F(RawReaderTest, DirectReadsAreAlignedAndCutAtTheEnd) {
  make(10000);
  RawReader r(path);
  EXPECT_EQ(r.size(), 10000);
  EXPECT_EQ(r.path(), path);

  EXPECT_EQ(r.pread(5000, 100), slice(data, 5000, 100));
  EXPECT_EQ(r.io_stats().last_start, 4096);
  EXPECT_EQ(r.io_stats().last_end, 8192);
  EXPECT_EQ(r.io_stats().reads, 1);

  Bytes tail = r.pread(9990, 100);
  EXPECT_EQ(tail, slice(data, 9990, 10));
  EXPECT_EQ(r.io_stats().last_start, 8192);
  EXPECT_EQ(r.io_stats().last_end, 10000);

  EXPECT_EQ(r.pread(0, 10000), data);
  EXPECT_EQ(r.pread(4095, 2), slice(data, 4095, 2));
}

TEST_F(RawReaderTest, ReusableBufferGivesTheSameBytes) {
  make(300000);
  RawReader r(path);
  ReadBuffer buf;
  for (std::int64_t off : {0, 1, 4096, 70001, 299999}) {
    ByteView v = r.pread_view(off, 20000, buf);
    Bytes got(v.begin(), v.end());
    EXPECT_EQ(got, r.pread(off, 20000)) << off;
  }
  EXPECT_TRUE(r.pread_view(300000, 5, buf).empty());
}

TEST_F(RawReaderTest, CachedReadsCrossPagesAndFollowUse) {
  make(3 * RawReader::PAGE + 100);
  RawReader r(path);
  const std::int64_t P = RawReader::PAGE;
  EXPECT_EQ(r.read(P - 6, 12), slice(data, P - 6, 12));
  EXPECT_EQ(r.cached_pages(), (std::vector<std::int64_t>{0, 1}));

  // A full page goes through the cache; one byte more bypasses it.
  EXPECT_EQ(r.read(2 * P, P), slice(data, 2 * P, P));
  EXPECT_EQ(r.cached_pages(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(r.read(0, P + 1), slice(data, 0, P + 1));
  EXPECT_EQ(r.cached_pages(), (std::vector<std::int64_t>{0, 1, 2}));

  // A hit moves the page to the most recently used end.
  const auto reads = r.io_stats().reads;
  EXPECT_EQ(r.read(10, 5), slice(data, 10, 5));
  EXPECT_EQ(r.io_stats().reads, reads);
  EXPECT_EQ(r.cached_pages(), (std::vector<std::int64_t>{1, 2, 0}));

  // Crossing the end of the medium: only the bytes up to size.
  EXPECT_EQ(r.read(3 * P + 90, 50), slice(data, 3 * P + 90, 10));
}

TEST_F(RawReaderTest, LeastRecentlyUsedPageIsEvictedAfter512) {
  const std::int64_t P = RawReader::PAGE;
  make(static_cast<std::size_t>(514 * P));
  RawReader r(path);
  r.read(0, 1);         // page 0, then not used again
  r.read(1 * P, 1);     // page 1, used again below
  for (std::int64_t i = 2; i < 300; ++i) r.read(i * P, 1);
  r.read(1 * P + 3, 1);  // hit: page 1 moves to the recent end
  for (std::int64_t i = 300; i < 514; ++i) r.read(i * P, 1);
  auto pages = r.cached_pages();
  EXPECT_EQ(pages.size(), 512u);
  EXPECT_EQ(std::count(pages.begin(), pages.end(), 0), 0);
  EXPECT_EQ(std::count(pages.begin(), pages.end(), 1), 1);
  EXPECT_EQ(std::count(pages.begin(), pages.end(), 2), 0);  // the next oldest

  const auto reads = r.io_stats().reads;
  EXPECT_EQ(r.read(0, 4), slice(data, 0, 4));  // read from the medium again
  EXPECT_EQ(r.io_stats().reads, reads + 1);
  r.read(1 * P, 4);  // still cached
  EXPECT_EQ(r.io_stats().reads, reads + 1);
}

TEST_F(RawReaderTest, ShortDataIsNoErrorAndShortPagesStay) {
  make(200000);
  RawReader r(path);
  // The medium shrinks under the reader: size stays, reads come back short.
  ASSERT_EQ(::truncate(path.c_str(), 70000), 0);
  EXPECT_EQ(r.size(), 200000);
  EXPECT_EQ(r.pread(69990, 100), slice(data, 69990, 10));
  EXPECT_TRUE(r.pread(100000, 10).empty());
  EXPECT_EQ(r.read(65536, 10), slice(data, 65536, 10));
  EXPECT_TRUE(r.read(69999 + 1, 10).empty());
  // Page 1 is cached with its short length and not read again.
  const auto reads = r.io_stats().reads;
  EXPECT_TRUE(r.read(71000, 10).empty());
  EXPECT_EQ(r.io_stats().reads, reads);
}

TEST_F(RawReaderTest, SizeDetectionOfFiles) {
  make(0);
  EXPECT_EQ(RawReader(path).size(), 0);
  EXPECT_TRUE(RawReader(path).pread(0, 10).empty());
  make(12345);
  EXPECT_EQ(RawReader(path).size(), 12345);
}

TEST_F(RawReaderTest, OnlyCharacterDevicesReadPastTheSystemsCache) {
  make(4096);
  EXPECT_FALSE(RawReader(path).reads_wait_for_device());
  // /dev/null is a character device, as raw disks are.
  EXPECT_TRUE(RawReader("/dev/null").reads_wait_for_device());
  EXPECT_FALSE(BytesReader(Bytes(10)).reads_wait_for_device());
}

TEST_F(RawReaderTest, CopyToGivesTheBytesOfADirectReadAndStopsAtTheEnd) {
  make(3 * 65536 + 123);
  RawReader r(path);
  BytesReader mem(data);  // the read-and-write form of every reader
  ReadBuffer buf;
  struct Case {
    std::int64_t off, n;
  };
  for (const Case c : {Case{0, 4096}, Case{513, 70000}, Case{65535, 65537 * 2},
                       Case{3 * 65536, 1000}, Case{3 * 65536 + 123, 10}, Case{-1, 10}}) {
    SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.n));
    for (MediumReader* reader : {static_cast<MediumReader*>(&r), static_cast<MediumReader*>(&mem)}) {
      const std::string out = dir.file("out");
      std::remove(out.c_str());
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::int64_t got = reader->copy_to(fd, c.off, c.n, buf);
      ::close(fd);
      Bytes want = r.pread(c.off, c.n);
      EXPECT_EQ(got, static_cast<std::int64_t>(want.size()));
      EXPECT_EQ(testing::read_file(out), want);
    }
  }
}

TEST_F(RawReaderTest, OpenErrorsCarryErrno) {
  try {
    RawReader r(dir.file("missing.img"));
    FAIL() << "opened a missing file";
  } catch (const OsError& e) {
    EXPECT_EQ(e.err(), ENOENT);
  }
}

TEST_F(RawReaderTest, NeverOpensForWritingAndClosesTwiceQuietly) {
  make(5000);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  RawReader r(path);
  EXPECT_EQ(r.pread(0, 5000), data);
  r.close();
  r.close();
  EXPECT_THROW(r.pread(0, 10), OsError);
}

TEST_F(RawReaderTest, DirectReadsOnTwoThreadsBesideTheCachedReads) {
  // The deep scan reads the next chunk on a second thread while its own
  // thread goes on with direct and cached reads: every read gives its bytes
  // and every one is counted.
  make(3 * 65536 + 1234);
  RawReader r(path);
  ASSERT_TRUE(r.direct_reads_concurrent());
  const int rounds = 3000;
  bool ok[2] = {true, true};
  auto reads = [&](int who) {
    ReadBuffer buf;
    for (int k = 0; k < rounds; ++k) {
      const std::int64_t off = (k * 4099 + who * 777) % static_cast<std::int64_t>(data.size());
      const ByteView v = r.pread_view(off, 5000, buf);
      const std::size_t n = std::min<std::size_t>(5000, data.size() - static_cast<std::size_t>(off));
      ok[who] = ok[who] && Bytes(v.begin(), v.end()) == slice(data, static_cast<std::size_t>(off), n);
    }
  };
  std::thread other(reads, 1);
  reads(0);
  for (int k = 0; k < 200; ++k) EXPECT_EQ(r.read(k * 911, 100), slice(data, static_cast<std::size_t>(k) * 911, 100));
  other.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(r.io_stats().reads, 2 * rounds + static_cast<std::int64_t>(r.cached_pages().size()));
}

// A loop device of the test's own over `img` (losetup with `options`),
// detached when it goes; `path` is empty when none can be attached here.
struct OwnLoop {
  OwnLoop(const std::string& img, const std::vector<std::string>& options) {
    const std::string losetup = testing::find_program("losetup");
    if (losetup.empty()) return;
    std::vector<std::string> argv = {losetup, "--find", "--show"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(img);
    std::string out;
    if (testing::run_program(argv, &out) != 0) return;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("/dev/")) {
        path = line;
        break;
      }
    }
  }
  ~OwnLoop() {
    if (!path.empty()) testing::run_program({"losetup", "-d", path});
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;
  std::string path;
};

TEST(RawReaderDevice, BlockDeviceSizeComesFromTheDevice) {
  TempDir dir;
  const std::string img = dir.file("loop.img");
  // 3 MiB + 512: a size no filesystem rounding would produce by chance.
  testing::write_file(img, Bytes(3 * 1048576 + 512, 0x5a));
  const OwnLoop loop(img, {});
  const std::string& dev = loop.path;
  if (dev.empty()) GTEST_SKIP() << "no loop device can be attached here";
  std::int64_t size = -1;
  Bytes head;
  try {
    RawReader r(dev);
    size = r.size();
    head = r.pread(0, 4);
  } catch (...) {
  }
  EXPECT_EQ(size, 3 * 1048576 + 512);
  EXPECT_EQ(head, Bytes(4, 0x5a));
}

TEST(RawReaderDevice, ABlockDeviceIsReadPastTheCacheInItsOwnSectors) {
  // A loop device of the test's own with 4096-byte logical blocks: reads go
  // past the system's cache, in units of the device's blocks, and give the
  // medium's bytes at any offset.
  TempDir dir;
  const std::string img = dir.file("loop4k.img");
  const Bytes data = pattern(2 * 1048576);
  testing::write_file(img, data);
  const OwnLoop loop(img, {"--read-only", "--sector-size", "4096"});
  const std::string& dev = loop.path;
  if (dev.empty()) GTEST_SKIP() << "no loop device can be attached here";
  std::int64_t sector = 0, align = 0;
  bool past_cache = false;
  std::vector<Bytes> got;
  const std::vector<std::pair<std::int64_t, std::int64_t>> reads = {{0, 10}, {4095, 2}, {5000, 70000}, {2 * 1048576 - 7, 100}};
  try {
    RawReader r(dev);
    sector = r.sector();
    align = r.align();
    past_cache = r.reads_wait_for_device();
    for (auto [o, n] : reads) got.push_back(r.pread(o, n));
    got.push_back(r.read(123456, 300));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(sector, 4096);
  EXPECT_EQ(align, 4096);
  EXPECT_TRUE(past_cache);
  ASSERT_EQ(got.size(), reads.size() + 1);
  for (std::size_t k = 0; k < reads.size(); ++k) {
    const auto [o, n] = reads[k];
    const std::int64_t len = std::min<std::int64_t>(n, static_cast<std::int64_t>(data.size()) - o);
    EXPECT_EQ(got[k], slice(data, static_cast<std::size_t>(o), static_cast<std::size_t>(len))) << o;
  }
  EXPECT_EQ(got.back(), slice(data, 123456, 300));
}

TEST_F(RawReaderTest, ReadersOfOneScanShareWhatTheyKnowOfTheMedium) {
  make(8192);
  // The readers of one scan are given its state: what one of them finds
  // unreadable the others answer at once, without asking the device.
  const auto scan = std::make_shared<MediumState>();
  RawReader a(path, scan), b(path, scan);
  EXPECT_EQ(a.medium(), scan);
  EXPECT_EQ(b.medium(), scan);
  a.medium()->bad.add(4096, 4608, EIO);
  EXPECT_THROW(b.pread(4100, 10), OsError);
  EXPECT_EQ(b.pread(4608, 10), slice(data, 4608, 10));
  // A new scan of the same file starts afresh; the readers of the earlier
  // one keep theirs. Nothing is shared behind the scans' backs: a reader
  // opened without a state has one of its own.
  RawReader c(path, std::make_shared<MediumState>());
  EXPECT_EQ(c.pread(4100, 10), slice(data, 4100, 10));
  EXPECT_THROW(a.pread(4100, 10), OsError);
  RawReader d(path);
  ASSERT_NE(d.medium(), nullptr);
  EXPECT_NE(d.medium(), scan);
  EXPECT_EQ(d.pread(4100, 10), slice(data, 4100, 10));
}

// An image file on a filesystem that takes reads past its cache (the FUSE
// file of the tests, whose reads all reach its server): the search reads
// single sectors of the filesystem's unit for such reads, so that the
// readable sectors around a bad one in the same 4 KiB page come back. Where
// the filesystem needs a larger unit, the search reads in that unit, still
// past the cache; where it takes no such reads, through the cache in pages.
TEST(RawReaderImageFile, TheSearchReadsSingleSectorsPastTheCacheInTheFilesystemsUnit) {
  TempDir dir;
  const std::string image = dir.file("card.img");
  const Bytes data = pattern(1024 * 1024);
  testing::write_file(image, data);
  std::string why;
  const auto fuse = testing::FuseMedium::start(image, &why);
  if (!fuse) GTEST_SKIP() << why;
  const std::int64_t page = 256 * 1024, bad = page + 1536;  // the fourth sector of a page
  fuse->fail(bad, bad + 512);
  struct Case {
    const char* what;
    std::optional<std::int64_t> align;  // none: as the filesystem says
    std::int64_t unit;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"the filesystem's own alignment", std::nullopt, 512, true},
      {"1 KiB", 1024, 1024, true},
      {"4 KiB", 4096, 4096, true},
      {"no reads past the cache", 0, 4096, false},
  };
  for (const Case& c : cases) {
    // Each case a reader of its own, with a map of its own.
    RawReader r(fuse->file());
    if (c.align) r.set_direct_align([a = *c.align](int) { return a; });
    ReadBuffer buf;
    const SalvagedView v = pread_salvaged(r, page - 8192, 3 * 8192, buf);
    const std::int64_t from = bad / c.unit * c.unit;
    EXPECT_EQ(v.bad, (std::vector<UnreadableRange>{{from, from + c.unit, EIO}})) << c.what;
    Bytes want = slice(data, page - 8192, 3 * 8192);
    std::fill(want.begin() + (from - (page - 8192)), want.begin() + (from + c.unit - (page - 8192)), 0);
    EXPECT_EQ(Bytes(v.data.begin(), v.data.end()), want) << c.what;
    EXPECT_EQ(r.sector(), c.unit) << c.what;
    EXPECT_EQ(r.search_reads_direct(), c.direct) << c.what;
  }
}

TEST(BytesReader, CutsAndSharesItsBuffer) {
  Bytes ten = pattern(10);
  BytesReader r(ten);
  EXPECT_EQ(r.size(), 10);
  EXPECT_EQ(r.pread(2, 100), slice(ten, 2, 8));
  EXPECT_TRUE(r.pread(-1, 4).empty());
  EXPECT_EQ(r.read(2, 100), r.pread(2, 100));
  EXPECT_EQ(r.read(-1, 4), r.pread(-1, 4));
  ReadBuffer buf;
  ByteView v = r.pread_view(3, 4, buf);
  EXPECT_EQ(v.data(), r.data().data() + 3);  // no copy
  auto borrowed = BytesReader::borrow(ten);
  EXPECT_EQ(borrowed.data().data(), ten.data());
  EXPECT_EQ(borrowed.pread(8, 5), slice(ten, 8, 2));
}

}  // namespace
}  // namespace pixelfund
