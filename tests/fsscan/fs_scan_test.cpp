/*
 * Checks the file system scan against real images: the tests fill FAT, ext4, ISO 9660 and NTFS
 * volumes with ordinary command-line tools, then compare the finds with the bytes put in. In most
 * tests random_bytes makes the content, run calls the tools, and scan collects what fs_scan
 * reports into a Scan, whose finds are then read back or matched by path. Some tests change
 * directory entries in the raw image to get folder graphs that the tools would not make. The name
 * and metadata tests run in every build, while the rest depend on PIXELFUND_HAVE_TSK, whose other
 * branch expects LibraryMissing. A test whose tools are not installed is skipped.
 */
#include "fsscan/fs_scan.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsscan/deleted_state.h"
#include "media/errors.h"
#include "tests/support/find_status_name.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"

#if PIXELFUND_HAVE_TSK
#include "fsscan/tsk_image.h"
#endif

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn below, so
// that the child gets this process's environment.
extern char** environ;

namespace pixelfund {
namespace {

using testing::TempDir;

// One U+FFFD (EF BF BD) stands for the longest valid start of a sequence, so the cut E2 82 gives
// one. Bytes that cannot begin or continue a sequence get one each: A0 may not follow ED, so ED A0
// 80 gives three.
TEST(FsScanNames, NameBytesDecodeAsUtf8WithReplacement) {
  // Some literals are split, as in "\x9F" "e.jpg", because a hex escape takes in every hex digit
  // that follows it, and the e of the name would become part of the byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"Gr\xC3\xBC\xC3\x9F" "e.jpg", "Gr\xC3\xBC\xC3\x9F" "e.jpg"},
      {"bad\xFF\xFEname.jpg", "bad\xEF\xBF\xBD\xEF\xBF\xBDname.jpg"},
      {"cut\xE2\x82", "cut\xEF\xBF\xBD"},                     // truncated sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                         // broken in the middle
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x93\xB7.jpg", "\xF0\x9F\x93\xB7.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(_decode_name(c.in), c.out) << c.in;
}

// Across the table, metadata is taken only if the name or the record is unallocated. If both are,
// NTFS also wants the record's number equal to the name's or one above it, modulo 65536: 1 and 2
// pass, 0xFFFF and 0 pass, 1 and 3 do not. If just one of them is unallocated, the numbers do not
// decide.
TEST(MetaByAddress, TakenWhenItIsTheDeletedFilesOwnOrAnotherFilesNow) {
  struct Case {
    bool ntfs, name_unalloc, meta_unalloc;
    std::uint32_t name_seq, meta_seq;
    bool taken;
  } cases[] = {
      {true, true, true, 1, 2, true},         // deleted: the record's number one above
      {true, true, true, 7, 7, true},
      {true, true, true, 0xFFFF, 0, true},    // the 16-bit number wraps around
      {true, true, true, 1, 3, false},        // used again and freed again since
      {true, true, true, 2, 1, false},
      {true, false, true, 1, 2, true},        // a live name whose record was freed
      {true, true, false, 1, 2, true},        // reused by another file: overwritten
      {true, false, false, 1, 2, false},      // a live name, another file's record
      {false, true, true, 0, 9, true},        // only NTFS numbers its records
      {false, false, false, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_meta_by_address(c.ntfs, c.name_unalloc, c.meta_unalloc, c.name_seq, c.meta_seq), c.taken)
        << c.ntfs << c.name_unalloc << c.meta_unalloc << " " << c.name_seq << " " << c.meta_seq;
}

#if PIXELFUND_HAVE_TSK

// The same size and seed give the same bytes on every platform, because the standard fixes the
// output of mt19937. Tests use this to make two equal files from one seed, and distinct seeds
// where a file's bytes must be recognised in an image.
Bytes random_bytes(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 gen(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// True only if every tool is found. Tests ask this before they build anything, so a machine
// without the tools skips the test instead of failing halfway through an image.
bool have(std::initializer_list<const char*> tools) {
  for (const char* t : tools)
    if (testing::find_program(t).empty()) return false;
  return true;
}

// Takes a bare program name in argv[0], which must exist, and replaces it with the path found.
// ASSERT_EQ needs a function returning void and on failure leaves just this function: the caller
// carries on unless it checks for fatal failures itself, as with ASSERT_NO_FATAL_FAILURE.
void run(const std::vector<std::string>& argv) {
  std::vector<std::string> full = argv;
  full[0] = testing::find_program(argv[0]);
  std::string log;
  ASSERT_EQ(testing::run_program(full, &log), 0) << argv[0] << ": " << log;
}

// Runs argv with `input_file` as its standard input (for sfdisk scripts).
int run_with_input(const std::vector<std::string>& argv, const std::string& input_file) {
  // Unlike run, this needs a path in argv[0], since posix_spawn does not search PATH; the caller
  // passes the result of find_program. The child's output goes to /dev/null, so the exit code is
  // all that is left to judge it by.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // posix_spawn wants an array of non-const pointers ended by a null pointer. The pointers refer
  // to the strings in argv, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  // Released before rc is looked at, so the early return on a failed spawn does not leak it.
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  // A child ended by a signal has no exit code. It gives -1, like a failed spawn or wait, and so
  // cannot be taken for success.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What one scan delivered, in the order of delivery: the finds and the entry counts passed to the
// progress callback.
struct Scan {
  std::vector<FoundItem> items;
  std::vector<std::int64_t> progress;
  // The pointers lead into items, so the Scan must stay alive and items unchanged while the map is
  // in use; that is why tests keep the Scan in a variable of its own. If two finds share a path,
  // the later one replaces the earlier.
  std::map<std::string, const FoundItem*> by_path() const {
    std::map<std::string, const FoundItem*> m;
    for (const auto& i : items) m[i.path] = &i;
    return m;
  }
  // Sorted by byte value, so capitals come before small letters and "/Urlaub.jpg/inside.jpg"
  // before "/keep.jpg"; expected lists must be written in that order. Duplicates are kept, so a
  // picture listed twice makes a comparison fail.
  std::vector<std::string> paths() const {
    std::vector<std::string> p;
    for (const auto& i : items) p.push_back(i.path);
    std::sort(p.begin(), p.end());
    return p;
  }
};

// Takes the options by value because it puts in its own progress callback; one set by the caller
// is replaced. The stop callback always says no, so the walk runs to its end. Errors of fs_scan
// pass through to the test.
Scan scan(const std::string& path, std::int64_t min_size, FsScanOptions opts = {}, bool photo = true,
          bool raw = true) {
  Scan s;
  opts.progress = [&s](std::int64_t n) { s.progress.push_back(n); };
  fs_scan(path, photo, raw, min_size, [&s](FoundItem it) { s.items.push_back(std::move(it)); },
          [] { return false; }, opts);
  return s;
}

// A FAT card: a large and a small deleted picture in DCIM/100CANON, a deleted
// picture with a long name in the root, existing pictures (one in a
// directory named like a picture), a RAW file and files of other names.
struct FatCard {
  // Must be declared before image, whose initialiser calls dir.file: members are initialised in
  // the order of declaration.
  TempDir dir;
  std::string image = dir.file("card.img");
  // The three sizes lie on either side of the minimums used in the tests: 102400 lets through only
  // big, 40000 also small, and 30000 keep as well.
  Bytes big = random_bytes(2000000, 1);
  Bytes small = random_bytes(50000, 2);
  Bytes keep = random_bytes(30000, 3);

  // The variable tells mtools to skip its sanity checks of the image.
  FatCard() {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    testing::write_file(dir.file("big"), big);
    testing::write_file(dir.file("small"), small);
    testing::write_file(dir.file("keep"), keep);
    testing::write_file(dir.file("empty"), Bytes{});
    // With -C mkfs.fat creates the image file itself, and the size is in blocks of 1024 bytes, so
    // 8192 makes 8 MiB.
    run({"mkfs.fat", "-C", image, "8192"});
    run({"mmd", "-i", image, "::/DCIM", "::/DCIM/100CANON", "::/Urlaub.jpg"});
    run({"mcopy", "-i", image, dir.file("big"), "::/DCIM/100CANON/IMG_0001.JPG"});
    run({"mcopy", "-i", image, dir.file("small"), "::/DCIM/100CANON/IMG_0002.JPG"});
    run({"mcopy", "-i", image, dir.file("small"), "::/Ferien am Meer.JPG"});
    run({"mcopy", "-i", image, dir.file("keep"), "::/keep.jpg"});
    run({"mcopy", "-i", image, dir.file("keep"), "::/Urlaub.jpg/inside.jpg"});
    run({"mcopy", "-i", image, dir.file("keep"), "::/shot.cr2"});
    run({"mcopy", "-i", image, dir.file("keep"), "::/notes.txt"});
    run({"mcopy", "-i", image, dir.file("keep"), "::/README"});
    run({"mcopy", "-i", image, dir.file("empty"), "::/EMPTY.JPG"});
    // Deletion comes last on purpose. A copy made afterwards could take the freed clusters or
    // directory entries, and the deleted pictures would no longer be found intact as fs_good.
    run({"mdel", "-i", image, "::/DCIM/100CANON/IMG_0001.JPG", "::/DCIM/100CANON/IMG_0002.JPG",
         "::/Ferien am Meer.JPG", "::/EMPTY.JPG"});
  }
};

TEST(FsScan, FatCardStatusesFollowTheOptions) {
  if (!have({"mkfs.fat", "mmd", "mcopy", "mdel"})) GTEST_SKIP() << "mkfs.fat or mtools missing";
  FatCard card;
  // FAT keeps no first letter of a deleted short name; the library shows "_".
  const std::string big = "/DCIM/100CANON/_MG_0001.JPG";
  const std::string small = "/DCIM/100CANON/_MG_0002.JPG";
  const std::string ferien = "/Ferien am Meer.JPG";

  // The minimum of 102400 bytes leaves out the 50000-byte pictures, and without include_existing
  // the live files stay out too, so one find is left.
  auto def = scan(card.image, 102400);
  ASSERT_EQ(def.items.size(), 1u);
  const FoundItem& it = def.items[0];
  EXPECT_EQ(it.method, FindMethod::fs);
  EXPECT_EQ(it.path, big);
  EXPECT_EQ(it.name, "_MG_0001.JPG");
  EXPECT_EQ(it.ext, "jpg");
  EXPECT_EQ(it.size, 2000000);
  EXPECT_EQ(it.status, FindStatus::fs_good);
  EXPECT_EQ(it.deleted, std::optional<bool>(true));
  EXPECT_EQ(it.fsname, "FAT12");
  // The find carries the opened volume with it, which is what later lets read_fs_find work without
  // the scan.
  EXPECT_TRUE(it.content().volume);
  EXPECT_EQ(it.content().kind, ContentKind::runs);

  // Too small for the minimum: not listed, also with include_overwritten.
  FsScanOptions ow;
  ow.include_overwritten = true;
  EXPECT_EQ(scan(card.image, 102400, ow).paths(), std::vector<std::string>{big});

  // A deleted empty file is listed only with include_overwritten and no minimum.
  auto ow0_scan = scan(card.image, 0, ow);
  auto ow0 = ow0_scan.by_path();
  ASSERT_TRUE(ow0.count("/_MPTY.JPG"));
  EXPECT_EQ(ow0["/_MPTY.JPG"]->status, FindStatus::fs_empty);
  EXPECT_EQ(ow0["/_MPTY.JPG"]->size, 0);
  EXPECT_EQ(ow0["/_MPTY.JPG"]->deleted, std::optional<bool>(true));
  // The four are the large picture, the two small ones and the empty one. Live files are still
  // left out, because include_overwritten does not bring them in.
  EXPECT_EQ(ow0.size(), 4u);

  // The same minimum of 0 without include_overwritten: the empty picture drops out, and the three
  // with content remain.
  auto all_deleted = scan(card.image, 0);
  EXPECT_EQ(all_deleted.paths(), (std::vector<std::string>{big, small, ferien}));
  for (const auto& i : all_deleted.items) EXPECT_EQ(i.status, FindStatus::fs_good) << i.path;

  FsScanOptions ex;
  ex.include_existing = true;
  auto with_existing = scan(card.image, 0, ex);
  auto m = with_existing.by_path();
  // notes.txt and README are left out by their extensions. The folder Urlaub.jpg is not listed
  // itself although its name ends like a picture's, but it is entered and the picture inside is
  // found.
  EXPECT_EQ(with_existing.paths(),
            (std::vector<std::string>{big, small, ferien, "/Urlaub.jpg/inside.jpg", "/keep.jpg", "/shot.cr2"}));
  ASSERT_TRUE(m.count("/keep.jpg"));
  EXPECT_EQ(m["/keep.jpg"]->status, FindStatus::fs_exists);
  EXPECT_EQ(m["/keep.jpg"]->deleted, std::optional<bool>(false));
  EXPECT_EQ(m["/keep.jpg"]->size, 30000);
  // Files of a directory come before those below it.
  EXPECT_LT(std::find_if(with_existing.items.begin(), with_existing.items.end(),
                         [](const FoundItem& i) { return i.path == "/keep.jpg"; }) -
                with_existing.items.begin(),
            std::find_if(with_existing.items.begin(), with_existing.items.end(),
                         [](const FoundItem& i) { return i.path == "/Urlaub.jpg/inside.jpg"; }) -
                with_existing.items.begin());
  // Bigger minimum applies to existing files as well.
  EXPECT_EQ(scan(card.image, 40000, ex).paths(), (std::vector<std::string>{big, small, ferien}));
  // The minimum is inclusive: finds of exactly min_size bytes are listed.
  EXPECT_EQ(scan(card.image, 50000).paths(), (std::vector<std::string>{big, small, ferien}));
  // One byte above the size of the small pictures: 50000 is less than 50001, so both drop out and
  // only the large one stays.
  EXPECT_EQ(scan(card.image, 50001).paths(), std::vector<std::string>{big});
  EXPECT_EQ(scan(card.image, 30000, ex).paths(),
            (std::vector<std::string>{big, small, ferien, "/Urlaub.jpg/inside.jpg", "/keep.jpg", "/shot.cr2"}));
}

// When allowed_exts is set it replaces the photo and raw switches: {"txt"} lists notes.txt with
// both switches off, and an empty set lists nothing with both on. With nullopt the switches
// decide.
TEST(FsScan, ExtensionChoiceDecidesWhatIsListed) {
  if (!have({"mkfs.fat", "mmd", "mcopy", "mdel"})) GTEST_SKIP() << "mkfs.fat or mtools missing";
  FatCard card;
  struct Case {
    bool photo, raw;
    std::optional<ExtSet> allowed;
    std::vector<std::string> paths;
  } cases[] = {
      {true, false, std::nullopt, {"/Urlaub.jpg/inside.jpg", "/keep.jpg"}},
      {false, true, std::nullopt, {"/shot.cr2"}},
      {false, false, std::nullopt, {}},
      {true, true, ExtSet{"cr2"}, {"/shot.cr2"}},
      {false, false, ExtSet{"txt"}, {"/notes.txt"}},
      {true, true, ExtSet{}, {}},
  };
  for (const auto& c : cases) {
    FsScanOptions o;
    o.include_existing = true;
    o.allowed_exts = c.allowed;
    auto got = scan(card.image, 0, o, c.photo, c.raw);
    std::vector<std::string> existing;
    // The deleted pictures on the card are reported as well, so the comparison keeps just the
    // finds with status fs_exists.
    for (const auto& i : got.items)
      if (i.status == FindStatus::fs_exists) existing.push_back(i.path);
    std::sort(existing.begin(), existing.end());
    EXPECT_EQ(existing, c.paths) << c.photo << c.raw;
  }
}

TEST(FsScan, FindsReadThroughTheirHandleAfterTheScan) {
  if (!have({"mkfs.fat", "mmd", "mcopy", "mdel"})) GTEST_SKIP() << "mkfs.fat or mtools missing";
  FatCard card;
  FsScanOptions ex;
  ex.include_existing = true;
  auto s = scan(card.image, 0, ex);
  auto m = s.by_path();
  const FoundItem& del = *m.at("/DCIM/100CANON/_MG_0001.JPG");
  EXPECT_EQ(read_fs_find(del, 0, del.size), card.big);
  // A read that runs past the end is cut short: at offset 1999990 of 2000000 bytes just 10 of the
  // 100 wanted are left.
  EXPECT_EQ(read_fs_find(del, 1999990, 100), Bytes(card.big.end() - 10, card.big.end()));
  EXPECT_EQ(read_fs_find(del, 4096, 8), Bytes(card.big.begin() + 4096, card.big.begin() + 4104));
  // An offset at the end, a negative offset and a length of zero each give an empty result and not
  // an error.
  EXPECT_TRUE(read_fs_find(del, 2000000, 10).empty());
  EXPECT_TRUE(read_fs_find(del, -1, 10).empty());
  EXPECT_TRUE(read_fs_find(del, 0, 0).empty());
  const FoundItem& keep = *m.at("/keep.jpg");
  EXPECT_EQ(read_fs_find(keep, 0, 1 << 20), card.keep);
  // A default-made find does not come from a file system scan and has no volume to read from, so
  // this is an error of the caller and throws.
  EXPECT_THROW(read_fs_find(FoundItem{}, 0, 10), std::invalid_argument);

  // The finds alone keep the image open; it goes with the last of them.
  std::weak_ptr<FsVolume> hold = keep.content().volume;
  // This copy shares the volume with the original. After the clear below it is the sole owner, and
  // the references del and keep are dangling, so from there on only last and the bytes in card may
  // be used.
  FoundItem last = keep;
  s.items.clear();
  m.clear();
  EXPECT_FALSE(hold.expired());
  EXPECT_EQ(read_fs_find(last, 0, 100), Bytes(card.keep.begin(), card.keep.begin() + 100));
  // Assigning an empty find drops the last reference to the volume, so the weak pointer must now
  // have expired.
  last = FoundItem{};
  EXPECT_TRUE(hold.expired());
}

TEST(FsScan, Ext4DeletedOverwrittenAndOddNames) {
  if (!have({"mkfs.ext4", "debugfs"})) GTEST_SKIP() << "e2fsprogs missing";
  TempDir dir;
  const std::string tree = dir.file("tree");
  // The folder sub exists so that the later file c.bin gets its directory entry there. Written to
  // the root, it could overwrite the entry that old.jpg leaves behind.
  run({"mkdir", "-p", tree + "/DCIM/100CANON", tree + "/sub"});
  Bytes big = random_bytes(2000000, 4);
  testing::write_file(tree + "/DCIM/100CANON/IMG_0001.JPG", big);
  testing::write_file(tree + "/old.jpg", random_bytes(3000, 5));
  testing::write_file(tree + "/bad\xFF\xFEname.jpg", random_bytes(1000, 6));
  testing::write_file(tree + "/.jpg", random_bytes(1000, 7));
  // A name ending in a dot has no extension and must not be listed, while ".jpg" above counts as
  // having the extension jpg.
  testing::write_file(tree + "/name.", random_bytes(1000, 7));
  testing::write_file(dir.file("new"), random_bytes(5000, 8));
  const std::string image = dir.file("e.img");
  // The -d option copies the tree into the new file system, so nothing has to be mounted.
  run({"mkfs.ext4", "-q", "-F", "-d", tree, image, "8M"});
  // Delete two files, then give the freed inode of old.jpg to a new file in
  // another directory, so that old.jpg's name stays and points at it.
  testing::write_file(dir.file("cmds"),
                      testing::to_bytes("rm /old.jpg\ncd sub\nwrite " + dir.file("new") +
                                        " c.bin\nrm /DCIM/100CANON/IMG_0001.JPG\n"));
  // debugfs runs the commands in order. IMG_0001.JPG is removed after c.bin is written, so that no
  // later write can take its inode or blocks and it stays fs_good.
  run({"debugfs", "-w", "-f", dir.file("cmds"), image});

  auto def = scan(image, 102400);
  ASSERT_EQ(def.items.size(), 1u);
  EXPECT_EQ(def.items[0].path, "/DCIM/100CANON/IMG_0001.JPG");
  EXPECT_EQ(def.items[0].name, "IMG_0001.JPG");
  EXPECT_EQ(def.items[0].status, FindStatus::fs_good);
  EXPECT_EQ(def.items[0].size, 2000000);
  EXPECT_EQ(def.items[0].fsname, "ext4");

  FsScanOptions o;
  o.include_overwritten = true;
  o.include_existing = true;
  auto all = scan(image, 0, o);
  auto m = all.by_path();
  ASSERT_TRUE(m.count("/old.jpg")) << ::testing::PrintToString(all.paths());
  EXPECT_EQ(m["/old.jpg"]->status, FindStatus::fs_overwritten);
  // The name is old.jpg's but the size comes from the inode, which now belongs to c.bin: 5000
  // bytes, not the 3000 of the deleted picture. The find still counts as deleted because its name
  // is.
  EXPECT_EQ(m["/old.jpg"]->size, 5000);
  EXPECT_EQ(m["/old.jpg"]->deleted, std::optional<bool>(true));
  // FF and FE are each replaced by one U+FFFD. The file sits in the root, so its name is the path
  // without the leading slash.
  const std::string bad = "/bad\xEF\xBF\xBD\xEF\xBF\xBDname.jpg";
  ASSERT_TRUE(m.count(bad));
  EXPECT_EQ(m[bad]->name, bad.substr(1));
  EXPECT_EQ(m[bad]->status, FindStatus::fs_exists);
  ASSERT_TRUE(m.count("/.jpg"));
  EXPECT_EQ(m["/.jpg"]->ext, "jpg");
  EXPECT_FALSE(m.count("/name."));
  EXPECT_FALSE(m.count("/sub/c.bin"));
  // Without include_overwritten the reused name is not listed.
  FsScanOptions ex;
  ex.include_existing = true;
  EXPECT_FALSE(scan(image, 0, ex).by_path().count("/old.jpg"));
}

// Every entry walked is counted, not just listed finds: the .txt files yield no find. 397 + 2 =
// 399 stays below the first report, and 798 + 2 = 800 reaches the second one exactly.
TEST(FsScan, ProgressEveryFourHundredEntries) {
  if (!have({"mkfs.ext4"})) GTEST_SKIP() << "mkfs.ext4 missing";
  // The library lists lost+found and its virtual $OrphanFiles in the root
  // beside the files: files + 2 entries.
  for (int files : {397, 798}) {
    TempDir dir;
    const std::string tree = dir.file("tree");
    run({"mkdir", tree});
    for (int i = 0; i < files; ++i) testing::write_file(tree + "/f" + std::to_string(i) + ".txt", Bytes{});
    run({"mkfs.ext4", "-q", "-F", "-d", tree, dir.file("e.img"), "4M"});
    auto s = scan(dir.file("e.img"), 0);
    if (files == 397)
      EXPECT_TRUE(s.progress.empty());
    else
      EXPECT_EQ(s.progress, (std::vector<std::int64_t>{400, 800}));
  }
}

TEST(FsScan, StopEndsTheWalkWithoutError) {
  if (!have({"mkfs.fat", "mmd", "mcopy", "mdel"})) GTEST_SKIP() << "mkfs.fat or mtools missing";
  FatCard card;
  FsScanOptions ex;
  ex.include_existing = true;
  std::vector<FoundItem> got;
  bool stop = false;
  std::int64_t polls = 0;
  // The first find sets the flag, and the scan must see it before it delivers another, so exactly
  // one arrives.
  fs_scan(card.image, true, true, 0, [&](FoundItem it) { got.push_back(std::move(it)); stop = true; },
          [&] { ++polls; return stop; }, ex);
  EXPECT_EQ(got.size(), 1u);

  got.clear();
  // With the flag set from the start, the scan ends before any find. Neither case throws: stopping
  // is a normal end.
  stop = true;
  fs_scan(card.image, true, true, 0, [&](FoundItem it) { got.push_back(std::move(it)); },
          [&] { return stop; }, ex);
  EXPECT_TRUE(got.empty());
  // The callback for finds is required; a null one is refused with an exception.
  EXPECT_THROW(fs_scan(card.image, true, true, 0, nullptr, [] { return false; }), std::invalid_argument);
}

// Offset of the 8.3 directory entry `name83` (11 bytes, space-padded) of a
// directory in a FAT image.
std::size_t fat_dirent(const Bytes& img, const std::string& name83) {
  // Directory entries are 32 bytes long and start at multiples of 32 in the image. Bit 0x10 of the
  // attribute byte 11 marks a folder, which rules out files of the same name and long-name entries
  // (attribute 0x0F). The first match wins; without one the result is npos.
  for (std::size_t i = 0; i + 32 <= img.size(); i += 32)
    if (std::equal(name83.begin(), name83.end(), img.begin() + i) && (img[i + 11] & 0x10)) return i;
  return std::string::npos;
}

TEST(FsScan, DirectoryLoopOnADamagedCardEnds) {
  if (!have({"mkfs.fat", "mmd", "mcopy"})) GTEST_SKIP() << "mkfs.fat or mtools missing";
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  TempDir dir;
  const std::string image = dir.file("loop.img");
  testing::write_file(dir.file("pic"), random_bytes(5000, 12));
  run({"mkfs.fat", "-C", image, "2048"});
  run({"mmd", "-i", image, "::/LOOPA", "::/LOOPA/LOOPB"});
  run({"mcopy", "-i", image, dir.file("pic"), "::/LOOPA/X.JPG"});
  // LOOPB's entry is made to point at the clusters of LOOPA, its parent:
  // LOOPB then holds itself.
  Bytes img = testing::read_file(image);
  std::size_t a = fat_dirent(img, "LOOPA      ");
  std::size_t b = fat_dirent(img, "LOOPB      ");
  // Must hold before the patch below: npos + 26 would wrap round to 25 and the write would land in
  // the boot sector.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // Bytes 26 and 27 hold the low half of the first cluster number. That is the whole number on a
  // card this small, as the high half is used on FAT32 only.
  img[b + 26] = img[a + 26];
  img[b + 27] = img[a + 27];
  testing::write_file(image, img);

  // LOOPB is known by LOOPA's first cluster, so the folder is walked once.
  FsScanOptions ex;
  ex.include_existing = true;
  auto s = scan(image, 0, ex);
  // A walk that entered LOOPB would list the same picture again as /LOOPA/LOOPB/X.JPG, and so on
  // for each further turn.
  EXPECT_EQ(s.paths(), std::vector<std::string>{"/LOOPA/X.JPG"});
}

// A folder entry that leads back to the root is not walked: the root's
// pictures are listed once. On FAT32 the root is a cluster chain like any
// folder, and a damaged folder entry may point at its first cluster.
TEST(FsScan, EntryLeadingBackToTheRootListsTheRootOnce) {
  if (!have({"mkfs.fat", "mmd", "mcopy"})) GTEST_SKIP() << "mkfs.fat or mtools missing";
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  TempDir dir;
  const std::string image = dir.file("back.img");
  testing::write_file(dir.file("pic"), random_bytes(3000, 17));
  // FAT32 has to be forced with -F, since mkfs.fat would choose a smaller type for 40 MiB. On
  // FAT12 and FAT16 the root lies in a fixed area without a cluster number that an entry could
  // hold.
  run({"mkfs.fat", "-F", "32", "-C", image, "40960"});
  run({"mmd", "-i", image, "::/A", "::/A/BACK"});
  run({"mcopy", "-i", image, dir.file("pic"), "::/X.JPG"});
  run({"mcopy", "-i", image, dir.file("pic"), "::/A/Y.JPG"});
  Bytes img = testing::read_file(image);
  const std::size_t back = fat_dirent(img, "BACK       ");
  ASSERT_NE(back, std::string::npos);
  // The root's first cluster (boot sector offset 44) into BACK's entry
  // (high half at 20, low half at 26).
  for (int i : {0, 1}) {
    // The boot sector stores the number as four little-endian bytes at 44 to 47. The entry splits
    // it: 44 and 45 go to 26 and 27, 46 and 47 to 20 and 21.
    img[back + 26 + i] = img[44 + i];
    img[back + 20 + i] = img[46 + i];
  }
  testing::write_file(image, img);

  FsScanOptions ex;
  ex.include_existing = true;
  // Y.JPG shows that A itself was walked; X.JPG appears once and not again below /A/BACK.
  EXPECT_EQ(scan(image, 0, ex).paths(), (std::vector<std::string>{"/A/Y.JPG", "/X.JPG"}));
}

// A FAT card whose folder P holds `names` folder entries that all point at
// the first cluster of the folder S of `files` empty pictures.
struct FanInCard {
  TempDir dir;
  std::string image = dir.file("fan.img");

  // A method and not a constructor, because the ASSERT macros return from the function they stand
  // in, which a constructor does not allow. Callers wrap it in ASSERT_NO_FATAL_FAILURE so as not
  // to scan a half-made card.
  void build(int names, int files) {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    run({"mkfs.fat", "-C", image, "16384"});
    // All folders go into one mmd call, and all files into one mcopy call below, instead of
    // starting a program for each of the thousand or so names.
    std::vector<std::string> mmd{"mmd", "-i", image, "::/P", "::/S"};
    for (int i = 0; i < names; ++i) mmd.push_back("::/P/D" + std::to_string(i));
    run(mmd);
    run({"mkdir", dir.file("f")});
    std::vector<std::string> mcopy{"mcopy", "-i", image};
    for (int i = 0; i < files; ++i) {
      mcopy.push_back(dir.file("f/F" + std::to_string(i) + ".JPG"));
      testing::write_file(mcopy.back(), Bytes{});
    }
    mcopy.push_back("::/S/");
    run(mcopy);
    Bytes img = testing::read_file(image);
    const std::size_t s = fat_dirent(img, "S          ");
    ASSERT_NE(s, std::string::npos);
    int patched = 0;
    for (std::size_t i = 0; i + 32 <= img.size(); i += 32) {
      // Picks the folder entries named D and a number, such as "D1023" padded with spaces. P and S
      // do not match, and the pictures begin with F and lack the folder bit.
      if (img[i] != 'D' || !(img[i + 11] & 0x10)) continue;
      if (!std::all_of(img.begin() + i + 1, img.begin() + i + 11, [](std::uint8_t c) {
            return (c >= '0' && c <= '9') || c == ' ';
          }))
        continue;
      img[i + 26] = img[s + 26];
      img[i + 27] = img[s + 27];
      ++patched;
    }
    // Proves that each name was found and redirected exactly once; otherwise the folder counts in
    // the tests would say nothing about shared folders.
    ASSERT_EQ(patched, names);
    testing::write_file(image, img);
  }
};

// Damaged folder graphs cost each walk one pass over each folder: the
// counters show how many folders were read and held.
TEST(FolderGraphs, FolderReachedByManyNamesOnFatIsReadOnce) {
  if (!have({"mkfs.fat", "mmd", "mcopy"})) GTEST_SKIP() << "mkfs.fat or mtools missing";
  constexpr int N = 1024;
  FanInCard card;
  ASSERT_NO_FATAL_FAILURE(card.build(N, N));
  FsScanOptions ex;
  ex.include_existing = true;
  WalkCounts counts;
  ex.counts = &counts;
  auto s = scan(card.image, 0, ex);
  ASSERT_EQ(s.items.size(), static_cast<std::size_t>(N));
  // Each picture is listed under S's own path and not under one of the 1024 names in P that lead
  // to the same folder.
  for (const auto& i : s.items) EXPECT_TRUE(i.path.starts_with("/S/F")) << i.path;
  // The root, S and P; P's N entries and S's N files examined once.
  EXPECT_EQ(counts.dirs_read, 3);
  EXPECT_LE(counts.most_entries_held, N + 2);
  // With the step of 400 seen in the progress test this allows 2048 / 400 + 1 = 6 reports. Reading
  // S again for each name would examine over a million entries and give more than 2600.
  EXPECT_LE(s.progress.size(), static_cast<std::size_t>(2 * N / FS_PROGRESS_EVERY + 1));

  WalkCounts map_counts;
  // The allocation map makes its own walk over the folders, so it has to keep to the same limits.
  auto map = build_allocation_map(card.image, [] { return false; }, {}, &map_counts);
  ASSERT_TRUE(map);
  EXPECT_EQ(map_counts.dirs_read, 3);
  EXPECT_LE(map_counts.most_entries_held, N + 2);
}

// Each of the 14 levels can be reached as d or e, so there are 2^14 = 16384 paths to the picture.
// A walk that follows names instead of folders would read the deepest folder that many times.
TEST(FolderGraphs, ChainOfFoldersWithTwoNamesEachIsWalkedOnce) {
  if (!have({"mkfs.ext4", "debugfs"})) GTEST_SKIP() << "e2fsprogs missing";
  constexpr int LEVELS = 14;
  TempDir dir;
  std::string deep = dir.file("tree");
  std::string cmds;
  for (int level = 1; level <= LEVELS; ++level) {
    // The path inside the image, without the tree's location on disk. It is empty at level 1,
    // giving "ln /d /e", and "/d" at level 2, giving "ln /d/d /d/e".
    const std::string parent = deep.substr(dir.file("tree").size());
    deep += "/d";
    // A second name beside each folder of the chain.
    cmds += "ln " + parent + "/d " + parent + "/e\n";
  }
  run({"mkdir", "-p", deep});
  Bytes pic = random_bytes(3000, 15);
  testing::write_file(deep + "/x.jpg", pic);
  const std::string image = dir.file("e.img");
  run({"mkfs.ext4", "-q", "-F", "-d", dir.file("tree"), image, "4M"});
  testing::write_file(dir.file("cmds"), testing::to_bytes(cmds));
  // debugfs edits the image directly and can give a folder a second name, which link() on a
  // mounted ext4 refuses.
  run({"debugfs", "-w", "-f", dir.file("cmds"), image});

  FsScanOptions ex;
  ex.include_existing = true;
  WalkCounts counts;
  ex.counts = &counts;
  auto s = scan(image, 0, ex);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(read_fs_find(s.items[0], 0, 3000), pic);
  // The root, lost+found and the chain.
  EXPECT_EQ(counts.dirs_read, LEVELS + 2);

  WalkCounts map_counts;
  auto map = build_allocation_map(image, [] { return false; }, {}, &map_counts);
  ASSERT_TRUE(map);
  EXPECT_EQ(map_counts.dirs_read, LEVELS + 2);
  const Bytes img = testing::read_file(image);
  // Finds where the picture's bytes lie in the raw image, so that the map can be asked about a
  // place known to belong to a live file.
  auto at = std::search(img.begin(), img.end(), pic.begin(), pic.end());
  ASSERT_NE(at, img.end());
  EXPECT_EQ(map->is_deleted(at - img.begin()), false);
}

TEST(FolderGraphs, LiveFolderIsListedUnderItsOwnNameNotARemovedOne) {
  if (!have({"mkfs.ext4", "debugfs"})) GTEST_SKIP() << "e2fsprogs missing";
  TempDir dir;
  const std::string image = dir.file("e.img");
  testing::write_file(dir.file("pic"), random_bytes(5000, 16));
  run({"mkfs.ext4", "-q", "-F", image, "4M"});
  // Old's entry stays in the gap it leaves (Newer does not fit there), and
  // Newer gets Old's freed inode.
  testing::write_file(dir.file("cmds"), testing::to_bytes("mkdir Old\nmkdir B\nrmdir Old\nmkdir Newer\nwrite " +
                                                          dir.file("pic") + " Newer/x.jpg\n"));
  run({"debugfs", "-w", "-f", dir.file("cmds"), image});
  FsScanOptions all;
  all.include_existing = true;
  all.include_overwritten = true;
  auto s = scan(image, 0, all);
  // Old's leftover entry and Newer lead to the same inode, and the folder is read once, so the
  // name chosen decides the path. The picture must not turn up as /Old/x.jpg or with a deleted
  // status.
  ASSERT_EQ(s.paths(), std::vector<std::string>{"/Newer/x.jpg"});
  EXPECT_EQ(s.items[0].status, FindStatus::fs_exists);
}

TEST(FsScan, DirectoriesBelowTheDepthBoundAreNotEntered) {
  if (!have({"mkfs.ext4"})) GTEST_SKIP() << "mkfs.ext4 missing";
  TempDir dir;
  // One chain of folders (the root's sub-folder is at depth 1) with a
  // picture in the folders at these depths: the deepest entered, the first
  // not entered, and one on either side.
  const std::size_t depths[] = {10, FS_MAX_DEPTH - 1, FS_MAX_DEPTH, FS_MAX_DEPTH + 10};
  const std::string tree = dir.file("tree");
  std::string deep = tree;
  std::vector<std::string> files;
  for (std::size_t level = 1; level <= FS_MAX_DEPTH + 10; ++level) {
    deep += "/d";
    // Collects the paths from the shallowest to the deepest, so files[1] is the one at
    // FS_MAX_DEPTH - 1 and files[2] the first that must be left out.
    if (std::find(std::begin(depths), std::end(depths), level) != std::end(depths))
      files.push_back(deep.substr(tree.size()) + "/p" + std::to_string(level) + ".jpg");
  }
  run({"mkdir", "-p", deep});
  for (std::size_t i = 0; i < files.size(); ++i) testing::write_file(tree + files[i], random_bytes(100, 13 + i));
  run({"mkfs.ext4", "-q", "-F", "-d", tree, dir.file("e.img"), "4M"});
  FsScanOptions ex;
  ex.include_existing = true;
  // The deeper path sorts first: after ten folders it goes on with "d" where the other has
  // "p10.jpg".
  EXPECT_EQ(scan(dir.file("e.img"), 0, ex).paths(), (std::vector<std::string>{files[1], files[0]}));
}

TEST(FsScan, IsoImageListsExistingPictures) {
  if (!have({"genisoimage"})) GTEST_SKIP() << "genisoimage missing";
  TempDir dir;
  const std::string tree = dir.file("tree");
  run({"mkdir", "-p", tree + "/FOTOS"});
  Bytes pic = random_bytes(40000, 9);
  testing::write_file(tree + "/FOTOS/strand.jpg", pic);
  run({"genisoimage", "-quiet", "-J", "-R", "-o", dir.file("cd.iso"), tree});
  FsScanOptions ex;
  ex.include_existing = true;
  auto s = scan(dir.file("cd.iso"), 0, ex);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].fsname, "ISO9660");
  EXPECT_EQ(s.items[0].status, FindStatus::fs_exists);
  EXPECT_EQ(s.items[0].size, 40000);
  EXPECT_EQ(read_fs_find(s.items[0], 0, 40000), pic);
  EXPECT_EQ(s.items[0].ext, "jpg");
  // The image holds Rock Ridge and Joliet names beside the plain ISO 9660 ones. Which the library
  // shows is left open: the plain form is in capitals with the version suffix ";1", which must not
  // end up in ext.
  EXPECT_TRUE(s.items[0].path == "/FOTOS/strand.jpg" || s.items[0].path == "/FOTOS/STRAND.JPG;1")
      << s.items[0].path;
}

TEST(FsScan, PartitionedDiskOpensEveryReadablePartition) {
  if (!have({"mkfs.fat", "mcopy", "mdel", "sfdisk"})) GTEST_SKIP() << "mkfs.fat, mtools or sfdisk missing";
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  TempDir dir;
  Bytes pic = random_bytes(20000, 10);
  testing::write_file(dir.file("pic"), pic);
  for (const char* p : {"p1", "p2"}) {
    std::string img = dir.file(p);
    // 2048 blocks of 1024 bytes are 4096 sectors of 512, the size that each FAT partition gets in
    // the layout below.
    run({"mkfs.fat", "-C", img, "2048"});
    run({"mcopy", "-i", img, dir.file("pic"), std::string("::/") + p + ".jpg"});
    run({"mcopy", "-i", img, dir.file("pic"), "::/gone.jpg"});
    run({"mdel", "-i", img, "::/gone.jpg"});
  }
  // Units of 512 bytes: two FAT partitions and one holding no filesystem.
  const std::string disk = dir.file("disk.img");
  testing::MediumBuilder(7 * 1048576).write(disk);
  testing::write_file(dir.file("layout"),
                      testing::to_bytes("label: dos\nstart=2048, size=4096, type=c\n"
                                        "start=6144, size=4096, type=c\nstart=10240, size=2048, type=83\n"));
  ASSERT_EQ(run_with_input({testing::find_program("sfdisk"), "--no-reread", "--no-tell-kernel", disk},
                           dir.file("layout")),
            0);
  // The partition table written by sfdisk is read back first and placed at 0, then the two volumes
  // are laid over it at their start sectors.
  Bytes whole = testing::read_file(disk);
  testing::MediumBuilder b(static_cast<std::int64_t>(whole.size()));
  b.place(0, whole);
  b.place(2048 * 512, testing::read_file(dir.file("p1")));
  b.place(6144 * 512, testing::read_file(dir.file("p2")));
  b.write(disk);

  auto opened = open_tsk_image(disk);
  ASSERT_TRUE(opened.reader);
  EXPECT_EQ(opened.reader->size(), 7 * 1048576);
  auto found = _open_filesystems(opened.image);
  ASSERT_EQ(found.filesystems.size(), 2u);
  EXPECT_EQ(found.filesystems[0].offset, 1048576);
  EXPECT_EQ(found.filesystems[1].offset, 6144 * 512);
  // The range is in bytes, with the end after the last one: the third partition starts at sector
  // 10240 and has 2048 sectors, so it ends at 12288.
  EXPECT_EQ(found.failed, (std::vector<FailedRange>{{10240 * 512, 12288 * 512}}));
  EXPECT_EQ(_fs_type_name(found.filesystems[0].fs->ftype), "FAT12");
  // The file systems are let go before the image, because they read through it.
  found = {};
  opened = {};

  FsScanOptions ex;
  ex.include_existing = true;
  auto s = scan(disk, 0, ex);
  // Taken straight from items and not through by_path: "/_one.jpg" occurs on both partitions and
  // would be merged there. The order also shows that the first partition is finished before the
  // second begins.
  std::vector<std::string> paths;
  for (const auto& i : s.items) paths.push_back(i.path + " " + testing::status_name(i.status));
  EXPECT_EQ(paths, (std::vector<std::string>{"/p1.jpg fs_exists", "/_one.jpg fs_good", "/p2.jpg fs_exists",
                                             "/_one.jpg fs_good"}));
  // The third find lies on the second partition, so this read comes out right only if that
  // partition's offset is applied.
  EXPECT_EQ(read_fs_find(s.items[2], 0, 100), Bytes(pic.begin(), pic.begin() + 100));
  EXPECT_NE(s.items[0].content().volume, s.items[2].content().volume);
}

// An NTFS volume made by mkntfs in a file; its files are put in and removed
// through the NTFS driver, mounted through FUSE. Unmounted at the end.
class NtfsVolume {
 public:
  NtfsVolume() = default;
  // A copy would unmount the same mount point a second time.
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;
  // The destructor body runs before the members are destroyed, so the volume is unmounted before
  // the temporary directory holding the mount point goes.
  ~NtfsVolume() { unmount(); }

  // Empty when the volume is made and mounted, else why it could not be.
  std::string make() {
    if (!have({"mkntfs", "ntfs-3g"})) return "mkntfs or ntfs-3g missing (package ntfs-3g)";
    testing::MediumBuilder(16 * 1048576).write(image);
    std::string log;
    if (testing::run_program({"mkntfs", "-F", "-q", "-Q", image}, &log) != 0) return "mkntfs failed: " + log;
    run({"mkdir", mnt});
    if (testing::run_program({"ntfs-3g", image, mnt}, &log) != 0)
      return "this machine does not allow mounting through FUSE: " + log;
    // Set only after a successful mount, so that the destructor does nothing when make gave up
    // earlier.
    mounted_ = true;
    return {};
  }
  void unmount() {
    // Allows repeated calls: the test unmounts before its scan, and the destructor calls this
    // again.
    if (!mounted_) return;
    // Plain umount may need rights that the test lacks; fusermount3 lets the user who made a FUSE
    // mount undo it.
    if (testing::run_program({"umount", mnt}) != 0) testing::run_program({"fusermount3", "-u", mnt});
    mounted_ = false;
  }

  TempDir dir;
  std::string image = dir.file("ntfs.img");
  std::string mnt = dir.file("mnt");

 private:
  bool mounted_ = false;
};

TEST(FsScan, NtfsDeletedPicturesAndDeletedFolderAreListedAndReadBack) {
  NtfsVolume vol;
  if (std::string why = vol.make(); !why.empty()) GTEST_SKIP() << why;
  const std::map<std::string, Bytes> pictures = {
      {"/DCIM/keep.jpg", random_bytes(40000, 20)},
      {"/DCIM/gone.jpg", random_bytes(300000, 21)},
      {"/Trip/a.jpg", random_bytes(100000, 22)},
      {"/Trip/b.cr2", random_bytes(70000, 23)},
  };
  run({"mkdir", vol.mnt + "/DCIM", vol.mnt + "/Trip"});
  for (const auto& [path, data] : pictures) testing::write_file(vol.mnt + path, data);
  testing::write_file(vol.mnt + "/DCIM/notes.txt", random_bytes(5000, 24));
  // All files are written before any is removed, so that new data does not land in freed clusters.
  run({"rm", vol.mnt + "/DCIM/gone.jpg", vol.mnt + "/DCIM/notes.txt"});
  run({"rm", "-r", vol.mnt + "/Trip"});
  // Has to come before the scan, which reads the image file: unmounting makes the driver write out
  // what it still holds.
  vol.unmount();

  // The folder Trip is deleted too, yet its pictures must come back with their full paths.
  // notes.txt is deleted as well but is no picture.
  auto def = scan(vol.image, 0);
  EXPECT_EQ(def.paths(), (std::vector<std::string>{"/DCIM/gone.jpg", "/Trip/a.jpg", "/Trip/b.cr2"}));
  for (const auto& item : def.items) {
    EXPECT_EQ(item.status, FindStatus::fs_good) << item.path;
    EXPECT_EQ(item.fsname, "NTFS");
    EXPECT_EQ(item.deleted, std::optional<bool>(true));
    const Bytes& want = pictures.at(item.path);
    EXPECT_EQ(item.size, static_cast<std::int64_t>(want.size())) << item.path;
    EXPECT_EQ(read_fs_find(item, 0, item.size), want) << item.path;
  }
  FsScanOptions ex;
  ex.include_existing = true;
  auto existing_scan = scan(vol.image, 0, ex);
  auto with_existing = existing_scan.by_path();
  ASSERT_TRUE(with_existing.count("/DCIM/keep.jpg"));
  EXPECT_EQ(with_existing["/DCIM/keep.jpg"]->status, FindStatus::fs_exists);
  EXPECT_EQ(with_existing.size(), 4u);

  // The allocation map walks the same entries: only the existing picture
  // occupies its bytes.
  auto map = build_allocation_map(vol.image, [] { return false; });
  ASSERT_TRUE(map);
  const Bytes img = testing::read_file(vol.image);
  for (const auto& [path, data] : pictures) {
    // Only the first 4096 bytes are searched for, so a file stored in several pieces is still
    // found as long as its start is in one piece.
    auto at = std::search(img.begin(), img.end(), data.begin(), data.begin() + 4096);
    ASSERT_NE(at, img.end()) << path;
    EXPECT_EQ(map->is_deleted(at - img.begin()), path != "/DCIM/keep.jpg") << path;
  }
}

TEST(FsScan, MediaWithoutFilesystemOrPathFail) {
  TempDir dir;
  testing::MediumBuilder(1048576).random_fill(11).write(dir.file("noise.img"));
  std::vector<FoundItem> got;
  // Caught by hand and not with EXPECT_THROW, because the message is checked too. ADD_FAILURE is
  // reached if nothing was thrown.
  try {
    fs_scan(dir.file("noise.img"), true, true, 0, [&](FoundItem it) { got.push_back(std::move(it)); },
            [] { return false; });
    ADD_FAILURE() << "no error";
  } catch (const FsScanError& e) {
    EXPECT_STREQ(e.what(), FS_NONE_FOUND_TEXT);
  }
  EXPECT_TRUE(got.empty());
  auto opened = open_tsk_image(dir.file("noise.img"));
  auto found = _open_filesystems(opened.image);
  EXPECT_TRUE(found.filesystems.empty());
  // Noise has no partition table, so there is no partition to report as failed, unlike the third
  // one in the disk test. Both lists are empty, and fs_scan turns that into its error.
  EXPECT_TRUE(found.failed.empty());

  // An image that cannot be opened is an OsError, kept apart from the FsScanError for a medium
  // that was read but holds no file system.
  EXPECT_THROW(fs_scan(dir.file("missing.img"), true, true, 0, [](FoundItem) {}, [] { return false; }), OsError);
  EXPECT_THROW(open_tsk_image(dir.file("missing.img")), OsError);

  EXPECT_EQ(_fs_type_name(TSK_FS_TYPE_FAT16), "FAT16");
  EXPECT_EQ(_fs_type_name(TSK_FS_TYPE_HFS), "HFS+");
  // A type value unknown to the function still gets some text, so fsname does not end up empty.
  EXPECT_FALSE(_fs_type_name(static_cast<TSK_FS_TYPE_ENUM>(0x40000000)).empty());
}

#else

// In a build without the library the path does not exist either, yet LibraryMissing is expected:
// its absence is reported before any failure to open the image.
TEST(FsScan, UnavailableWithoutTheLibrary) {
  try {
    fs_scan("/nonexistent", true, true, 0, [](FoundItem) {}, [] { return false; });
    ADD_FAILURE() << "no error";
  } catch (const LibraryMissing& e) {
    EXPECT_STREQ(e.what(), FS_LIBRARY_MISSING_TEXT);
  }
  FoundItem item;
  // Marks the find as one of a file system scan, so that the read gets as far as needing the
  // library.
  item.method = FindMethod::fs;
  EXPECT_THROW(read_fs_find(item, 0, 10), LibraryMissing);
}

#endif

}  // namespace
}  // namespace pixelfund
