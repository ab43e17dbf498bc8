/*
 * Tests how a find at a byte offset is judged: deleted (true), still present (false) or undecided
 * (nullopt). The map of used ranges answers first, by the find's start. Where it is missing or
 * marks a range unknown, the medium's bytes are fingerprinted and looked up in an index built from
 * the pictures on mounted volumes. The sections follow that path: the map, the lookup of mount
 * points for a source disk, the index, and last the checker that joins them. Tools, mounts and
 * read faults are replaced by fakes, while the index walks real temporary folders.
 */
#include "fsscan/deleted_state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/sysmacros.h>  // makedev (in <sys/types.h> on macOS)
#endif
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/errors.h"
#include "system/diskutil.h"
#include "tests/support/medium_file.h"
#include "tests/system/fake_tools.h"

namespace pixelfund {
namespace {

using testing::MediumBuilder;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// ------------------------------------------------------------ map

TEST(AllocationMap, MergesSortsAndKeepsGapsOfOneByte) {
  // Ranges are half-open, so {0, 100} and {100, 200} share no byte yet touch and become one. The
  // result is held as two parallel lists: starts[i] belongs to ends[i].
  struct Case {
    std::vector<ByteRange> in;
    std::vector<std::int64_t> starts, ends;
  };
  const Case cases[] = {
      {{{0, 100}, {100, 200}}, {0}, {200}},                // touching: merged
      {{{0, 100}, {101, 200}}, {0, 101}, {100, 200}},      // one byte apart
      {{{0, 100}, {50, 80}}, {0}, {100}},                  // contained
      {{{50, 80}, {0, 100}}, {0}, {100}},                  // other order
      {{{10, 20}, {10, 20}}, {10}, {20}},                  // repeated
      {{{500, 600}, {0, 10}, {5, 20}}, {0, 500}, {20, 600}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    AllocationMap m(c.in);
    EXPECT_EQ(m.starts, c.starts);
    EXPECT_EQ(m.ends, c.ends);
  }
}

TEST(AllocationMap, AnswersByStartOffsetWithUnknownRangesFirst) {
  AllocationMap m({{0, 100}, {101, 200}, {900, 1500}}, {{1000, 2000}, {5000, 5001}});
  const std::pair<std::int64_t, std::optional<bool>> cases[] = {
      {-1, true},   {0, false},   {99, false},  {100, true},        {101, false},
      {199, false}, {200, true},  {899, true},  {900, false},       {999, false},
      {1000, std::nullopt},       {1499, std::nullopt},             {1999, std::nullopt},
      {2000, true}, {4999, true}, {5000, std::nullopt},             {5001, true},
  };
  for (const auto& [off, want] : cases) EXPECT_EQ(m.is_deleted(off), want) << off;
  EXPECT_EQ(m.unknown, (std::vector<ByteRange>{{1000, 2000}, {5000, 5001}}));

  // With no used range nothing is claimed by a file, so an empty map calls these offsets deleted.
  // That differs from having no map at all, which leaves the question open.
  AllocationMap empty({});
  for (std::int64_t off : {0, 1, 1 << 30}) EXPECT_EQ(empty.is_deleted(off), true);
}

TEST(TrashFolder, NamesInAnyLetterCase) {
  // Names must match as a whole, except that ".trash-" is a prefix and may be followed by nothing
  // or by anything. ".trash-" alone therefore counts, while ".Trashes2" and ".trashcan" below do
  // not.
  for (const char* yes : {".Trashes", ".Trash", "$RECYCLE.BIN", "RECYCLER", "Recycled",
                          ".Trash-1000", ".trash-", ".TRASH-abc"}) {
    EXPECT_TRUE(_is_trash_dir(yes)) << yes;
  }
  for (const char* no : {"Trash", ".trashcan", "recycle", "$Recycle", "", ".Trashes2", "x.Trash"}) {
    EXPECT_FALSE(_is_trash_dir(no)) << no;
  }
}

#if !PIXELFUND_HAVE_TSK
// The result must be an empty optional and not an empty map, because an empty map would declare
// the whole medium deleted. The status callback stays silent too.
TEST(AllocationMapBuild, WithoutTheLibraryThereIsNoMap) {
  TempDir dir;
  write_file(dir.file("card.img"), Bytes(65536, 0));
  int calls = 0;
  auto m = build_allocation_map(dir.file("card.img"), [] { return false; },
                                [&](const std::string&) { ++calls; });
  EXPECT_FALSE(m);
  EXPECT_EQ(calls, 0);
}
#endif

// ------------------------------------------------------------ mounts

// Disk tool answering from recorded records; counts the asks.
class RecordedTool final : public DiskTool {
 public:
  // Keyed by the bare identifier, such as "disk3s5", without "/dev/". A missing key and a stored
  // nullopt look the same to the caller: the description failed.
  std::map<std::string, std::optional<DiskRecord>> records;
  std::vector<std::string> asked;

  std::optional<std::vector<std::string>> list_disks() override { return std::nullopt; }
  std::optional<DiskRecord> describe_disk(const std::string& ident) override {
    // Noted before the lookup, so that failed asks show up in the list as well.
    asked.push_back(ident);
    auto it = records.find(ident);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  std::string scan_path(const std::string& ident) const override { return "/dev/r" + ident; }
  // Hands the path back unchanged. When a test passes /dev/disk4s1 and gets the volumes of all of
  // disk4, the reduction to the whole disk was therefore not done by this tool.
  std::string whole_disk_path(const std::string& p) override { return p; }
  CommandResult unmount_disk(const std::string&) override { return {}; }
  std::vector<std::string> fallback_paths() override { return {}; }
  bool fallback_is_whole(const std::string&) override { return false; }
  std::set<std::string> physical_disks(const std::string&) override { return {}; }
  std::set<std::string> physical_disks_of_folder(std::optional<dev_t>,
                                                 const std::optional<std::string>&) override {
    return {};
  }
};

DiskRecord on_stores(std::vector<PhysicalStore> stores) {
  DiskRecord r;
  r.fs_type = "APFS";
  r.physical_stores = std::move(stores);
  return r;
}

TEST(ApfsPhysicalBases, StoresReducedToTheirDiskAndEveryFaultGivesNothing) {
  // diskutil's info dictionaries, through the macOS tool's own reading.
  using nlohmann::json;
  testing::FakeRunner fake;
  // The answer is stored under the full command line, so the test also pins the wording of the
  // command.
  auto info = [&](const std::string& ident, const json& dict) {
    fake.answers["diskutil info -plist /dev/" + ident] = testing::exited(0, testing::plist_xml(dict));
  };
  auto stores = [](json entries) { return json{{"APFSPhysicalStores", std::move(entries)}}; };
  info("disk3s5", stores({{{"APFSPhysicalStore", "disk0s2"}}, {{"APFSPhysicalStore", "disk1s2"}}}));
  info("disk4s1", {{"VolumeName", "X"}});                          // no key
  info("disk5s1", stores({{{"DeviceIdentifier", "disk0s2"}}}));    // entry lacks the key
  info("disk6s1", stores(json::array({"disk0s2"})));               // entry no dictionary
  info("disk7s1", json::array());                                  // top level no dictionary
  fake.answers["diskutil info -plist /dev/disk8s1"] = testing::timed_out("diskutil", 10);
  DiskutilTool tool(fake.runner());

  // Partition numbers are cut off: disk0s2 and disk1s2 become disk0 and disk1. A volume can lie on
  // more than one disk, hence the set.
  EXPECT_EQ(_apfs_physical_bases("/dev/disk3s5", tool), (std::set<std::string>{"disk0", "disk1"}));
  EXPECT_EQ(fake.calls.back().argv, (std::vector<std::string>{"diskutil", "info", "-plist", "/dev/disk3s5"}));
  EXPECT_EQ(fake.calls.back().timeout, std::chrono::seconds(10));
  EXPECT_TRUE(_apfs_physical_bases("/dev/disk4s1", tool).empty());
  // An entry that is a dictionary but lacks the key still counts as a store with an empty name.
  // The result is a set holding one empty string, unlike the empty sets of the neighbouring cases.
  EXPECT_EQ(_apfs_physical_bases("/dev/disk5s1", tool), (std::set<std::string>{""}));
  EXPECT_TRUE(_apfs_physical_bases("/dev/disk6s1", tool).empty());
  EXPECT_TRUE(_apfs_physical_bases("/dev/disk7s1", tool).empty());
  EXPECT_TRUE(_apfs_physical_bases("/dev/disk8s1", tool).empty());
  // No answer was registered for disk9s1, so this covers a command the fake does not know.
  EXPECT_TRUE(_apfs_physical_bases("/dev/disk9s1", tool).empty());
}

TEST(MountpointsFor, VolumesOfTheSourceDiskInTableOrder) {
  RecordedTool tool;
  // Both volumes are recorded on disk0s2, so disk3s1 would belong to disk0 as well if it were
  // asked about. Its absence from the result below comes from the spelling "APFS" in the table
  // alone.
  tool.records["disk3s5"] = on_stores({{"disk0s2", ""}});
  tool.records["disk3s1"] = on_stores({{"disk0s2", ""}});
  const MountTable table = {
      {"/dev/disk0s1", {"/Volumes/EFI", "msdos"}},
      {"/dev/disk3s1", {"/", "APFS"}},  // not exactly "apfs": never asked
      {"/dev/disk3s5", {"/System/Volumes/Data", "apfs"}},
      {"/dev/disk4s1", {"/Volumes/CARD", "msdos"}},
      {"/dev/disk4s2", {"/Volumes/CARD2", "exfat"}},
      {"/dev/disk9s1", {"/Volumes/Other", "apfs"}},  // info fails: left out
      {"disk4s3", {"/Volumes/Map", "autofs"}},       // outside /dev/
      {"map auto_home", {"/System/Volumes/Data/home", "autofs"}},
      {"/dev/sdb1", {"/media/u/SD", "vfat"}},
  };
  // The raw name rdisk4 has to find the entries listed as disk4s1 and disk4s2.
  EXPECT_EQ(mountpoints_for("/dev/rdisk4", table, tool),
            (std::vector<std::string>{"/Volumes/CARD", "/Volumes/CARD2"}));
  EXPECT_EQ(mountpoints_for("/dev/disk4s1", table, tool),
            (std::vector<std::string>{"/Volumes/CARD", "/Volumes/CARD2"}));
  // Emptied so that the list checked below holds the asks of the next call only.
  tool.asked.clear();
  // /Volumes/EFI matches by its device name. /System/Volumes/Data sits on disk3 by name and is
  // found only through its physical store disk0s2.
  EXPECT_EQ(mountpoints_for("/dev/rdisk0", table, tool),
            (std::vector<std::string>{"/Volumes/EFI", "/System/Volumes/Data"}));
  EXPECT_EQ(tool.asked, (std::vector<std::string>{"disk3s5", "disk9s1"}));
  EXPECT_EQ(mountpoints_for("/dev/sdb", table, tool), (std::vector<std::string>{"/media/u/SD"}));
  EXPECT_TRUE(mountpoints_for("/dev/rdisk7", table, tool).empty());

  // A source that does not begin with /dev/ is an image file or the like. It must be turned away
  // before the disk tool is run, which the empty list of asks proves.
  tool.asked.clear();
  EXPECT_TRUE(mountpoints_for("/Users/a/card.img", table, tool).empty());
  EXPECT_TRUE(mountpoints_for("dev/disk4", table, tool).empty());
  EXPECT_TRUE(tool.asked.empty());
  // Uses the default table and tool of the machine running the test. The outcome must not depend
  // on what is mounted there, since the source is not a device.
  EXPECT_TRUE(mountpoints_for("/Users/a/card.img").empty());
}

// ------------------------------------------------------------ index

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // The same length and seed give the same bytes again, so tests rebuild a file's content instead
  // of keeping it. A shorter pattern is the beginning of a longer one with the same seed. Unsigned
  // arithmetic wraps by definition, so the values agree on every platform.
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after very few steps.
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// A medium holding the given pieces one after another from offset 0.
struct Medium {
  Bytes data;
  // Start offset of each piece, in the order given. It is taken before the piece is appended:
  // pieces of 10000 and 3000 bytes yield 0 and 10000.
  std::vector<std::int64_t> at;
  explicit Medium(const std::vector<Bytes>& pieces) {
    for (const auto& p : pieces) {
      at.push_back(static_cast<std::int64_t>(data.size()));
      data.insert(data.end(), p.begin(), p.end());
    }
  }
};

TEST(MountedIndex, PicturesByExtensionWithTrashLinksAndInnerVolumesLeftOut) {
  TempDir root;
  TempDir outside;
  // The volume is a subfolder, which leaves room beside it for a mount point that does not exist.
  const std::string mp = root.file("vol");
  fs::create_directories(mp + "/DCIM/100CANON");
  fs::create_directories(mp + "/.Trashes/501");
  fs::create_directories(mp + "/deep/.Trash-1000");
  fs::create_directories(outside.path() + "/pics");

  std::map<std::string, Bytes> files = {
      {"/DCIM/100CANON/IMG_0001.JPG", pattern(10000, 1)},  // indexed
      {"/DCIM/photo.jpg.txt", pattern(3000, 2)},           // not a picture
      {"/DCIM/jpg", pattern(3000, 3)},                     // whole name as extension
      {"/DCIM/.jpg", pattern(3000, 4)},                    // indexed
      {"/DCIM/._IMG_0001.JPG", pattern(3000, 5)},          // resource fork: skipped
      {"/DCIM/a.jpg", Bytes{}},                            // empty: no fingerprint
      {"/.Trashes/501/old.jpg", pattern(3000, 6)},         // trash
      {"/deep/.Trash-1000/old.cr2", pattern(3000, 7)},     // trash
      {"/deep/big1.nef", pattern(70000, 8)},
  };
  for (const auto& [rel, data] : files) write_file(mp + rel, data);
  // Same first 64 KiB as big1.nef, different tail.
  Bytes big2 = pattern(70000, 8);
  // Only byte 69999 is flipped and one byte added, so the first 65536 bytes stay equal to those of
  // big1.nef while size and tail differ.
  big2.back() ^= 0xFF;
  big2.push_back(1);
  write_file(mp + "/deep/big2.dng", big2);

  // A link to a picture elsewhere is read; a link to a folder is not followed
  // (here a loop back to the top and a link to a folder with a picture).
  write_file(outside.path() + "/pics/linked.png", pattern(2000, 9));
  write_file(outside.path() + "/pics/behind_dir_link.png", pattern(2000, 10));
  fs::create_symlink(outside.path() + "/pics/linked.png", mp + "/DCIM/link.png");
  fs::create_symlink(mp, mp + "/DCIM/loop");
  fs::create_symlink(outside.path() + "/pics", mp + "/pics_link");
  // A named pipe with a picture name never blocks the walk.
  ASSERT_EQ(::mkfifo((mp + "/DCIM/pipe.jpg").c_str(), 0600), 0);

  std::vector<std::string> texts;
  // The missing mount point comes first, so the build must get past it to reach the real one. An
  // empty stop function is accepted, and with so few files no status text is due.
  MountedIndex idx({root.file("missing"), mp}, {}, [&](const std::string& t) { texts.push_back(t); });
  EXPECT_TRUE(texts.empty());

  // The order here defines the piece numbers used in the cases: 0 is IMG_0001.JPG, 7 is big1.nef,
  // 8 is big2 and 10 is the picture reachable only through a folder link. Pieces left out of the
  // index are on the medium too, so that their absence can be seen.
  Medium m({files["/DCIM/100CANON/IMG_0001.JPG"], files["/DCIM/photo.jpg.txt"], files["/DCIM/jpg"],
            files["/DCIM/.jpg"], files["/DCIM/._IMG_0001.JPG"], files["/.Trashes/501/old.jpg"],
            files["/deep/.Trash-1000/old.cr2"], files["/deep/big1.nef"], big2,
            pattern(2000, 9), pattern(2000, 10)});
  BytesReader r(m.data);
  struct Case {
    int piece;
    std::int64_t size;
    bool deleted;
  };
  // A fingerprint covers at most the first 65536 bytes. Piece 7 therefore matches with 70000 and
  // with 65536 bytes, but 65535 hashes a shorter head and fails. Below that limit the size must be
  // exact: 9999 or 10001 bytes of piece 0 do not match its 10000. A find of size 0 matches
  // nothing, as empty files have no fingerprint.
  const Case cases[] = {
      {0, 10000, false}, {0, 9999, true}, {0, 10001, true},  // exact bytes only
      {1, 3000, true},   {2, 3000, false}, {3, 3000, false}, {4, 3000, true},
      {5, 3000, true},   {6, 3000, true},
      {7, 70000, false}, {8, 70001, false}, {7, 65536, false}, {7, 65535, true},
      {9, 2000, false},  {10, 2000, true},
      {0, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idx.is_deleted(r, m.at[c.piece], c.size), c.deleted) << c.piece << " " << c.size;
  }
  // Starts at the very end of the medium, where there is nothing to read. That counts as no match
  // and must not raise an error.
  EXPECT_TRUE(idx.is_deleted(r, static_cast<std::int64_t>(m.data.size()), 100));
  // Fingerprints of: IMG_0001, jpg, .jpg, big1/big2 (one), link.png.
  EXPECT_EQ(idx.heads.size(), 5u);
  // Raw SHA-1 digests of 20 bytes, not hex text.
  for (const auto& h : idx.heads) EXPECT_EQ(h.size(), 20u);
}

#ifdef __linux__
// Which files the index opens is watched through inotify, which only Linux
// has.
TEST(MountedIndex, OnlyRegularFilesAreOpened) {
  TempDir root;
  write_file(root.file("ok.jpg"), pattern(500, 1));
  // Opening a pipe for reading waits until a writer appears, so an index that opened it could hang
  // for good.
  ASSERT_EQ(::mkfifo(root.file("pipe.jpg").c_str(), 0600), 0);
  // The link itself looks harmless by name; the file type has to be judged at its target.
  fs::create_symlink(root.file("pipe.jpg"), root.file("link.jpg"));
  // A device node (the null device) needs the right to make one.
  const bool device = ::mknod(root.file("dev.jpg").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // Non-blocking, so that the read loop below ends once the queue is drained instead of waiting
  // for further events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is added after the files were written, so that their creation leaves no open events
  // in the list.
  ASSERT_GE(::inotify_add_watch(watch, root.path().c_str(), IN_OPEN), 0);
  MountedIndex idx({root.path()});
  std::vector<std::string> opened;
  // Events are read in place through a cast pointer, so the buffer needs their alignment.
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // Opening the watched folder itself is reported too, as a directory; only files inside it
      // are of interest.
      if (ev->len && !(ev->mask & IN_ISDIR)) opened.emplace_back(ev->name);
      // Events vary in size: a fixed header followed by len bytes of padded name.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(opened, std::vector<std::string>{"ok.jpg"}) << (device ? "with" : "without") << " dev.jpg";
  EXPECT_EQ(idx.heads, (std::set<std::string, std::less<>>{sha1_digest(pattern(500, 1))}));
}
#endif

TEST(MountedIndex, VolumeMountedInsideIsNotPartOfTheOuterOne) {
  // /proc lies on its own device below /; walking / with a stop after the
  // first folder would be slow, so check the pruning rule itself.
  struct stat root_st {};
  ASSERT_EQ(::stat("/", &root_st), 0);
  struct stat proc_st {};
  // Without a /proc on a device of its own there is nothing to compare.
  if (::stat("/proc", &proc_st) != 0 || proc_st.st_dev == root_st.st_dev) {
    GTEST_SKIP() << "no separate /proc";
  }
  EXPECT_FALSE(MountedIndex::_same_dev("/proc", root_st.st_dev));
  EXPECT_TRUE(MountedIndex::_same_dev("/proc", proc_st.st_dev));
  // A path that cannot be examined counts as another device and is thus left out of the walk.
  EXPECT_FALSE(MountedIndex::_same_dev("/no/such/path", root_st.st_dev));
}

// The count runs on from one mount point to the next: with 150 files in the first folder, 200 is
// reached at the 50th file of the second and 400 at the 250th. The remaining 10 produce no text.
TEST(MountedIndex, StatusEveryTwoHundredFilesAcrossMountPointsAndStop) {
  TempDir a;
  TempDir b;
  for (int i = 0; i < 150; ++i) write_file(a.file("p" + std::to_string(i) + ".jpg"), Bytes{1, 2, std::uint8_t(i)});
  // 260 values do not fit in one byte, so the index is split over two. With the differing first
  // byte this makes all 410 files distinct, as the size of the set below requires.
  for (int i = 0; i < 260; ++i) write_file(b.file("q" + std::to_string(i) + ".heic"), Bytes{3, std::uint8_t(i >> 8), std::uint8_t(i)});
  std::vector<std::string> texts;
  MountedIndex idx({a.path(), b.path()}, [] { return false; },
                   [&](const std::string& t) { texts.push_back(t); });
  EXPECT_EQ(texts, (std::vector<std::string>{"Vorhandene Bilder erfassen … 200",
                                             "Vorhandene Bilder erfassen … 400"}));
  EXPECT_EQ(idx.heads.size(), 410u);

  int asked = 0;
  // Asked once although there are two mount points: a stop ends the whole build, not just the
  // current folder.
  MountedIndex stopped({a.path(), b.path()}, [&] { ++asked; return true; });
  EXPECT_TRUE(stopped.heads.empty());
  EXPECT_EQ(asked, 1);
  // These are the bytes of p0.jpg. The full index knows them; the stopped one is empty and calls
  // the same bytes deleted.
  BytesReader r(Bytes{1, 2, 0});
  EXPECT_TRUE(stopped.is_deleted(r, 0, 3));
  EXPECT_FALSE(idx.is_deleted(r, 0, 3));
}

TEST(MountedIndex, UnreadableFoldersAndFilesAreSkipped) {
  TempDir root;
  // The inner folder checks that nothing below a locked folder is reached either.
  fs::create_directories(root.file("locked/sub"));
  write_file(root.file("locked/in.jpg"), pattern(100, 1));
  write_file(root.file("locked/sub/in2.jpg"), pattern(100, 4));
  write_file(root.file("noread.jpg"), pattern(100, 2));
  write_file(root.file("ok.jpg"), pattern(100, 3));
  ::chmod(root.path().c_str(), 0755);
  ::chmod(root.file("ok.jpg").c_str(), 0644);
  ::chmod(root.file("noread.jpg").c_str(), 0);
  ::chmod(root.file("locked").c_str(), 0);
  // Permissions do not bind the superuser: the index is built in a child
  // that runs as an unprivileged user, and its size is the exit status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Each branch of the child ends in _exit, which skips destructors and exit handlers. Otherwise
  // the child would delete the temporary folder the parent still uses.
  if (pid == 0) {
    // The group goes first: once the user is changed, the right to change the group is gone.
    // Status 100 stands for a setup that could not be made and leads to a skip, not a failure.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    // The temporary folder may lie below a path closed to the new user, in which case the test
    // would show nothing.
    if (::access(root.path().c_str(), R_OK | X_OK) != 0) ::_exit(100);
    MountedIndex idx({root.path()});
    // Comparing the digest as well as the count proves that the one entry is ok.jpg and not one of
    // the closed files, which hold other patterns.
    bool only_ok = idx.heads.size() == 1 && idx.heads.contains(sha1_digest(pattern(100, 3)));
    ::_exit(only_ok ? 0 : 1);
  }
  int st = 0;
  // The rights are given back only after the child has ended, or it could still find the folder
  // open. They are needed again so that the folder can be cleaned up.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ::chmod(root.file("locked").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 100) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// ------------------------------------------------------------ checker

TEST(DeletedChecker, MethodTexts) {
  // A map counts as partial as soon as it has an unknown range. The flag passed beside it says
  // whether mounted files are available for comparison.
  AllocationMap full({{0, 10}});
  AllocationMap partial({{0, 10}}, {{100, 200}});
  EXPECT_EQ(_method_description(&full, false), "über die Belegung des Dateisystems");
  EXPECT_EQ(_method_description(&partial, true),
            "über das Dateisystem und den Vergleich mit gemounteten Dateien");
  EXPECT_EQ(_method_description(nullptr, true),
            "über den Vergleich mit den Dateien des gemounteten Laufwerks");
  EXPECT_EQ(_method_description(&partial, false),
            "teilweise (ein Bereich hat ein nicht lesbares Dateisystem, z. B. APFS)");
  // Neither source is at hand, so there is no method to name.
  EXPECT_EQ(_method_description(nullptr, false), std::nullopt);
}

FoundItem find_at(std::int64_t off, std::int64_t size) {
  return FoundItem::carved(off, size, "jpg", FindStatus::ok);
}

TEST(DeletedChecker, MapFirstThenFingerprintsThenUndecided) {
  TempDir vol;
  const Bytes existing = pattern(4000, 1);
  write_file(vol.file("IMG_1.JPG"), existing);
  // Medium: [0, 8192) a readable filesystem area, [8192, 16384) unreadable.
  MediumBuilder mb(16384);
  // The same picture lies in both halves, at 1000 and at 9000. The second copy ends at 13000,
  // where the last find of the test begins.
  mb.place(9000, existing).place(1000, existing);
  BytesReader reader(mb.bytes());

  struct Setup {
    std::optional<AllocationMap> map;
    std::vector<std::string> mps;
    std::optional<std::string> method;
    std::vector<std::optional<bool>> answers;  // for offsets 1000, 3000, 9000, 13000
    // Whether the mount points must be looked up. A map without unknown ranges settles every find,
    // so the lookup is left out.
    bool asks_mounts;
  };
  // In the first setup 9000 is deleted although its bytes equal an existing file, because the map
  // has the last word there. In the second that offset is unknown and the fingerprint turns it to
  // false. In the third there is no map, and 3000 becomes true: reading starts in the middle of
  // the picture, so the head differs. Without mounted files the unknown offsets stay undecided.
  const std::vector<Setup> setups = {
      {AllocationMap({{1000, 5000}}), {vol.path()}, "über die Belegung des Dateisystems",
       {false, false, true, true}, false},
      {AllocationMap({{1000, 5000}}, {{8192, 16384}}), {vol.path()},
       "über das Dateisystem und den Vergleich mit gemounteten Dateien",
       {false, false, false, true}, true},
      {std::nullopt, {vol.path()}, "über den Vergleich mit den Dateien des gemounteten Laufwerks",
       {false, true, false, true}, true},
      {AllocationMap({{1000, 5000}}, {{8192, 16384}}), {},
       "teilweise (ein Bereich hat ein nicht lesbares Dateisystem, z. B. APFS)",
       {false, false, std::nullopt, std::nullopt}, true},
      {std::nullopt, {}, std::nullopt, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true},
  };
  for (std::size_t k = 0; k < setups.size(); ++k) {
    const auto& s = setups[k];
    std::vector<std::string> texts;
    bool asked = false;
    // Map builder and mount lookup are passed in, so the device path is only a name here and is
    // never opened by them.
    auto res = make_deleted_checker(
        "/dev/rdisk4", reader, [] { return false; }, [&](const std::string& t) { texts.push_back(t); },
        [&](const std::string& src, const StopFn&, const StatusFn&) {
          EXPECT_EQ(src, "/dev/rdisk4");
          return s.map;
        },
        [&](const std::string&) {
          asked = true;
          return s.mps;
        });
    EXPECT_EQ(res.method, s.method) << k;
    EXPECT_EQ(asked, s.asks_mounts) << k;
    ASSERT_FALSE(texts.empty());
    // The first text comes before the map is built, so the user sees something during a long wait.
    EXPECT_EQ(texts.front(), "Ermittle, welche Bereiche noch zu vorhandenen Dateien gehören …");
    const std::int64_t offs[] = {1000, 3000, 9000, 13000};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(res.check(find_at(offs[i], 4000)), s.answers[i]) << k << " " << offs[i];
    }
  }
}

TEST(DeletedChecker, ReadErrorOfTheFingerprintComparisonReachesTheCaller) {
  TempDir vol;
  write_file(vol.file("a.jpg"), pattern(100, 1));
  BytesReader inner(Bytes(8192, 0));
  testing::FaultyReader reader(inner);
  // The failing range is the same as the unknown range of the map below, so only finds that need a
  // comparison run into it.
  reader.fail_range(4096, 8192);
  auto res = make_deleted_checker(
      "/dev/rdisk4", reader, {}, {},
      [](const std::string&, const StopFn&, const StatusFn&) {
        return std::optional<AllocationMap>(AllocationMap({{0, 100}}, {{4096, 8192}}));
      },
      [&](const std::string&) { return std::vector<std::string>{vol.path()}; });
  // The start at 50 decides, even though the find reaches far beyond the used range, which ends at
  // 100.
  EXPECT_EQ(res.check(find_at(50, 1000)), false);  // the map decides, no read
  EXPECT_EQ(res.check(find_at(200, 1000)), true);
  // An unreadable find must not pass for deleted just because no fingerprint could be made; the
  // error goes up to the caller instead.
  EXPECT_THROW(res.check(find_at(5000, 1000)), OsError);
}

}  // namespace
}  // namespace pixelfund
