/*
 * Checks how The Sleuth Kit is loaded and how ReaderImg presents a MediumReader to it as an image.
 * Most reads are tried along two paths: directly with img.read, which pads with zeros or throws,
 * and through tsk_img_read on img.info(), which reports a short count or -1. Readers with capped,
 * failing or duplicated data stand in for damaged media, and one test mounts a real FAT image from
 * memory. PIXELFUND_HAVE_TSK selects the tests: without the library, only the error mapping and
 * the missing-library report are compiled.
 */
#include "fsscan/tsk_image.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "fsscan/sleuthkit.h"
#include "tests/support/fake_device.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

namespace pixelfund {
namespace {

using testing::TempDir;

TEST(SleuthKitLoad, ErrorsOfAnyKindBecomeTheLoadError) {
  auto missing = load_sleuthkit_with([]() -> SleuthKitLoad { throw LibraryMissing("libtsk.so.19 fehlt"); });
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text(), "LibraryMissing: libtsk.so.19 fehlt");
  EXPECT_TRUE(missing.version.empty());

  // The text is the type's bare name, a colon and the message: std:: is dropped, and the separator
  // stays when the message is empty.
  auto empty = load_sleuthkit_with([]() -> SleuthKitLoad { throw std::runtime_error(""); });
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->text(), "runtime_error: ");

  // A thrown type without what() still has to become an error, named by its type alone and not by
  // the function that encloses it.
  struct NotAnException {};
  auto odd = load_sleuthkit_with([]() -> SleuthKitLoad { throw NotAnException{}; });
  ASSERT_TRUE(odd.error);
  EXPECT_EQ(odd.error->text(), "NotAnException: ");

  auto ok = load_sleuthkit_with([] { return SleuthKitLoad{std::nullopt, "4.0", std::nullopt}; });
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.version, "4.0");
}

#if PIXELFUND_HAVE_TSK

TEST(SleuthKitLoad, BuiltInLibraryLoadsWithVersionAndFile) {
  auto tsk = load_sleuthkit();
  ASSERT_FALSE(tsk.error) << tsk.error->text();
  EXPECT_EQ(tsk.version, tsk_version_get_str());
  ASSERT_TRUE(tsk.library_file);
  EXPECT_NE(tsk.library_file->find("tsk"), std::string::npos) << *tsk.library_file;
}

// Returns the concrete type because the close test watches the reader through a
// weak_ptr<BytesReader>.
std::shared_ptr<BytesReader> bytes_reader(const std::string& s) {
  return std::make_shared<BytesReader>(testing::to_bytes(s));
}

TEST(ReaderImg, ReadsArePaddedWithZerosToTheAskedSize) {
  auto reader = bytes_reader("0123456789");
  ReaderImg img(reader);
  EXPECT_EQ(img.get_size(), 10);
  EXPECT_EQ(img.info()->size, 10);
  EXPECT_EQ(img.read(2, 3), testing::to_bytes("234"));
  // Only bytes 8 and 9 exist, so the other three of the five asked for are zeros. A read that
  // starts at or past the end is zeros throughout.
  Bytes over = img.read(8, 5);
  EXPECT_EQ(over, (Bytes{'8', '9', 0, 0, 0}));
  EXPECT_EQ(img.read(10, 4), Bytes(4, 0));
  EXPECT_EQ(img.read(50, 2), Bytes(2, 0));
  EXPECT_TRUE(img.read(3, 0).empty());

  // The same through the library's read path.
  char buf[6];
  std::memset(buf, 'x', sizeof buf);
  // Bytes 4 to 9 end exactly at the size of 10, so the full count comes back with no padding
  // involved.
  ASSERT_EQ(tsk_img_read(img.info(), 4, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");

  ReaderImg none(std::make_shared<BytesReader>(Bytes{}));
  EXPECT_EQ(none.get_size(), 0);
}

// A reader that hands out at most `cap` bytes per read, as a device may.
class ShortReader final : public MediumReader {
 public:
  ShortReader(Bytes data, std::int64_t cap) : inner_(std::move(data)), cap_(cap) {}
  // Reports the full size although reads stop at the cap, so the shortfall lies inside the medium
  // and not past its end.
  std::int64_t size() const override { return inner_.size(); }
  Bytes pread(std::int64_t off, std::int64_t n) override { return inner_.pread(off, std::min(n, cap_)); }
  // Does not loop to fill the request, so this call ends at the cap too.
  Bytes read(std::int64_t off, std::int64_t n) override { return pread(off, n); }
  ByteView pread_view(std::int64_t off, std::int64_t n, ReadBuffer& buf) override {
    return inner_.pread_view(off, std::min(n, cap_), buf);
  }

 private:
  BytesReader inner_;
  std::int64_t cap_;
};

TEST(ReaderImg, ShortReadsReachTheLibraryShortAndZerosOnlyPastTheEnd) {
  // A reader that ends its reads early (a device whose data ends before its
  // size): the library gets the bytes there are, never zeros in place of the
  // missing ones, and the read is counted.
  ReaderImg img(std::make_shared<ShortReader>(testing::to_bytes("abcdefgh"), 3));
  // The direct read pads even inside the medium: three bytes arrive under the cap and three zeros
  // follow. The library call below gets the count 3 instead.
  EXPECT_EQ(img.read(0, 6), (Bytes{'a', 'b', 'c', 0, 0, 0}));
  char buf[5];
  ASSERT_EQ(tsk_img_read(img.info(), 0, buf, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(img.unreadable_reads(), 1);
  // The read stopped at byte 3 of 8, which is short of the end, so it must not count as one past
  // it.
  EXPECT_EQ(img.past_end_reads(), 0);

}

TEST(ReaderImg, ReaderErrorsReachTheLibrary) {
  BytesReader inner(Bytes(4096, 1));
  auto faulty = std::make_shared<testing::FaultyReader>(inner);
  faulty->fail_range(1024, 2048);
  ReaderImg img(faulty);
  char buf[512];
  EXPECT_EQ(tsk_img_read(img.info(), 0, buf, 512), 512);
  // Clears the library's error state, so the code and text checked below can only come from the
  // failing read.
  tsk_error_reset();
  EXPECT_EQ(tsk_img_read(img.info(), 1536, buf, 512), -1);
  EXPECT_EQ(tsk_error_get_errno(), static_cast<uint32_t>(TSK_ERR_IMG_READ));
  EXPECT_NE(std::string(tsk_error_get_errstr()).find("nicht lesbarer Sektor bei Byte 1536"), std::string::npos);
  EXPECT_TRUE(img.last_read_error());
  // Bytes 1500 to 1509 lie in the failing range. The direct path throws the reader's error where
  // the library path returns -1.
  EXPECT_THROW(img.read(1500, 10), OsError);
}

TEST(ReaderImg, CloseLetsGoOfTheReaderOnce) {
  auto reader = bytes_reader("some bytes");
  std::weak_ptr<BytesReader> watch = reader;
  {
    // The reader is moved in, so the image holds the only reference. A copy kept here would stop
    // the weak_ptr from ever expiring.
    ReaderImg img(std::move(reader));
    EXPECT_FALSE(watch.expired());
    img.close();
    EXPECT_TRUE(img.closed());
    EXPECT_TRUE(watch.expired());
    img.close();  // nothing more
    char buf[512];
    // After close there is no reader left to ask, so both paths must fail cleanly: -1 for the
    // library, an exception for the direct read.
    EXPECT_EQ(tsk_img_read(img.info(), 0, buf, 512), -1);
    EXPECT_THROW(img.read(0, 4), std::runtime_error);
  }
  // A RawReader under the image gets its descriptor closed.
  TempDir dir;
  testing::write_file(dir.file("m.img"), Bytes(8192, 7));
  // The test keeps its own reference this time. The reader outlives the image, so the throw at the
  // end shows that destroying the image closed it, not merely released it.
  auto raw = std::make_shared<RawReader>(dir.file("m.img"));
  {
    ReaderImg img(raw);
    char buf[16];
    ASSERT_EQ(tsk_img_read(img.info(), 0, buf, 16), 16);
  }
  EXPECT_THROW(raw->pread(0, 16), OsError);
}

// A small FAT image made with the standard tools, read by The Sleuth Kit
// entirely through the program's reader.
TEST(ReaderImg, SleuthKitOpensAFatFilesystemFromMemory) {
  std::string mkfs = testing::find_program("mkfs.fat");
  std::string mmd = testing::find_program("mmd");
  std::string mcopy = testing::find_program("mcopy");
  if (mkfs.empty() || mmd.empty() || mcopy.empty()) GTEST_SKIP() << "mkfs.fat or mtools missing";
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  TempDir dir;
  std::string image = dir.file("card.img");
  std::string photo = dir.file("IMG_0001.JPG");
  Bytes content(70000);
  // The fixed seed gives the same content on each run, and random bytes make a misplaced cluster
  // show up in the comparison.
  std::mt19937 gen(3);
  for (auto& b : content) b = static_cast<std::uint8_t>(gen());
  testing::write_file(photo, content);
  std::string log;
  // With -C, mkfs.fat creates the file itself and counts its size in 1024-byte blocks, so 4096
  // makes 4 MiB.
  ASSERT_EQ(testing::run_program({mkfs, "-C", "-n", "CARD", image, "4096"}, &log), 0) << log;
  ASSERT_EQ(testing::run_program({mmd, "-i", image, "::/DCIM"}, &log), 0) << log;
  ASSERT_EQ(testing::run_program({mcopy, "-i", image, photo, "::/DCIM/IMG_0001.JPG"}, &log), 0) << log;

  auto reader = std::make_shared<BytesReader>(testing::read_file(image));
  ReaderImg img(reader);
  // Offset 0, because mkfs.fat wrote the filesystem straight into the file without a partition
  // table.
  TSK_FS_INFO* fs = tsk_fs_open_img(img.info(), 0, TSK_FS_TYPE_DETECT);
  ASSERT_NE(fs, nullptr) << tsk_error_get();
  EXPECT_TRUE(TSK_FS_TYPE_ISFAT(fs->ftype));
  TSK_FS_FILE* file = tsk_fs_file_open(fs, nullptr, "/DCIM/IMG_0001.JPG");
  ASSERT_NE(file, nullptr) << tsk_error_get();
  ASSERT_NE(file->meta, nullptr);
  EXPECT_EQ(file->meta->size, static_cast<TSK_OFF_T>(content.size()));
  Bytes got(content.size());
  ssize_t n = tsk_fs_file_read(file, 0, reinterpret_cast<char*>(got.data()), got.size(), TSK_FS_FILE_READ_FLAG_NONE);
  EXPECT_EQ(n, static_cast<ssize_t>(content.size()));
  EXPECT_EQ(got, content);
  // The file goes before the filesystem it belongs to, and both before img, which they read
  // through and which is destroyed at the end of the scope.
  tsk_fs_file_close(file);
  tsk_fs_close(fs);
}

TEST(ReaderImg, StructureReadsGetUnreadableSectorsFromTheirCopyOrAsZerosAndTheCacheForgetsThem) {
  // 64 KiB: sector 10 unreadable and kept again at sector 100; sector 20
  // unreadable with a copy at sector 30 that is unreadable too; sector 40
  // unreadable without a copy.
  Bytes data(65536);
  // i * 7 alone repeats every 256 bytes and would make all sectors equal. Adding i / 512 gives
  // each of the 128 sectors its own content, so data from a wrong sector is noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 512 + 1);
  for (std::size_t i = 0; i < 512; ++i) data[100 * 512 + i] = data[10 * 512 + i];
  auto dev = std::make_shared<testing::FakeDevice>(std::make_shared<const Bytes>(data));
  for (int s : {10, 20, 30, 40}) dev->fail_range(s * 512, s * 512 + 512);
  ReaderImg img(dev);
  // Each entry is start, end and the start of the copy. Sector 40 has none.
  img.add_copies({{10 * 512, 11 * 512, 100 * 512}, {20 * 512, 21 * 512, 30 * 512}});
  std::vector<char> buf(65536);
  {
    // Copies and zeros are served only while this guard lives, hence the inner block: the content
    // read further down must run without it.
    StructureReads structure(img.info());
    ImgReadWatch watch(img.info());
    ASSERT_EQ(tsk_img_read(img.info(), 0, buf.data(), 60 * 512), 60 * 512);
    Bytes want(data.begin(), data.begin() + 60 * 512);
    // Sector 10 is absent here because its copy at 100 is readable and supplies the true bytes.
    // Sector 30 is zeroed in its own right, as it also lies within the 60 sectors read.
    for (int s : {20, 30, 40}) std::fill(want.begin() + s * 512, want.begin() + s * 512 + 512, 0);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const std::uint8_t*>(buf.data())));
    EXPECT_TRUE(watch.met_unreadable());
    // One byte inside a zero-filled sector is enough to count as missed, while a range filled from
    // its copy does not count.
    EXPECT_TRUE(watch.missed({{20 * 512, 20 * 512 + 1}}));
    EXPECT_FALSE(watch.missed({{10 * 512, 11 * 512}}));
  }
  ASSERT_EQ(img.zero_filled().size(), 3u);
  EXPECT_EQ(img.zero_filled()[0].start, 20 * 512);
  EXPECT_EQ(img.zero_filled()[1].start, 30 * 512);
  EXPECT_EQ(img.zero_filled()[2].start, 40 * 512);
  EXPECT_EQ(img.bytes_from_copies(), 512);
  // A later read of content (no guard) never gets the zeros the library's
  // cache held: it ends at the unreadable sector.
  std::fill(buf.begin(), buf.end(), 'x');
  // Sectors 35 to 39 are readable and 40 is not, so 5 of the 10 sectors asked for come back: 2560
  // bytes.
  const ssize_t got = tsk_img_read(img.info(), 35 * 512, buf.data(), 10 * 512);
  EXPECT_EQ(got, 5 * 512);
  EXPECT_LE(dev->most_asks(), 2);
}

#else

// load_sleuthkit stays callable in such a build and returns an ordinary load error, so callers can
// handle it like a failed load.
TEST(SleuthKitLoad, BuildWithoutTheLibraryReportsItMissing) {
  auto tsk = load_sleuthkit();
  ASSERT_TRUE(tsk.error);
  EXPECT_EQ(tsk.error->kind, "LibraryMissing");
  EXPECT_FALSE(tsk.library_file);
}

#endif

}  // namespace
}  // namespace pixelfund
