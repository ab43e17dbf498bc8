// Filesystem finds on a failing drive, end to end: the workflow on the fake
// window over a loop device whose reads go to a FUSE file that answers EIO
// in chosen sectors (tests/support/fuse_medium.h). A find whose content
// meets an unreadable sector keeps its copy under the incomplete name with
// every readable byte at its place, whether its content is read by its runs
// from a partition past the medium's start or through the filesystem library
// (NTFS compressed or sparse data); a find beside an unreadable sector is
// whole. Skipped where FUSE or loop devices are not allowed.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imaging/preview.h"
#include "media/errors.h"
#include "media/find_reader.h"
#include "tests/app/workflow_support.h"
#include "tests/support/fuse_medium.h"

namespace pixelfund::app::testing {
namespace {

using pixelfund::testing::find_program;
using pixelfund::testing::FuseMedium;
using pixelfund::testing::read_file;
using pixelfund::testing::run_program;
using pixelfund::testing::TempDir;
using pixelfund::testing::write_file;

std::int64_t find_in(const Bytes& hay, const Bytes& needle) {
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : static_cast<std::int64_t>(it - hay.begin());
}

// A JPEG of about `entropy` bytes or more that fills a whole number of
// sectors.
Bytes jpeg_ending_at_sector(std::uint64_t seed, std::size_t entropy) {
  for (;; ++entropy) {
    Bytes j = dated_jpeg("2020:02:02 02:02:02", seed, entropy);
    if (j.size() % 512 == 0) return j;
  }
}

// `len` bytes of `b` from `at` on.
Bytes slice(const Bytes& b, std::int64_t at, std::int64_t len) {
  return Bytes(b.begin() + at, b.begin() + at + len);
}

class FailingFsFindE2E : public FakeWindowTest {
 protected:
  std::unique_ptr<FuseMedium> fuse;
  std::string why;
  void SetUp() override {
    FakeWindowTest::SetUp();
    env.unmount = [](const std::string&) { return UnmountResult{true, ""}; };
  }
  bool serve(const std::string& image) {
    fuse = FuseMedium::start(image, &why);
    return fuse != nullptr;
  }
  // Scans the served drive in the filesystem mode, existing files included.
  void scan_drive() {
    build();
    win->choice.mode = ScanMode::fs;
    win->min_size = 0;
    win->choice.include_existing = true;
    scan_and_wait(fuse->device());
  }
  std::shared_ptr<FoundItem> find(const std::string& path) const {
    for (const auto& it : session->items())
      if (it->path == path) return it;
    return nullptr;
  }
  // Every find recovered into a fresh folder: the saved files.
  std::map<std::string, Bytes> recover_all() {
    TempDir dest;
    flow->_recover_worker(session->items(), dest.path(), false, fuse->device());
    take_all(*session);
    return saved_files(dest.path());
  }
};

// An SD card: an MBR partition table, a FAT16 filesystem of 16 MiB with
// 4-sector clusters from sector 2048 on. Its runs lie 1 MiB into the medium: a run
// mapping that leaves out the partition's start (or adds it twice) reads
// other bytes, and misses the unreadable sectors. C.JPG ends exactly where
// an unreadable sector begins, inside its last cluster (known unreadable
// from the folder read before its runs are mapped); A.JPG holds an
// unreadable sector; B.JPG lies beside one, behind its last cluster.
TEST_F(FailingFsFindE2E, OnAPartitionedCardOnlyTheFindOverABadSectorIsMarkedAndTheOthersAreWhole) {
  if (std::string missing = fat_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  if (find_program("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
  constexpr std::int64_t PART = 2048 * 512, CLUSTER = 2048;
  Bytes c;
  for (std::size_t e = 4000;; e += 300) {
    c = jpeg_ending_at_sector(41, e);
    if (c.size() % CLUSTER != 0) break;
  }
  const Bytes a = dated_jpeg("2021:07:14 18:05:09", 42, 40000);
  const Bytes b = dated_jpeg("2022:08:15 19:06:10", 43, 30000);
  TempDir dir;
  const std::string image = dir.file("sd.img");
  {
    write_file(image, Bytes(static_cast<std::size_t>(2048 + 32768) * 512, 0));
    std::string log;
    const std::string table = "label: dos\nstart=2048, size=32768, type=6\n";
    write_file(dir.file("table"), Bytes(table.begin(), table.end()));
    ASSERT_EQ(run_program({"/bin/sh", "-c", "\"$0\" --no-reread -q \"$1\" < \"$2\"", find_program("sfdisk"), image,
                           dir.file("table")},
                          &log),
              0)
        << log;
    ASSERT_EQ(run_program({find_program("mkfs.fat"), "--offset=2048", "-F", "16", "-s", "4", "-n", "CARD", image,
                           "16384"},
                          &log),
              0)
        << log;
    for (const auto& [data, to] : std::vector<std::pair<const Bytes*, std::string>>{
             {&c, "::/C.JPG"}, {&a, "::/A.JPG"}, {&b, "::/B.JPG"}}) {
      write_file(dir.file("in"), *data);
      ASSERT_EQ(run_program({find_program("mcopy"), "-i", image + "@@1048576", dir.file("in"), to}, &log), 0)
          << log;
    }
  }
  const Bytes img = read_file(image);
  const std::int64_t a_at = find_in(img, a), b_at = find_in(img, b), c_at = find_in(img, c);
  ASSERT_GT(a_at, PART);
  ASSERT_GT(b_at, PART);
  ASSERT_GT(c_at, PART);
  const std::int64_t a_bad = 8192;  // a sector of A.JPG
  const std::int64_t b_bad = b_at + (static_cast<std::int64_t>(b.size()) + CLUSTER - 1) / CLUSTER * CLUSTER;
  const std::int64_t c_bad = c_at + static_cast<std::int64_t>(c.size());
  ASSERT_EQ(c_bad % 512, 0);
  ASSERT_NE((c_bad - c_at) % CLUSTER, 0);
  if (!serve(image)) GTEST_SKIP() << why;
  fuse->fail(a_at + a_bad, a_at + a_bad + 512);
  fuse->fail(b_bad, b_bad + 512);
  fuse->fail(c_bad, c_bad + 512);

  scan_drive();
  Bytes a_want = a;
  std::fill(a_want.begin() + a_bad, a_want.begin() + a_bad + 512, 0);
  struct Case {
    const char* path;
    const Bytes* want;  // the bytes the find reads as
    std::vector<UnreadableRange> bad;
    const char* saved;
  };
  const std::vector<Case> cases = {
      {"/A.JPG", &a_want, {{a_bad, a_bad + 512, EIO}}, "JPG/A_unvollstaendig.JPG"},
      {"/B.JPG", &b, {}, "JPG/B.JPG"},
      {"/C.JPG", &c, {}, "JPG/C.JPG"},
  };
  for (const Case& k : cases) {
    const std::shared_ptr<FoundItem> item = find(k.path);
    ASSERT_TRUE(item) << k.path;
    EXPECT_EQ(item->size, static_cast<std::int64_t>(k.want->size())) << k.path;
    if (k.bad.empty()) {
      EXPECT_NE(item->status, FindStatus::partial) << k.path;
    }
    ReadBuffer buf;
    FindSource src;
    src.fs_lock = &session->fs_read_lock;
    const SalvagedView v = read_find(*item, 0, item->size, buf, src);
    EXPECT_TRUE(Bytes(v.data.begin(), v.data.end()) == *k.want) << k.path;
    EXPECT_EQ(v.bad, k.bad) << k.path;
    // The preview reads the same bytes.
    EXPECT_TRUE(read_item_bytes(*item, nullptr, PREVIEW_MAX_FILE, &session->fs_read_lock) == *k.want) << k.path;
  }
  const std::map<std::string, Bytes> saved = recover_all();
  std::vector<std::string> names;
  for (const auto& [n, _] : saved) names.push_back(n);
  std::vector<std::string> want_names;
  for (const Case& k : cases) want_names.push_back(k.saved);
  std::sort(want_names.begin(), want_names.end());
  ASSERT_EQ(names, want_names);
  for (const Case& k : cases) EXPECT_TRUE(saved.at(k.saved) == *k.want) << k.saved;
  for (const auto& r : fuse->stats().ranges) EXPECT_LE(r.max_per_sector, 2) << r.start;
}

// NTFS data without runs the program reads itself: compressed data (a
// folder with the compressed attribute compresses what is written into it)
// and sparse data (a file with a hole). Their content is read through the
// library; where a read under it meets an unreadable sector of the file's
// data, cut short behind readable sectors, the find keeps its incomplete
// name, its bytes before the unreadable sector's unit at their place, and
// never a plain name with zeros.
TEST_F(FailingFsFindE2E, AnNtfsFindReadByTheLibraryOverABadSectorKeepsItsCopyMarked) {
  for (const char* p : {"mkntfs", "ntfs-3g", "umount"})
    if (find_program(p).empty()) GTEST_SKIP() << p << " is not installed";
  if (!PIXELFUND_HAVE_TSK) GTEST_SKIP() << "built without The Sleuth Kit";
  const Bytes pack = dated_jpeg("2021:07:14 18:05:09", 51, 200000);
  const Bytes head = dated_jpeg("2022:08:15 19:06:10", 52, 30000);
  const Bytes tail = dated_jpeg("2023:09:16 20:07:11", 53, 30000);
  constexpr std::int64_t TAIL_AT = 40960 + 131072;  // behind a hole of 128 KiB
  Bytes sparse(static_cast<std::size_t>(TAIL_AT) + tail.size(), 0);
  std::copy(head.begin(), head.end(), sparse.begin());
  std::copy(tail.begin(), tail.end(), sparse.begin() + TAIL_AT);
  TempDir dir;
  const std::string image = dir.file("ntfs.img"), mnt = dir.file("mnt");
  {
    std::string log;
    write_file(image, Bytes(8 << 20, 0));
    ASSERT_EQ(run_program({find_program("mkntfs"), "-q", "-F", "-f", image}, &log), 0) << log;
    ASSERT_EQ(run_program({"/bin/mkdir", "-p", mnt}, &log), 0);
    if (run_program({find_program("ntfs-3g"), image, mnt}, &log) != 0) GTEST_SKIP() << "no FUSE mount here: " << log;
    bool set = false;
    if (::mkdir((mnt + "/c").c_str(), 0755) == 0) {
      std::uint8_t attr[4] = {};
      if (::getxattr((mnt + "/c").c_str(), "system.ntfs_attrib_be", attr, 4) == 4) {
        attr[2] |= 0x08;  // FILE_ATTRIBUTE_COMPRESSED (0x800), big-endian
        set = ::setxattr((mnt + "/c").c_str(), "system.ntfs_attrib_be", attr, 4, 0) == 0;
      }
    }
    if (set) write_file(mnt + "/c/pack.jpg", pack);
    write_file(mnt + "/sparse.jpg", Bytes(head));
    {
      // The hole: the tail written behind the end of the head.
      FILE* f = std::fopen((mnt + "/sparse.jpg").c_str(), "r+b");
      ASSERT_TRUE(f);
      ASSERT_EQ(std::fseek(f, TAIL_AT, SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
      std::fclose(f);
    }
    ASSERT_EQ(run_program({find_program("umount"), mnt}, &log), 0) << log;
    ASSERT_TRUE(set) << "no compressed folder on ntfs-3g";
  }
  std::fill(sparse.begin() + static_cast<std::ptrdiff_t>(head.size()), sparse.begin() + TAIL_AT, 0);
  const Bytes img = read_file(image);
  struct Case {
    const char* path;
    const Bytes* data;
    std::int64_t bad;  // offset in the file of its unreadable sector
    const char* saved;
  };
  const std::vector<Case> cases = {
      {"/c/pack.jpg", &pack, 69632 + 1024, "JPG/pack_unvollstaendig.jpg"},
      {"/sparse.jpg", &sparse, TAIL_AT + 8192 + 1024, "JPG/sparse_unvollstaendig.jpg"},
  };
  std::vector<std::int64_t> on_medium;
  for (const Case& k : cases) {
    // The sector is found on the medium by its bytes (data that does not
    // compress lies as it is).
    const std::int64_t at = find_in(img, slice(*k.data, k.bad, 512));
    ASSERT_GT(at, 0) << k.path;
    ASSERT_EQ(at % 512, 0) << k.path;
    on_medium.push_back(at);
  }
  if (!serve(image)) GTEST_SKIP() << why;
  for (std::int64_t at : on_medium) fuse->fail(at, at + 512);

  scan_drive();
  for (const Case& k : cases) {
    const std::shared_ptr<FoundItem> item = find(k.path);
    ASSERT_TRUE(item) << k.path;
    EXPECT_EQ(item->content().kind, ContentKind::library) << k.path;
    EXPECT_EQ(item->size, static_cast<std::int64_t>(k.data->size())) << k.path;
    ReadBuffer buf;
    FindSource src;
    src.fs_lock = &session->fs_read_lock;
    const SalvagedView v = read_find(*item, 0, item->size, buf, src);
    ASSERT_FALSE(v.bad.empty()) << k.path;
    EXPECT_LE(v.bad.front().start, k.bad) << k.path;
    EXPECT_GE(v.bad.back().end, k.bad + 512) << k.path;
  }
  const std::map<std::string, Bytes> saved = recover_all();
  for (const Case& k : cases) {
    ASSERT_EQ(saved.count(k.saved), 1u) << k.path;
    const Bytes& got = saved.at(k.saved);
    ASSERT_EQ(got.size(), k.data->size()) << k.path;
    // Every byte up to the compression unit (16 clusters of 4 KiB) of the
    // unreadable sector is at its place.
    const std::int64_t unit = k.bad / 65536 * 65536;
    EXPECT_TRUE(slice(got, 0, unit) == slice(*k.data, 0, unit)) << k.path;
    EXPECT_NE(slice(got, k.bad, 512), slice(*k.data, k.bad, 512)) << k.path;
  }
  EXPECT_EQ(saved.count("JPG/pack.jpg"), 0u);
  EXPECT_EQ(saved.count("JPG/sparse.jpg"), 0u);
}


// A filesystem find without runs of its own (NTFS compressed, sparse or
// resident data) whose read through the library fails or is cut short at
// an unreadable sector: its copy keeps the incomplete name with the bytes
// the library gave at their places, never the plain name with zeros. The
// library's read is played by a volume that answers as TskVolume does: an
// OsError for a range over the unreadable sector, or the bytes before it
// and then nothing (a read cut short).
struct CutVolume final : FsVolume {
  Bytes data;
  std::int64_t bad = -1;  // the unreadable sector
  bool cut_short = false;  // the bytes before it, then nothing; else OsError
  MediumReader* medium() const override { return nullptr; }
  Bytes read_file(std::uint64_t, std::int64_t off, std::int64_t n) override {
    const auto size = static_cast<std::int64_t>(data.size());
    if (off >= size) return {};
    std::int64_t end = std::min(off + n, size);
    if (bad >= 0 && off < bad + 512 && bad < end) {
      if (!cut_short) throw OsError(EIO, "Lesefehler: nicht lesbarer Sektor");
      end = std::max(off, bad);
    }
    if (cut_short && bad >= 0 && off >= bad) return {};
    return Bytes(data.begin() + off, data.begin() + end);
  }
};

class FsLibraryRecovery : public FakeWindowTest {};

TEST_F(FsLibraryRecovery, AFindWhoseLibraryReadFailsOrIsCutShortKeepsItsCopyMarked) {
  const Bytes pic = dated_jpeg("2021:07:14 18:05:09", 61, 6000000);  // two recovery blocks
  const auto size = static_cast<std::int64_t>(pic.size());
  struct Case {
    const char* what;
    std::int64_t bad;
    bool cut_short;
    const char* saved;
    std::int64_t kept;  // bytes of the copy
  };
  const std::int64_t mid = 5000000 / 512 * 512;
  const std::vector<Case> cases = {
      {"readable", -1, false, "JPG/bild.jpg", size},
      {"a failing read in the second block", mid, false, "JPG/bild_unvollstaendig.jpg", size},
      {"a failing read at the first byte", 0, false, "JPG/bild_unvollstaendig.jpg", size},
      {"a read cut short in the second block", mid, true, "JPG/bild_unvollstaendig.jpg", mid},
      {"a read cut short in the first block", 4096, true, "JPG/bild_unvollstaendig.jpg", 4096},
  };
  const std::string card = tmp.file("card.img");
  write_file(card, Bytes(65536, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto vol = std::make_shared<CutVolume>();
    vol->data = pic;
    vol->bad = c.bad;
    vol->cut_short = c.cut_short;
    auto item = std::make_shared<FoundItem>(fs_find("bild.jpg", "/c/bild.jpg", size, false, FindStatus::fs_exists));
    auto content = std::make_shared<FsContent>();
    content->volume = vol;
    content->kind = ContentKind::library;
    item->fs_content = content;
    const std::string dest = tmp.file(std::string("dest-") + std::to_string(&c - cases.data()));
    std::filesystem::create_directory(dest);
    build();
    flow->_recover_worker({item}, dest, false, card);
    take_all(*session);
    ASSERT_EQ(files_under(dest), (std::vector<std::string>{c.saved}));
    const Bytes kept = read_file(dest + "/" + c.saved);
    ASSERT_EQ(static_cast<std::int64_t>(kept.size()), c.kept);
    Bytes want(pic.begin(), pic.begin() + c.kept);
    if (c.bad >= 0 && !c.cut_short) std::fill(want.begin() + c.bad, want.begin() + c.bad + 512, 0);
    EXPECT_TRUE(kept == want);
    unbuild();
  }
}

}  // namespace
}  // namespace pixelfund::app::testing
