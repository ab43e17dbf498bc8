/*
 * Builds small disk images with the system's filesystem tools and checks what the allocation map
 * answers for offsets in them: existing (false), deleted (true) or undecided (no value). Pictures
 * with distinct contents go in through the tools and are then searched for in the raw image, so
 * the expected offsets come from the bytes, not from the code under test. Several tests hand the
 * same image to make_deleted_checker, whose answers and method text must agree with the map. Tests
 * skip when a tool is missing, and a failed build step ends the test before the image is read.
 */
#include "fsscan/deleted_state.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

#if PIXELFUND_HAVE_TSK

namespace pixelfund {
namespace {

using testing::TempDir;
using testing::find_program;
using testing::read_file;
using testing::run_program;
using testing::write_file;

// Distinct, recognisable contents: a marker text, then pseudo-random bytes.
Bytes picture(const std::string& marker, std::size_t n) {
  // The marker is copied whole, so the result is longer than `n` if the marker is. It also seeds
  // the generator, so pictures with different markers differ in the bytes after the marker too.
  Bytes b(marker.begin(), marker.end());
  std::uint32_t x = 2166136261u;
  for (char c : marker) x = (x ^ static_cast<std::uint8_t>(c)) * 16777619u;
  while (b.size() < n) {
    x = x * 1664525u + 1013904223u;
    b.push_back(static_cast<std::uint8_t>(x >> 24));
  }
  return b;
}

// Offset of the only occurrence of `needle` in the image file, or -1.
std::int64_t offset_in(const Bytes& image, const Bytes& needle) {
  // Compares just the first 64 bytes, so `needle` must hold at least that many. The rest need not
  // follow in one piece in the image for the start to be found.
  auto it = std::search(image.begin(), image.end(), needle.begin(), needle.begin() + 64);
  if (it == image.end()) return -1;
  return static_cast<std::int64_t>(it - image.begin());
}

// A disk image with a 4 MiB FAT partition at sector 2048 holding KEEP.JPG
// (`keep`) and a second partition of `sectors` sectors at sector 12288 that
// holds no filesystem (callers may put one there).
void make_fat_and_other_partition(const TempDir& dir, const std::string& image, int sectors,
                                  const Bytes& keep) {
  // The file ends exactly where the second partition ends: with 16384 sectors it has (12288 +
  // 16384) * 512 = 14680064 bytes.
  write_file(image, Bytes(static_cast<std::size_t>(12288 + sectors) * 512, 0));
  std::string log;
  // The first partition covers sectors 2048 to 10239. Sectors 10240 to 12287 lie between the two
  // and belong to neither.
  const std::string table = "label: dos\nstart=2048, size=8192, type=c\nstart=12288, size=" +
                            std::to_string(sectors) + ", type=83\n";
  write_file(dir.file("table"), Bytes(table.begin(), table.end()));
  // sfdisk reads the table from standard input, hence the shell for the redirection. The arguments
  // after the script arrive as $0, $1 and $2, so paths with spaces need no further quoting.
  ASSERT_EQ(run_program({"/bin/sh", "-c", "\"$0\" --no-reread -q \"$1\" < \"$2\"", find_program("sfdisk"),
                         image, dir.file("table")},
                        &log),
            0)
      << log;
  // The offset counts sectors here, while the size counts KiB: 4096 KiB are the 8192 sectors of
  // the partition. A larger size would run past its end.
  ASSERT_EQ(run_program({find_program("mkfs.fat"), "--offset=2048", "-n", "CARD", image, "4096"}, &log), 0)
      << log;
  write_file(dir.file("keep.jpg"), keep);
  // mtools takes the offset in bytes: 2048 * 512 = 1048576, the same place that mkfs.fat was given
  // in sectors.
  ASSERT_EQ(run_program({find_program("mcopy"), "-i", image + "@@1048576", dir.file("keep.jpg"), "::/KEEP.JPG"},
                        &log),
            0)
      << log;
}

// Three pictures of one size on a filesystem image: one that exists, one
// deleted and one moved to the trash folder.
struct ThreePictures {
  std::size_t size;
  Bytes keep, gone, trash;
};

// A filesystem image holding the three pictures, made with the tools named.
struct FsImageCase {
  const char* name;
  // Looked up before `make` runs; one missing tool skips this case and leaves the other
  // filesystem's case running.
  std::vector<const char*> tools;
  std::size_t picture_size;
  // Uses fatal assertions, which leave just the function they stand in. The caller has to wrap the
  // call in ASSERT_NO_FATAL_FAILURE, or it would go on with a half-made image.
  void (*make)(const TempDir& dir, const std::string& image, const ThreePictures& p);
};

// Makes a 4096 KiB FAT image without a partition table. mkfs.fat creates the file itself because
// of -C, so `image` must not exist yet.
void make_fat_image(const TempDir& dir, const std::string& image, const ThreePictures& p) {
  write_file(dir.file("keep.jpg"), p.keep);
  write_file(dir.file("gone.jpg"), p.gone);
  write_file(dir.file("trash.jpg"), p.trash);
  std::string log;
  ASSERT_EQ(run_program({find_program("mkfs.fat"), "-C", "-n", "CARD", image, "4096"}, &log), 0) << log;
  ASSERT_EQ(run_program({find_program("mmd"), "-i", image, "::/DCIM", "::/.Trashes", "::/.Trashes/501"}, &log),
            0)
      << log;
  const std::string mcopy = find_program("mcopy");
  ASSERT_EQ(run_program({mcopy, "-i", image, dir.file("keep.jpg"), "::/DCIM/KEEP.JPG"}, &log), 0) << log;
  ASSERT_EQ(run_program({mcopy, "-i", image, dir.file("gone.jpg"), "::/DCIM/GONE.JPG"}, &log), 0) << log;
  ASSERT_EQ(run_program({mcopy, "-i", image, dir.file("trash.jpg"), "::/.Trashes/501/T.JPG"}, &log), 0)
      << log;
  // Deleting comes last: a file copied in afterwards could be given the freed clusters, and the
  // deleted picture's bytes would no longer be found in the image.
  ASSERT_EQ(run_program({find_program("mdel"), "-i", image, "::/DCIM/GONE.JPG"}, &log), 0) << log;
}

// mkfs.ext4 fills the new filesystem from the folder `root` without mounting it, so no special
// rights are needed. debugfs then removes one picture inside the image; its blocks become free but
// keep their bytes, which the test searches for.
void make_ext4_image(const TempDir& dir, const std::string& image, const ThreePictures& p) {
  std::filesystem::create_directories(dir.file("root/DCIM"));
  std::filesystem::create_directories(dir.file("root/.Trash-1000/files"));
  write_file(dir.file("root/DCIM/keep.jpg"), p.keep);
  write_file(dir.file("root/DCIM/gone.jpg"), p.gone);
  write_file(dir.file("root/.Trash-1000/files/t.jpg"), p.trash);
  std::string log;
  ASSERT_EQ(run_program({find_program("mkfs.ext4"), "-q", "-F", "-b", "1024", "-d", dir.file("root"), image,
                         "4096"},
                        &log),
            0)
      << log;
  ASSERT_EQ(run_program({find_program("debugfs"), "-w", "-R", "rm /DCIM/gone.jpg", image}, &log), 0) << log;
}

// The name becomes both the suffix of the test's name and part of each picture's marker, so it may
// hold nothing but letters, digits and underscores.
const FsImageCase kFsImages[] = {
    {"Fat", {"mkfs.fat", "mmd", "mcopy", "mdel"}, 20000, make_fat_image},
    {"Ext4", {"mkfs.ext4", "debugfs"}, 30000, make_ext4_image},
};

class AllocationMapOfFilesystem : public ::testing::TestWithParam<FsImageCase> {};

TEST_P(AllocationMapOfFilesystem, ExistingDeletedAndTrashedPictures) {
  const FsImageCase& c = GetParam();
  std::string missing;
  for (const char* tool : c.tools)
    if (find_program(tool).empty()) missing += std::string(" ") + tool;
  if (!missing.empty()) GTEST_SKIP() << "missing:" << missing;
  TempDir dir;
  const std::string image = dir.file("card.img");
  const std::string fs = c.name;
  const ThreePictures p{c.picture_size, picture(fs + "-KEEP", c.picture_size),
                        picture(fs + "-GONE", c.picture_size), picture(fs + "-TRASH", c.picture_size)};
  // Nothing below makes sense on an incomplete image, so a fatal failure in the builder ends the
  // test here.
  ASSERT_NO_FATAL_FAILURE(c.make(dir, image, p));

  const Bytes img = read_file(image);
  // All three must be found in the raw bytes, the deleted one included. Otherwise -1 would go into
  // the map as an offset and the checks below would say nothing about the pictures.
  const std::int64_t at_keep = offset_in(img, p.keep);
  const std::int64_t at_gone = offset_in(img, p.gone);
  const std::int64_t at_trash = offset_in(img, p.trash);
  ASSERT_GE(at_keep, 0);
  ASSERT_GE(at_gone, 0);
  ASSERT_GE(at_trash, 0);

  std::vector<std::string> texts;
  auto map = build_allocation_map(image, [] { return false; },
                                  [&](const std::string& t) { texts.push_back(t); });
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->unknown.empty());
  EXPECT_TRUE(texts.empty());  // far fewer than 2000 files
  EXPECT_EQ(map->is_deleted(at_keep), false);
  // The last byte as well as the first must be occupied. This counts on the picture lying in one
  // piece, as it does when it is written to a fresh filesystem.
  EXPECT_EQ(map->is_deleted(at_keep + static_cast<std::int64_t>(p.size) - 1), false);
  EXPECT_EQ(map->is_deleted(at_gone), true);
  // The trashed picture is still an ordinary file for the filesystem; its place below .Trashes or
  // .Trash-1000 makes the map count it as deleted.
  EXPECT_EQ(map->is_deleted(at_trash), true);

  // The checker over the same image decides every find by the map.
  BytesReader reader(img);
  auto res = make_deleted_checker(image, reader, [] { return false; });
  EXPECT_EQ(res.method, "über die Belegung des Dateisystems");
  // An offset and a size are enough for the check; the same item is moved from picture to picture.
  FoundItem f;
  f.offset = at_keep;
  f.size = static_cast<std::int64_t>(p.size);
  EXPECT_EQ(res.check(f), false);
  f.offset = at_gone;
  EXPECT_EQ(res.check(f), true);
  f.offset = at_trash;
  EXPECT_EQ(res.check(f), true);

  // A stop request during the walk gives no map at all.
  EXPECT_FALSE(build_allocation_map(image, [] { return true; }));
}

// The empty prefix leaves the case name as the one addition, as in
// ExistingDeletedAndTrashedPictures/Fat.
INSTANTIATE_TEST_SUITE_P(, AllocationMapOfFilesystem, ::testing::ValuesIn(kFsImages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AllocationMapBuild, UnreadablePartitionBecomesTheUnknownRange) {
  std::string sfdisk = find_program("sfdisk");
  std::string mkfs = find_program("mkfs.fat");
  std::string mcopy = find_program("mcopy");
  if (sfdisk.empty() || mkfs.empty() || mcopy.empty()) GTEST_SKIP() << "sfdisk or mtools missing";
  TempDir dir;
  const std::string image = dir.file("disk.img");
  const Bytes keep = picture("PART-KEEP", 9000);
  ASSERT_NO_FATAL_FAILURE(make_fat_and_other_partition(dir, image, 16384, keep));

  const Bytes img = read_file(image);
  const std::int64_t at_keep = offset_in(img, keep);
  ASSERT_GE(at_keep, 1048576);

  auto map = build_allocation_map(image, [] { return false; });
  ASSERT_TRUE(map);
  // The range is the second partition in bytes, its end exclusive: 12288 + 16384 = 28672 sectors.
  EXPECT_EQ(map->unknown, (std::vector<ByteRange>{{12288 * 512, 28672 * 512}}));
  EXPECT_EQ(map->is_deleted(at_keep), false);
  EXPECT_EQ(map->is_deleted(12288 * 512), std::nullopt);
  // The first byte behind the unknown range is in no filesystem and no existing file, so it counts
  // as deleted. An end taken as inclusive would give no value here.
  EXPECT_EQ(map->is_deleted(28672 * 512), true);

  // An image file has no mounted volumes: only the map decides.
  BytesReader reader(img);
  auto res = make_deleted_checker(image, reader, [] { return false; });
  EXPECT_EQ(res.method, "teilweise (ein Bereich hat ein nicht lesbares Dateisystem, z. B. APFS)");
  FoundItem f;
  f.offset = at_keep;
  f.size = 9000;
  EXPECT_EQ(res.check(f), false);
  // An offset 4096 bytes into the unreadable partition: the checker must pass on the map's missing
  // answer and not turn it into "deleted".
  f.offset = 12288 * 512 + 4096;
  EXPECT_EQ(res.check(f), std::nullopt);
}

TEST(AllocationMapBuild, FilesystemWhoseRootCannotBeReadBecomesAnUnknownRange) {
  std::string sfdisk = find_program("sfdisk");
  std::string mkfat = find_program("mkfs.fat");
  std::string mcopy = find_program("mcopy");
  std::string mkext = find_program("mkfs.ext4");
  std::string debugfs = find_program("debugfs");
  if (sfdisk.empty() || mkfat.empty() || mcopy.empty() || mkext.empty() || debugfs.empty())
    GTEST_SKIP() << "sfdisk, mtools or e2fsprogs missing";
  TempDir dir;
  std::string log;
  // An ext4 filesystem that opens, but whose root folder points at no data.
  const std::string ext = dir.file("ext.img");
  // 4M equals 8192 sectors, the size of the second partition into which this image is copied
  // further down.
  ASSERT_EQ(run_program({mkext, "-q", "-F", ext, "4M"}, &log), 0) << log;
  // Inode 2 is the root folder on ext filesystems; debugfs takes an inode number in angle
  // brackets. The superblock stays intact, so opening works and just the walk from the root fails.
  ASSERT_EQ(run_program({debugfs, "-w", "-R", "sif <2> block[0] 0", ext}, &log), 0) << log;

  // Alone on a medium: no map, and the checker is built all the same.
  auto alone = build_allocation_map(ext, [] { return false; });
  EXPECT_FALSE(alone);
  BytesReader zeros(Bytes(4096, 0));
  auto res = make_deleted_checker(ext, zeros, [] { return false; });
  EXPECT_EQ(res.method, std::nullopt);

  // Beside a readable FAT partition: its partition is undecided.
  const std::string image = dir.file("disk.img");
  const Bytes keep = picture("ROOT-KEEP", 9000);
  ASSERT_NO_FATAL_FAILURE(make_fat_and_other_partition(dir, image, 8192, keep));
  Bytes img = read_file(image);
  const Bytes ext_bytes = read_file(ext);
  // The copy fills sectors 12288 to 20479, up to the last byte of `img`. A bigger ext image would
  // write past the end of the vector.
  std::copy(ext_bytes.begin(), ext_bytes.end(), img.begin() + 12288 * 512);
  // The map is built from the path, so the changed bytes have to be in the file before the call.
  write_file(image, img);
  const std::int64_t at_keep = offset_in(img, keep);
  ASSERT_GE(at_keep, 1048576);

  auto map = build_allocation_map(image, [] { return false; });
  ASSERT_TRUE(map);
  EXPECT_EQ(map->unknown, (std::vector<ByteRange>{{12288 * 512, 20480 * 512}}));
  EXPECT_EQ(map->is_deleted(at_keep), false);
  EXPECT_EQ(map->is_deleted(12288 * 512 + 4096), std::nullopt);
  BytesReader reader(img);
  auto part = make_deleted_checker(image, reader, [] { return false; });
  EXPECT_EQ(part.method, "teilweise (ein Bereich hat ein nicht lesbares Dateisystem, z. B. APFS)");
}

TEST(AllocationMapBuild, StatusEveryTwoThousandCountedFiles) {
  std::string mkfs = find_program("mkfs.ext4");
  if (mkfs.empty()) GTEST_SKIP() << "e2fsprogs missing";
  TempDir dir;
  std::filesystem::create_directories(dir.file("root/DCIM"));
  // Empty files count as existing files although they occupy no bytes, which keeps the image
  // small.
  for (int i = 0; i < 2100; ++i) write_file(dir.file("root/DCIM/f" + std::to_string(i)), Bytes{});
  const std::string image = dir.file("disk.img");
  std::string log;
  // -N sets the number of inodes; 4096 leave room for the 2100 files, the folders and the
  // filesystem's own.
  ASSERT_EQ(run_program({mkfs, "-q", "-F", "-N", "4096", "-d", dir.file("root"), image, "16M"}, &log), 0)
      << log;
  std::vector<std::string> texts;
  auto map = build_allocation_map(image, [] { return false; },
                                  [&](const std::string& t) { texts.push_back(t); });
  ASSERT_TRUE(map);
  // With 2100 files the count passes 2000 once and never reaches 4000, so exactly one text is
  // expected and none at the end of the walk.
  EXPECT_EQ(texts, (std::vector<std::string>{"Belegte Bereiche ermitteln … 2000 vorhandene Dateien"}));
}

TEST(AllocationMapBuild, DirectoryLoopsOnTheMediumEndTheWalk) {
  std::string mkfs = find_program("mkfs.ext4");
  std::string debugfs = find_program("debugfs");
  if (mkfs.empty() || debugfs.empty()) GTEST_SKIP() << "e2fsprogs missing";
  TempDir dir;
  std::filesystem::create_directories(dir.file("root/A/B"));
  const Bytes keep = picture("LOOP-KEEP", 5000);
  write_file(dir.file("root/A/B/keep.jpg"), keep);
  const std::string image = dir.file("disk.img");
  std::string log;
  ASSERT_EQ(run_program({mkfs, "-q", "-F", "-b", "1024", "-d", dir.file("root"), image, "2048"}, &log), 0)
      << log;
  // Entries that point back to an ancestor folder and to the root.
  const std::string cmds = "ln /A /A/B/up\nln / /A/B/top\n";
  // debugfs writes such links to folders straight into the image; a mounted filesystem would
  // refuse them. A walk that followed them blindly would go round /A/B/up/B/up without end.
  write_file(dir.file("cmds"), Bytes(cmds.begin(), cmds.end()));
  ASSERT_EQ(run_program({debugfs, "-w", "-f", dir.file("cmds"), image}, &log), 0) << log;

  const Bytes img = read_file(image);
  const std::int64_t at_keep = offset_in(img, keep);
  ASSERT_GE(at_keep, 0);
  auto map = build_allocation_map(image, [] { return false; });
  ASSERT_TRUE(map);
  // Ending is not enough: the picture inside the loop must still be recorded as existing.
  EXPECT_EQ(map->is_deleted(at_keep), false);
}

TEST(AllocationMapBuild, NoMapWithoutAReadableFilesystem) {
  TempDir dir;
  write_file(dir.file("zero.img"), Bytes(1 << 20, 0));
  int calls = 0;
  auto count = [&](const std::string&) { ++calls; };
  EXPECT_FALSE(build_allocation_map(dir.file("zero.img"), [] { return false; }, count));
  // A path that cannot be opened gives no map instead of an exception, the same answer as for a
  // medium without a filesystem.
  EXPECT_FALSE(build_allocation_map(dir.file("missing.img"), [] { return false; }, count));
  EXPECT_EQ(calls, 0);

  // No map, no index for an image file: every find stays undecided.
  BytesReader reader(Bytes(4096, 0));
  auto res = make_deleted_checker(dir.file("zero.img"), reader, [] { return false; });
  EXPECT_EQ(res.method, std::nullopt);
  FoundItem f;
  f.offset = 512;
  f.size = 100;
  EXPECT_EQ(res.check(f), std::nullopt);
}

}  // namespace
}  // namespace pixelfund

#endif  // PIXELFUND_HAVE_TSK
