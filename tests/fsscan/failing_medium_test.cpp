// The filesystem scan, the finds' reads and the allocation map on a FAT card
// with unreadable sectors, read through a device that fails in chosen
// sectors and remembers them (tests/support/fake_device.h).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsscan/deleted_state.h"
#include "fsscan/fs_scan.h"
#include "fsscan/tsk_image.h"
#include "media/errors.h"
#include "media/find_reader.h"
#include "media/salvage.h"
#include "tests/support/fake_device.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

using testing::FakeDevice;
using testing::find_program;
using testing::run_program;
using testing::TempDir;

#if PIXELFUND_HAVE_TSK

Bytes picture(const std::string& marker, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + i / 997 + 1);
  std::copy(marker.begin(), marker.end(), b.begin() + 16);
  return b;
}

std::int64_t offset_of(const Bytes& hay, const std::string& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<std::int64_t>(it - hay.begin());
}

std::int64_t sector_of(std::int64_t off) { return off / 512 * 512; }

// A FAT card: pictures in /DCIM (one deleted), two existing pictures in
// /SUB, one deleted picture in the root. The deleted ones have long names,
// which FAT keeps whole.
struct Card {
  TempDir dir;
  std::string image = dir.file("card.img");
  Bytes keep = picture("KEEP-PICTURE", 40000);
  Bytes gone = picture("GONE-PICTURE", 300000);
  Bytes sub_a = picture("SUBA-PICTURE", 30000);
  Bytes sub_b = picture("SUBB-PICTURE", 30000);
  Bytes top = picture("TOPD-PICTURE", 20000);
  std::shared_ptr<const Bytes> bytes;

  bool make() {
    for (const char* p : {"mkfs.fat", "mmd", "mcopy", "mdel"})
      if (find_program(p).empty()) return false;
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    const std::vector<std::pair<std::string, const Bytes*>> files = {
        {"::/DCIM/KEEP.JPG", &keep}, {"::/DCIM/Gone picture.JPG", &gone}, {"::/SUB/A.JPG", &sub_a},
        {"::/SUB/B.JPG", &sub_b},    {"::/Top picture.JPG", &top}};
    std::string log;
    if (run_program({"mkfs.fat", "-C", image, "8192"}, &log) != 0) return false;
    if (run_program({"mmd", "-i", image, "::/DCIM", "::/SUB"}, &log) != 0) return false;
    int k = 0;
    for (const auto& [to, data] : files) {
      const std::string from = dir.file("f" + std::to_string(k++));
      testing::write_file(from, *data);
      if (run_program({"mcopy", "-i", image, from, to}, &log) != 0) return false;
    }
    if (run_program({"mdel", "-i", image, "::/DCIM/Gone picture.JPG", "::/Top picture.JPG"}, &log) != 0)
      return false;
    bytes = std::make_shared<const Bytes>(testing::read_file(image));
    return true;
  }
  std::int64_t at(const Bytes& pic) const { return offset_of(*bytes, std::string(pic.begin() + 16, pic.begin() + 28)) - 16; }
  // The sector of the directory entry with this 8.3 name ("A       JPG").
  std::int64_t entry(const std::string& name83) const { return sector_of(offset_of(*bytes, name83)); }
};

struct Listing {
  std::map<std::string, FoundItem> items;
  FsScanReport report;
};

Listing scan(std::shared_ptr<MediumReader> r, bool existing = true) {
  Listing l;
  FsScanOptions o;
  o.include_existing = existing;
  o.report = &l.report;
  fs_scan(std::move(r), true, true, 0, [&](FoundItem it) { l.items[it.path] = std::move(it); },
          [] { return false; }, o);
  return l;
}

TEST(FailingCard, AnUnreadableFolderIsSkippedCountedAndTheWalkGoesOn) {
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  auto dev = std::make_shared<FakeDevice>(card.bytes);
  dev->fail_range(card.entry("A       JPG"), card.entry("A       JPG") + 512);
  const Listing l = scan(dev);
  EXPECT_EQ(l.report.unreadable_folders, 1);
  EXPECT_FALSE(l.report.medium_gone);
  EXPECT_EQ(l.items.count("/SUB/A.JPG"), 0u);
  EXPECT_EQ(l.items.count("/DCIM/KEEP.JPG"), 1u);
  EXPECT_EQ(l.items.count("/DCIM/Gone picture.JPG"), 1u);
  EXPECT_EQ(l.items.count("/Top picture.JPG"), 1u);
  EXPECT_LE(dev->most_asks(), 2);

  // The same card readable: nothing reported.
  EXPECT_EQ(scan(std::make_shared<FakeDevice>(card.bytes)).report.unreadable_folders, 0);
}

TEST(FailingCard, TheRootIsReadAroundAnUnreadableNeighbourAndCountsLikeAnyFolderWhenItIsUnreadable) {
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  // FAT12/16: the root folder is the fixed region before the data; its
  // first sector holds the entries of /DCIM and /SUB.
  const std::int64_t root = card.entry("DCIM       ");
  {
    // A bad sector behind the root, in a picture, inside the block that the
    // library reads with the root: the root still reads.
    const std::int64_t near = card.at(card.keep) + 1024;
    ASSERT_LT(near, root + 65536);
    auto dev = std::make_shared<FakeDevice>(card.bytes);
    dev->fail_range(near, near + 512);
    const Listing l = scan(dev);
    EXPECT_EQ(l.items.count("/SUB/A.JPG"), 1u);
    EXPECT_EQ(l.items.count("/DCIM/KEEP.JPG"), 1u);
    EXPECT_EQ(l.report.unreadable_folders, 0);
  }
  {
    // Its first sector (the entries of /DCIM, /SUB and the deleted picture)
    // unreadable: no error, one folder not read completely.
    auto dev = std::make_shared<FakeDevice>(card.bytes);
    dev->fail_range(root, root + 512);
    Listing l;
    ASSERT_NO_THROW(l = scan(dev));
    EXPECT_EQ(l.report.unreadable_folders, 1);
    EXPECT_EQ(l.items.count("/DCIM/KEEP.JPG"), 0u);
    EXPECT_GE(l.report.zero_filled_ranges, 1);
  }
}

TEST(FailingCard, AFindOverAnUnreadableSectorNeverReadsAsZeros) {
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  auto dev = std::make_shared<FakeDevice>(card.bytes);
  const std::int64_t gone_at = card.at(card.gone);
  ASSERT_GT(gone_at, 0);
  ASSERT_EQ(gone_at % 512, 0);
  const std::int64_t bad = 5 * 512;  // the picture's sixth sector
  dev->fail_range(gone_at + bad, gone_at + bad + 512);
  const Listing l = scan(dev, false);
  ASSERT_EQ(l.items.count("/DCIM/Gone picture.JPG"), 1u);
  const FoundItem& item = l.items.at("/DCIM/Gone picture.JPG");
  // Reads that touch the bad sector fail, at any length; the others give
  // the picture's bytes.
  for (auto [off, n] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 300000}, {bad, 1}, {bad - 100, 200}, {bad + 500, 8192}, {0, bad + 1}}) {
    EXPECT_THROW(read_fs_find(item, off, n), OsError) << off << "+" << n;
  }
  for (auto [off, n] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, bad}, {bad + 512, 4096}, {100000, 200000}}) {
    const Bytes got = read_fs_find(item, off, n);
    EXPECT_EQ(got, Bytes(card.gone.begin() + off, card.gone.begin() + off + n)) << off << "+" << n;
  }
  // Saved as the recovery does: every byte but the bad sector's.
  const SalvagedBytes s = read_salvaged([&](std::int64_t o, std::int64_t k) { return read_fs_find(item, o, k); },
                                        0, item.size);
  EXPECT_EQ(s.bad, (std::vector<UnreadableRange>{{bad, bad + 512, EIO}}));
  Bytes want = card.gone;
  std::fill(want.begin() + bad, want.begin() + bad + 512, 0);
  EXPECT_EQ(s.data, want);
  EXPECT_LE(dev->most_asks(), 2);
}

TEST(FailingCard, AFindOverAnUnreadableSectorLosesNoReadableByte) {
  // Read as the recovery reads it, from a fresh scan (the library's cache
  // holds nothing yet): the file differs from the picture only in the bad
  // sector, wherever in the picture it lies, deleted or existing. The
  // library's cache reads 64 KiB from the sector it needs, and those reads
  // meet the bad sector behind sectors that read.
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  struct Case {
    const char* path;
    const Bytes* pic;
    std::int64_t bad;  // offset in the picture
  };
  const std::vector<Case> cases = {
      {"/DCIM/Gone picture.JPG", &card.gone, 0},
      {"/DCIM/Gone picture.JPG", &card.gone, 5 * 512},
      {"/DCIM/Gone picture.JPG", &card.gone, 8192},
      {"/DCIM/Gone picture.JPG", &card.gone, 150 * 1024},
      {"/DCIM/Gone picture.JPG", &card.gone, 300000 / 512 * 512},
      {"/DCIM/KEEP.JPG", &card.keep, 8192},
      {"/DCIM/KEEP.JPG", &card.keep, 40000 / 512 * 512},
  };
  for (const auto& c : cases) {
    auto dev = std::make_shared<FakeDevice>(card.bytes);
    const std::int64_t at = card.at(*c.pic);
    ASSERT_EQ(at % 512, 0);
    dev->fail_range(at + c.bad, at + c.bad + 512);
    const Listing l = scan(dev);
    ASSERT_EQ(l.items.count(c.path), 1u) << c.path << " " << c.bad;
    const FoundItem& item = l.items.at(c.path);
    const SalvagedBytes s = read_salvaged([&](std::int64_t o, std::int64_t k) { return read_fs_find(item, o, k); },
                                          0, item.size);
    const std::int64_t end = std::min<std::int64_t>(c.bad + 512, item.size);
    EXPECT_EQ(s.bad, (std::vector<UnreadableRange>{{c.bad, end, EIO}})) << c.path << " " << c.bad;
    Bytes want = *c.pic;
    std::fill(want.begin() + c.bad, want.begin() + end, 0);
    EXPECT_TRUE(s.data == want) << c.path << " " << c.bad;
    EXPECT_LE(dev->most_asks(), 2) << c.path << " " << c.bad;
  }
}

TEST(FailingCard, ALibraryBlockOverAnUnreadableSectorIsSearchedOnlyWhereTheLibraryReads) {
  // The library's cache reads 64 KiB from the sector it needs. Where that
  // block fails, the library asks again for just its bytes: it gets them,
  // and of the failed request only the sectors it reads are read alone.
  // Structures get zeros in place of the unreadable sector, a file's content
  // the bytes before it.
  constexpr std::int64_t K = 1024;
  Bytes all(1024 * K);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7 + i / 511 + 3);
  const auto bytes = std::make_shared<const Bytes>(all);
  const std::int64_t bad = 276 * K + 1024;
  FakeDevice::Options card;
  card.request = 128 * K;
  card.short_reads = true;
  const FakeDevice::Options block;
  for (const auto& [what, o] : std::vector<std::pair<const char*, FakeDevice::Options>>{{"card reader", card},
                                                                                       {"block device", block}}) {
    for (const bool structure : {false, true}) {
      SCOPED_TRACE(std::string(what) + (structure ? ", structure" : ", content"));
      auto dev = std::make_shared<FakeDevice>(bytes, o);
      dev->fail_range(bad, bad + 512);
      ReaderImg img(dev);
      std::optional<StructureReads> guard;
      if (structure) guard.emplace(img.info());
      char buf[4096];
      auto same = [&](std::int64_t off, std::int64_t n, std::int64_t at = 0) {
        return std::memcmp(buf + at, all.data() + off + at, static_cast<std::size_t>(n - at)) == 0;
      };
      // In the block before the unreadable sector: the block, then the 8
      // sectors the library wants, alone.
      ASSERT_EQ(tsk_img_read(img.info(), bad - 20 * K, buf, 4096), 4096);
      EXPECT_TRUE(same(bad - 20 * K, 4096));
      EXPECT_EQ(dev->asks(bad), 1);
      EXPECT_LE(dev->requests(), 1 + 8);
      // Behind it, in the same failed request: alone as well.
      ASSERT_EQ(tsk_img_read(img.info(), bad + 4 * K, buf, 4096), 4096);
      EXPECT_TRUE(same(bad + 4 * K, 4096));
      EXPECT_EQ(dev->asks(bad), 1);
      EXPECT_LE(dev->requests(), 1 + 16);
      // Over it.
      const ssize_t over = tsk_img_read(img.info(), bad - 1024, buf, 2048);
      EXPECT_TRUE(same(bad - 1024, 1024));
      if (structure) {
        ASSERT_EQ(over, 2048);
        EXPECT_TRUE(std::all_of(buf + 1024, buf + 1536, [](char c) { return c == 0; }));
        EXPECT_TRUE(same(bad - 1024, 2048, 1536));
      } else {
        EXPECT_EQ(over, 1024);
      }
      EXPECT_EQ(dev->asks(bad), 2);
      // The whole medium through the library, 4 KiB at a time: every
      // readable byte, no sector asked a third time, each sector of the
      // failed request read alone once at most (and a few probes behind the
      // unreadable one for the end of its area).
      for (std::int64_t off = 0; off < static_cast<std::int64_t>(all.size()); off += 4096) {
        const ssize_t got = tsk_img_read(img.info(), off, buf, 4096);
        if (off + 4096 <= bad || off > bad) {
          ASSERT_EQ(got, 4096) << off;
          ASSERT_TRUE(same(off, 4096)) << off;
        } else if (structure) {
          ASSERT_EQ(got, 4096);
          EXPECT_TRUE(same(off, bad - off) && same(off, 4096, bad + 512 - off));
        } else {
          EXPECT_EQ(got, bad - off);
        }
      }
      EXPECT_LE(dev->most_asks(), 2);
      EXPECT_TRUE(dev->medium()->asked_once.empty());
      EXPECT_LE(dev->sector_reads(), 64 * K / 512 + 12);
      if (structure) {
        EXPECT_EQ(img.zero_filled().size(), 1u);
        EXPECT_EQ(img.zero_filled().front().start, bad);
        EXPECT_EQ(img.zero_filled().front().end, bad + 512);
      }
    }
  }
  {
    // A medium that ends inside a sector: the library's last block fails,
    // and its own read of the last bytes, in whole sectors, is no read past
    // the end.
    const auto odd = std::make_shared<const Bytes>(all.begin(), all.begin() + 1000 * 1024 + 1000);
    const auto size = static_cast<std::int64_t>(odd->size());
    auto dev = std::make_shared<FakeDevice>(odd, card);
    dev->fail_range(size - 30 * K, size - 30 * K + 512);
    ReaderImg img(dev);
    char buf[4096];
    ASSERT_EQ(tsk_img_read(img.info(), size - 1000 - 50 * K, buf, 512), 512);
    EXPECT_EQ(std::memcmp(buf, all.data() + size - 1000 - 50 * K, 512), 0);
    ASSERT_EQ(tsk_img_read(img.info(), size - 488, buf, 488), 488);
    EXPECT_EQ(std::memcmp(buf, all.data() + size - 488, 488), 0);
    EXPECT_EQ(img.past_end_reads(), 0);
    EXPECT_EQ(img.unreadable_reads(), 0);
  }
}

TEST(FailingCard, PicturesOfAnUnreadableFolderGetNoDeletedState) {
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  auto dev = std::make_shared<FakeDevice>(card.bytes);
  dev->fail_range(card.entry("A       JPG"), card.entry("A       JPG") + 512);
  const auto map = build_allocation_map(dev, [] { return false; });
  ASSERT_TRUE(map);
  EXPECT_EQ(map->unreadable_folders, 1);
  // Existing pictures of the unreadable folder: undecided; the others as
  // their filesystem says.
  EXPECT_EQ(map->is_deleted(card.at(card.sub_a)), std::nullopt);
  EXPECT_EQ(map->is_deleted(card.at(card.sub_b)), std::nullopt);
  EXPECT_EQ(map->is_deleted(card.at(card.keep)), false);
  EXPECT_EQ(map->is_deleted(card.at(card.gone)), true);
  EXPECT_EQ(map->is_deleted(card.at(card.top)), true);
  EXPECT_EQ(_method_description(&*map, false), "teilweise (einige Ordner sind nicht lesbar)");

  // Readable: every picture decided, the detection complete.
  const auto whole = build_allocation_map(std::make_shared<FakeDevice>(card.bytes), [] { return false; });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->is_deleted(card.at(card.sub_a)), false);
  EXPECT_EQ(_method_description(&*whole, false), "über die Belegung des Dateisystems");
}

TEST(FailingCard, AFilesystemThatCannotBeOpenedForUnreadableSectorsSaysSo) {
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  // FAT12 keeps no backup of its boot sector.
  auto dev = std::make_shared<FakeDevice>(card.bytes);
  dev->fail_range(0, 512);
  try {
    scan(dev);
    ADD_FAILURE() << "no error";
  } catch (const FsScanError& e) {
    EXPECT_STREQ(e.what(), FS_UNREADABLE_TEXT);
  }
  // A medium without any filesystem: the other text.
  try {
    scan(std::make_shared<FakeDevice>(std::make_shared<const Bytes>(Bytes(4 << 20, 0))));
    ADD_FAILURE() << "no error";
  } catch (const FsScanError& e) {
    EXPECT_STREQ(e.what(), FS_NONE_FOUND_TEXT);
  }
}

TEST(FailingCard, AMediumThatStopsAnsweringEndsTheScanWithoutAnError) {
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  auto dev = std::make_shared<FakeDevice>(card.bytes);
  ASSERT_EQ(dev->pread(0, 512).size(), 512u);  // it answered once
  dev->go_away();
  const Listing l = scan(dev);
  EXPECT_TRUE(l.report.medium_gone);
  EXPECT_TRUE(l.items.empty());
  EXPECT_LE(dev->failed_reads(), 2 * SEARCH_GONE_AFTER + 4);
}

// A FAT32 card of 64 MiB (one sector per cluster): a live picture and a
// deleted one behind it, whose clusters the FAT tells in the same sectors,
// behind a larger file (so that the root folder's entry in the FAT lies in
// another sector).
struct Fat32Card {
  TempDir dir;
  std::string image = dir.file("card32.img");
  Bytes keep = picture("KEEP-PICTURE", 40000);
  Bytes gone = picture("GONE-PICTURE", 236889);
  std::shared_ptr<const Bytes> bytes;

  bool make() {
    for (const char* p : {"mkfs.fat", "mcopy", "mdel"})
      if (find_program(p).empty()) return false;
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::string log;
    if (run_program({"mkfs.fat", "-F", "32", "-s", "1", "-C", image, "65536"}, &log) != 0) return false;
    const std::string a = dir.file("a"), b = dir.file("b"), f = dir.file("f");
    testing::write_file(a, keep);
    testing::write_file(b, gone);
    testing::write_file(f, picture("FILL-PICTURE", 700000));
    if (run_program({"mcopy", "-i", image, f, "::/FILL.JPG"}, &log) != 0) return false;
    if (run_program({"mcopy", "-i", image, a, "::/KEEP.JPG"}, &log) != 0) return false;
    if (run_program({"mcopy", "-i", image, b, "::/Urlaub am Meer.JPG"}, &log) != 0) return false;
    if (run_program({"mdel", "-i", image, "::/Urlaub am Meer.JPG"}, &log) != 0) return false;
    bytes = std::make_shared<const Bytes>(testing::read_file(image));
    return true;
  }
  std::uint32_t le(std::size_t at, int n) const {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | (*bytes)[at + static_cast<std::size_t>(i)];
    return v;
  }
  std::int64_t at(const Bytes& pic) const { return offset_of(*bytes, std::string(pic.begin() + 16, pic.begin() + 28)) - 16; }
  // The sector of the first FAT that holds the entry of the cluster at
  // byte `off` of the card.
  std::int64_t fat_sector_of(std::int64_t off) const {
    const std::int64_t bps = le(11, 2), spc = le(13, 1), reserved = le(14, 2), fats = le(16, 1), fat_size = le(36, 4);
    const std::int64_t data = (reserved + fats * fat_size) * bps;
    const std::int64_t cluster = 2 + (off - data) / (bps * spc);
    return sector_of(reserved * bps + 4 * cluster);
  }
  // The same sector in the second FAT (the filesystem's copy of the first).
  std::int64_t fat_copy_of(std::int64_t fat_sector) const { return fat_sector + le(36, 4) * le(11, 2); }
};

TEST(FailingCard, AFindWhoseFatSectorIsUnreadableComesBackByItsClustersAndIsMarked) {
  Fat32Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  const std::int64_t gone_at = card.at(card.gone), keep_at = card.at(card.keep);
  ASSERT_GT(gone_at, 0);
  struct Case {
    const char* what;
    std::int64_t fat_bad;   // the FAT sector that fails (-1: none)
    std::int64_t data_bad;  // a sector of the deleted picture that fails (-1: none)
  };
  const std::vector<Case> cases = {
      {"readable", -1, -1},
      {"FAT sector of the first cluster", card.fat_sector_of(gone_at), -1},
      {"FAT sector in the middle", card.fat_sector_of(gone_at + 120000), -1},
      {"FAT sector and a data sector", card.fat_sector_of(gone_at), 50 * 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = std::make_shared<FakeDevice>(card.bytes);
    // In both FATs: the scan reads an unreadable sector of the first from
    // the second.
    if (c.fat_bad >= 0) {
      dev->fail_range(c.fat_bad, c.fat_bad + 512);
      dev->fail_range(card.fat_copy_of(c.fat_bad), card.fat_copy_of(c.fat_bad) + 512);
    }
    if (c.data_bad >= 0) dev->fail_range(gone_at + c.data_bad, gone_at + c.data_bad + 512);
    const Listing l = scan(dev);
    ASSERT_EQ(l.items.count("/Urlaub am Meer.JPG"), 1u);
    const FoundItem& item = l.items.at("/Urlaub am Meer.JPG");
    EXPECT_EQ(item.size, static_cast<std::int64_t>(card.gone.size()));
    EXPECT_EQ(item.content().kind, ContentKind::runs);
    // Listed as possibly incomplete where its clusters could not be told
    // from the FAT or where its content holds an unreadable sector.
    EXPECT_EQ(item.status, c.fat_bad < 0 && c.data_bad < 0 ? FindStatus::fs_good : FindStatus::partial);
    ReadBuffer buf;
    const SalvagedView v = read_find(item, 0, item.size, buf, {});
    Bytes want = card.gone;
    std::vector<UnreadableRange> bad;
    if (c.data_bad >= 0) {
      std::fill(want.begin() + c.data_bad, want.begin() + c.data_bad + 512, 0);
      bad.push_back({c.data_bad, c.data_bad + 512, EIO});
    }
    EXPECT_TRUE(Bytes(v.data.begin(), v.data.end()) == want);
    EXPECT_EQ(v.bad, bad);
    // The live picture whose FAT entries lie in the same sector: its bytes
    // too, marked.
    ASSERT_EQ(l.items.count("/KEEP.JPG"), 1u);
    const FoundItem& keep = l.items.at("/KEEP.JPG");
    const SalvagedView k = read_find(keep, 0, keep.size, buf, {});
    EXPECT_TRUE(Bytes(k.data.begin(), k.data.end()) == card.keep);
    EXPECT_TRUE(k.bad.empty());
    if (c.fat_bad == card.fat_sector_of(keep_at)) {
      EXPECT_EQ(keep.status, FindStatus::partial);
    }
    EXPECT_LE(dev->most_asks(), 2);
  }
}

// Sizes a filesystem cannot hold: an entry whose size its blocks do not
// hold gives a find as long as its blocks, marked, read no further. (The
// library itself passes over a FAT entry larger than its filesystem.)
TEST(FailingCard, ASizeTheBlocksOfAFileDoNotHoldIsCutToThemAndMarked) {
  struct Case {
    const char* what;
    std::string image;
    std::string path;
    const Bytes* pic;
  };
  std::vector<Case> cases;
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  {
    // The live KEEP.JPG of the FAT card claims 6 MiB: its cluster chain ends
    // after 40000 bytes.
    Bytes img = *card.bytes;
    const std::int64_t e = offset_of(img, "KEEP    JPG");
    ASSERT_GE(e, 0);
    const std::uint32_t six = 6 * 1024 * 1024;
    for (int i = 0; i < 4; ++i) img[static_cast<std::size_t>(e + 28 + i)] = static_cast<std::uint8_t>(six >> (8 * i));
    testing::write_file(card.dir.file("six.img"), img);
    cases.push_back({"FAT chain", card.dir.file("six.img"), "/DCIM/KEEP.JPG", &card.keep});
  }
  if (!find_program("mkfs.ext2").empty() && !find_program("debugfs").empty()) {
    // An ext2 image of 4 MiB whose keep.jpg claims 64 GiB, and 16 TiB.
    const std::string src = card.dir.file("ext");
    std::string log;
    ASSERT_EQ(run_program({"mkdir", "-p", src}, &log), 0);
    testing::write_file(src + "/keep.jpg", card.keep);
    const std::string image = card.dir.file("ext.img");
    ASSERT_EQ(run_program({"mkfs.ext2", "-q", "-b", "1024", "-d", src, image, "4M"}, &log), 0) << log;
    ASSERT_EQ(run_program({"debugfs", "-w", "-R", "sif /keep.jpg size 68719476736", image}, &log), 0) << log;
    cases.push_back({"ext2 inode of 64 GiB", image, "/keep.jpg", &card.keep});
    const std::string huge = card.dir.file("ext16.img");
    ASSERT_EQ(run_program({"cp", image, huge}, &log), 0);
    ASSERT_EQ(run_program({"debugfs", "-w", "-R", "sif /keep.jpg size 17592186044416", huge}, &log), 0) << log;
    cases.push_back({"ext2 inode of 16 TiB", huge, "/keep.jpg", &card.keep});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = std::make_shared<FakeDevice>(std::make_shared<const Bytes>(testing::read_file(c.image)));
    const Listing l = scan(dev);
    ASSERT_EQ(l.items.count(c.path), 1u);
    const FoundItem& item = l.items.at(c.path);
    EXPECT_EQ(item.status, FindStatus::partial);
    // As long as its blocks: the picture, up to the end of its last block.
    EXPECT_GE(item.size, static_cast<std::int64_t>(c.pic->size()));
    EXPECT_LT(item.size, static_cast<std::int64_t>(c.pic->size()) + 4096);
    ReadBuffer buf;
    const SalvagedView v = read_find(item, 0, INT64_MAX / 2, buf, {});
    ASSERT_EQ(static_cast<std::int64_t>(v.data.size()), item.size);
    EXPECT_TRUE(std::equal(c.pic->begin(), c.pic->end(), v.data.begin()));
    EXPECT_TRUE(v.bad.empty());
  }
}

// A file in two fragments (FAT gives a new file the hole a deleted one
// left first) is read by both runs, each byte at its place; an unreadable
// sector of the second costs only that sector. NTFS keeps a small file in
// its metadata record: it is read from there.
TEST(FailingCard, AFindIsReadByEachOfItsRunsOrFromItsRecord) {
  for (const char* p : {"mkfs.fat", "mcopy", "mdel"})
    if (find_program(p).empty()) GTEST_SKIP() << p << " missing";
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  TempDir dir;
  const std::string image = dir.file("frag.img");
  const Bytes a = picture("AAAA-PICTURE", 30000), b = picture("BBBB-PICTURE", 20000),
              c = picture("CCCC-PICTURE", 90000);
  std::string log;
  ASSERT_EQ(run_program({"mkfs.fat", "-C", image, "8192"}, &log), 0) << log;
  int k = 0;
  for (const auto& [data, to] : std::vector<std::pair<const Bytes*, std::string>>{{&a, "::/A.JPG"}, {&b, "::/B.JPG"}}) {
    const std::string from = dir.file("f" + std::to_string(k++));
    testing::write_file(from, *data);
    ASSERT_EQ(run_program({"mcopy", "-i", image, from, to}, &log), 0) << log;
  }
  ASSERT_EQ(run_program({"mdel", "-i", image, "::/A.JPG"}, &log), 0) << log;
  testing::write_file(dir.file("c"), c);
  ASSERT_EQ(run_program({"mcopy", "-i", image, dir.file("c"), "::/C.JPG"}, &log), 0) << log;
  const auto bytes = std::make_shared<const Bytes>(testing::read_file(image));
  {
    const Listing l = scan(std::make_shared<FakeDevice>(bytes));
    ASSERT_EQ(l.items.count("/C.JPG"), 1u);
    const FoundItem& item = l.items.at("/C.JPG");
    ASSERT_EQ(item.content().kind, ContentKind::runs);
    ASSERT_EQ(item.content().runs.size(), 2u);
    ReadBuffer buf;
    const SalvagedView v = read_find(item, 0, item.size, buf, {});
    EXPECT_TRUE(Bytes(v.data.begin(), v.data.end()) == c);
    // A sector of the second run fails.
    const ContentRun second = item.content().runs[1];
    const std::int64_t in_file = item.content().runs[0].len + 4096;
    auto dev = std::make_shared<FakeDevice>(bytes);
    dev->fail_range(second.start + 4096, second.start + 4096 + 512);
    const Listing failing = scan(dev);
    const FoundItem& f = failing.items.at("/C.JPG");
    const SalvagedView w = read_find(f, 0, f.size, buf, {});
    Bytes want = c;
    std::fill(want.begin() + in_file, want.begin() + in_file + 512, 0);
    EXPECT_TRUE(Bytes(w.data.begin(), w.data.end()) == want);
    EXPECT_EQ(w.bad, (std::vector<UnreadableRange>{{in_file, in_file + 512, EIO}}));
    EXPECT_LE(dev->most_asks(), 2);
  }
  if (find_program("mkntfs").empty() || find_program("ntfs-3g").empty()) GTEST_SKIP() << "mkntfs or ntfs-3g missing";
  const std::string ntfs = dir.file("ntfs.img"), mnt = dir.file("mnt");
  ASSERT_EQ(run_program({"truncate", "-s", "8M", ntfs}, &log), 0);
  ASSERT_EQ(run_program({"mkntfs", "-q", "-F", "-f", ntfs}, &log), 0) << log;
  ASSERT_EQ(run_program({"mkdir", "-p", mnt}, &log), 0);
  if (run_program({"ntfs-3g", ntfs, mnt}, &log) != 0) GTEST_SKIP() << "no FUSE mount here: " << log;
  const Bytes small = picture("SMAL-PICTURE", 500);
  testing::write_file(mnt + "/small.jpg", small);
  ASSERT_EQ(run_program({"umount", mnt}, &log), 0) << log;
  const Listing l = scan(std::make_shared<FakeDevice>(std::make_shared<const Bytes>(testing::read_file(ntfs))));
  ASSERT_EQ(l.items.count("/small.jpg"), 1u);
  const FoundItem& item = l.items.at("/small.jpg");
  EXPECT_EQ(item.content().kind, ContentKind::resident);
  EXPECT_EQ(item.status, FindStatus::fs_exists);
  ReadBuffer buf;
  const SalvagedView v = read_find(item, 0, item.size, buf, {});
  EXPECT_TRUE(Bytes(v.data.begin(), v.data.end()) == small);
}

}  // namespace
}  // namespace pixelfund

namespace pixelfund {
namespace {

TEST(SlowCard, TheFilesystemScanOfACardWithBadSectorsReadsNoLongPassOfSingleSectors) {
  // The card read as a card reader answers (requests of 128 KiB, reads
  // ending at their failing request), with bad sectors in the pictures'
  // data and in a folder; the scan, then every find's bytes as the recovery
  // reads them. Each bad sector costs at most two failing requests, and
  // beyond the single sectors of the one request that failed, a few dozen
  // readable ones: no sector-by-sector pass through the next MiB.
  Card card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  const std::vector<std::int64_t> bad = {
      sector_of(card.at(card.keep) + 1024),       sector_of(card.at(card.gone) + 100 * 1024),
      sector_of(card.at(card.gone) + 200 * 1024), sector_of(card.at(card.sub_b) + 8192),
      sector_of(card.at(card.top) + 4096),        sector_of(card.at(card.sub_a) + 20000),
      card.entry("B       JPG")};
  FakeDevice::Options o;
  o.request = 128 * 1024;
  o.short_reads = true;
  std::int64_t healthy = 0;
  for (const bool faults : {false, true}) {
    auto dev = std::make_shared<FakeDevice>(card.bytes, o);
    if (faults)
      for (const std::int64_t b : bad) dev->fail_range(b, b + 512);
    const Listing l = scan(dev);
    EXPECT_EQ(l.items.count("/DCIM/KEEP.JPG"), 1u) << faults;
    EXPECT_EQ(l.items.count("/DCIM/Gone picture.JPG"), 1u) << faults;
    for (const auto& [path, it] : l.items) {
      const FoundItem& find = it;
      read_salvaged([&find](std::int64_t off, std::int64_t n) { return read_fs_find(find, off, n); }, 0,
                    find.size);
    }
    const std::int64_t readable = dev->requests() - dev->failed_requests();
    if (!faults) {
      healthy = readable;
      continue;
    }
    // Time as a card that answers in 40 ms, failing in 2 s, would take.
    std::printf("filesystem scan and reads of a slow card: %lld ms healthy, %lld ms with faults "
                "(%lld of them for %lld failing requests)\n",
                static_cast<long long>(healthy * 40),
                static_cast<long long>(readable * 40 + dev->failed_requests() * 2000),
                static_cast<long long>(dev->failed_requests() * 2000),
                static_cast<long long>(dev->failed_requests()));
    EXPECT_LE(dev->most_asks(), 2);
    EXPECT_LE(dev->failed_requests(), 2 * static_cast<std::int64_t>(bad.size()));
    EXPECT_LE(readable, healthy + static_cast<std::int64_t>(bad.size()) * (o.request / 512 + 32));
  }
}

// A FAT32 card of 256 MiB as a camera leaves it: 66 pictures of 1 to 3.5 MB
// in /DCIM/100CANON, /DCIM/101CANON, /Urlaub and the root, some of them
// deleted.
struct CameraCard {
  TempDir dir;
  std::string image = dir.file("camera.img");
  struct Pic {
    std::string folder;  // "" for the root
    std::string name;    // 8.3, upper case
    std::size_t size;
    bool deleted;
  };
  std::vector<Pic> pics;
  std::shared_ptr<const Bytes> bytes;

  static Bytes jpeg(int k, std::size_t n) {
    Bytes b(n);
    std::uint32_t x = 0x9e3779b9u * static_cast<std::uint32_t>(k + 1);
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    const std::string head = "\xFF\xD8\xFF\xE1\x20\x00" "Exif";
    std::copy(head.begin(), head.end(), b.begin());
    const std::string mark = "CAMERA-PIC-" + std::to_string(1000 + k);
    std::copy(mark.begin(), mark.end(), b.begin() + 16);
    return b;
  }
  Bytes pic_bytes(std::size_t k) const { return jpeg(static_cast<int>(k), pics[k].size); }

  bool make() {
    for (const char* p : {"mkfs.fat", "mmd", "mcopy", "mdel"})
      if (find_program(p).empty()) return false;
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    std::string log;
    if (run_program({"mkfs.fat", "-F", "32", "-C", image, "262144"}, &log) != 0) return false;
    if (run_program({"mmd", "-i", image, "::/DCIM", "::/DCIM/100CANON", "::/DCIM/101CANON", "::/Urlaub"}, &log) != 0)
      return false;
    const std::vector<std::pair<std::string, int>> folders = {
        {"DCIM/100CANON", 30}, {"DCIM/101CANON", 20}, {"Urlaub", 8}, {"", 8}};
    int k = 0;
    for (const auto& [folder, count] : folders) {
      const std::string src = dir.file("src" + std::to_string(k));
      if (run_program({"mkdir", "-p", src}, &log) != 0) return false;
      std::vector<std::string> cmd = {"mcopy", "-i", image};
      for (int i = 0; i < count; ++i, ++k) {
        char name[64];
        // The root's pictures have long names, which FAT keeps in entries of
        // their own before the short one: the root spans several sectors.
        std::snprintf(name, sizeof name, folder.empty() ? "Sonnenuntergang am Strand von Rimini %04d.jpg" : "IMG_%04d.JPG",
                      k);
        const std::size_t size = 1000000 + static_cast<std::size_t>(k * 7919 % 25) * 100000 + 333;
        pics.push_back({folder, name, size, k % 11 == 3 || k % 7 == 5});
        testing::write_file(src + "/" + name, jpeg(k, size));
        cmd.push_back(src + "/" + name);
      }
      cmd.push_back("::/" + folder);
      if (run_program(cmd, &log) != 0) return false;
    }
    std::vector<std::string> del = {"mdel", "-i", image};
    for (const Pic& p : pics)
      if (p.deleted) del.push_back("::/" + (p.folder.empty() ? "" : p.folder + "/") + p.name);
    if (run_program(del, &log) != 0) return false;
    bytes = std::make_shared<const Bytes>(testing::read_file(image));
    return true;
  }
  std::int64_t at(std::size_t k) const { return offset_of(*bytes, "CAMERA-PIC-" + std::to_string(1000 + k)) - 16; }
  // The sector of the folder entry of picture k (its 8.3 name, the first
  // letter of a deleted one's replaced).
  std::int64_t entry(std::size_t k) const {
    std::string n = pics[k].name;
    const auto dot = n.find('.');
    std::string e = n.substr(0, dot) + std::string(8 - dot, ' ') + n.substr(dot + 1);
    if (pics[k].deleted) e = e.substr(1);
    return sector_of(offset_of(*bytes, e));
  }
  std::int64_t fat_sector_of(std::int64_t off) const {
    auto le = [&](std::size_t a, int n) {
      std::int64_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | (*bytes)[a + static_cast<std::size_t>(i)];
      return v;
    };
    const std::int64_t bps = le(11, 2), spc = le(13, 1), reserved = le(14, 2), fats = le(16, 1), fat_size = le(36, 4);
    const std::int64_t data = (reserved + fats * fat_size) * bps;
    return sector_of(reserved * bps + 4 * (2 + (off - data) / (bps * spc)));
  }
};

TEST(SlowCard, TheFilesystemScanOfACameraCardWithSevenBadAreasStaysWithinItsBound) {
  // The card read as a card reader answers (requests of 128 KiB, reads
  // ending at their failing request), 40 ms a readable request, 2 s a
  // failing one. Seven bad sectors: in the root folder, in a sub-folder, in
  // the first FAT, at the start of two pictures and in the middle of two.
  // The scan (the listing, and the first MiB of every find, where the
  // capture date is read), then every find read as the recovery reads it
  // (4 MiB at a time). The middle of a picture lies behind its first MiB.
  CameraCard card;
  if (!card.make()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  // A sector of the root that holds entries of its own pictures (short
  // names SONNEN~1 ...), not those of the folders.
  const std::int64_t root = sector_of(offset_of(*card.bytes, "ONNEN~6JPG"));
  ASSERT_GE(root, 0);
  ASSERT_NE(sector_of(offset_of(*card.bytes, "DCIM       ")), root);
  // Where the pictures with a bad sector begin.
  std::map<std::size_t, std::int64_t> starts;
  for (const std::size_t k : {7, 52, 9, 35}) starts[k] = card.at(k);
  const std::vector<std::int64_t> bad = {
      root,
      card.entry(40),
      card.fat_sector_of(card.at(12) + 600000),
      starts[7],
      starts[52],
      sector_of(starts[9] + static_cast<std::int64_t>(card.pics[9].size / 2)),
      sector_of(starts[35] + static_cast<std::int64_t>(card.pics[35].size / 2))};
  for (const std::int64_t b : bad) ASSERT_GE(b, 0);
  FakeDevice::Options o;
  o.request = 128 * 1024;
  o.short_reads = true;
  struct Figures {
    std::int64_t readable = 0, failing = 0;
    std::int64_t ms() const { return readable * 40 + failing * 2000; }
  };
  Figures listing[2], scan_only[2], whole[2];
  std::size_t listed[2] = {0, 0};
  for (const bool faults : {false, true}) {
    auto dev = std::make_shared<FakeDevice>(card.bytes, o);
    if (faults)
      for (const std::int64_t b : bad) dev->fail_range(b, b + 512);
    const Listing l = scan(dev);
    listing[faults] = {dev->requests() - dev->failed_requests(), dev->failed_requests()};
    ReadBuffer buf;
    for (const auto& [path, it] : l.items) read_find(it, 0, std::min<std::int64_t>(it.size, 1 << 20), buf, {});
    scan_only[faults] = {dev->requests() - dev->failed_requests(), dev->failed_requests()};
    listed[faults] = l.items.size();
    for (const auto& [path, it] : l.items) {
      // Every readable byte of the picture at its place, zeros only in the
      // bad sectors.
      const std::size_t digits = path.find_last_of('.') - 4;
      const std::size_t k = std::stoul(path.substr(digits, 4));
      ASSERT_LT(k, card.pics.size()) << path;
      Bytes want = card.pic_bytes(k);
      std::vector<UnreadableRange> holes;
      for (const std::int64_t b : bad) {
        const std::int64_t in = starts.count(k) ? b - starts[k] : -1;
        if (faults && in >= 0 && in < it.size) {
          std::fill(want.begin() + in, want.begin() + in + 512, 0);
          holes.push_back({in, in + 512, EIO});
        }
      }
      Bytes got;
      std::vector<UnreadableRange> missed;
      for (std::int64_t at = 0; at < it.size; at += 4 << 20) {
        const SalvagedView v = read_find(it, at, 4 << 20, buf, {});
        got.insert(got.end(), v.data.begin(), v.data.end());
        missed.insert(missed.end(), v.bad.begin(), v.bad.end());
      }
      EXPECT_TRUE(got == want) << path;
      EXPECT_EQ(missed, holes) << path;
    }
    whole[faults] = {dev->requests() - dev->failed_requests(), dev->failed_requests()};
    if (faults) {
      EXPECT_LE(dev->most_asks(), 2);
      EXPECT_LE(dev->failed_requests(), 2 * static_cast<std::int64_t>(bad.size()));
      EXPECT_LE(scan_only[1].failing, 2 * 5);  // the scan meets five of them
    }
  }
  for (const auto& [what, f] : std::vector<std::pair<const char*, const Figures*>>{
           {"listing of a slow camera card alone", listing},
           {"filesystem scan of a slow camera card", scan_only},
           {"scan and reading every find", whole}})
    std::printf("%s: %lld ms healthy (%lld requests), %lld ms with faults (%lld readable requests, "
                "%lld failing), %.2f x\n",
                what, static_cast<long long>(f[0].ms()), static_cast<long long>(f[0].readable),
                static_cast<long long>(f[1].ms()), static_cast<long long>(f[1].readable),
                static_cast<long long>(f[1].failing), static_cast<double>(f[1].ms()) / static_cast<double>(f[0].ms()));
  EXPECT_EQ(listed[0], card.pics.size());
  // The root's bad sector holds the entries of 3 of its pictures, the
  // sub-folder's those of 14.
  EXPECT_EQ(listed[1], card.pics.size() - 3 - 14);
  // Each bad area the scan meets costs two failing requests (4 s), and the
  // readable sectors of the request that failed are read alone wherever a
  // find or the library needs them. The scan with its capture dates and the
  // whole recovery stay within 3 times the time of the healthy card; the
  // listing alone cannot (its three bad areas cost 12 s of failing requests
  // where the healthy listing takes 2 s).
  EXPECT_LE(listing[1].failing, 2 * 3);
  EXPECT_LE(scan_only[1].ms(), 3 * scan_only[0].ms());
  EXPECT_LE(whole[1].ms(), 3 * whole[0].ms());
}

#endif

}  // namespace
}  // namespace pixelfund
