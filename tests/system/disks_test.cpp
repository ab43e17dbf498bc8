/*
 * Checks how device names, mount records and the disk tool combine to tell which device holds a
 * path, whether a scan source and its destination share a disk, and whether a disk may be
 * unmounted. Mount lists are mostly passed in as plain records, and diskutil is replaced by a
 * FakeRunner that looks up its answers by the full command line. A test therefore registers its
 * answers first, then makes the call, then reads the commands the fake recorded. A few tests use
 * the real machine instead: its mount table, symbolic links, device numbers and a sleeping
 * process.
 */
#include "system/disks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "system/diskutil.h"
#include "tests/support/medium_file.h"
#include "tests/system/apple_silicon_layout.h"
#include "tests/system/fake_tools.h"

namespace pixelfund {
namespace {

using testing::FakeRunner;
using testing::exited;
using testing::plist_xml;
using testing::timed_out;
using Mounts = std::vector<MountRecord>;

// The raw-device "r" is dropped only before "disk" and a digit: rdisk4s1 gives disk4, while rdisk
// and rdiskX stay whole. Plain lower-case names lose their trailing digits, so sdb12 gives sdb and
// rloop1 gives rloop; nvme0 falls under the same rule and gives nvme. Names that fit no pattern,
// such as dm-0, sdB1 or 123, come back unchanged apart from the leading /dev/.
TEST(DiskBase, NamesOfWholeDisks) {
  const struct {
    const char* dev;
    const char* base;
  } cases[] = {
      {"/dev/rdisk4s1", "disk4"},   {"/dev/disk12s3", "disk12"},  {"/dev/disk3s1s1", "disk3"},
      {"disk4", "disk4"},           {"/dev/rdisk10", "disk10"},   {"/dev/sdb1", "sdb"},
      {"/dev/mmcblk0p1", "mmcblk0"}, {"/dev/nvme0n1p2", "nvme0n1"}, {"/dev/loop3", "loop3"},
      {"/dev/sda", "sda"},          {"devfs", "devfs"},           {"/dev/rdisk", "rdisk"},
      {"/dev/Disk4", "Disk4"},      {"/dev/", ""},                {"", ""},
      {"/dev/nvme0", "nvme"},      {"/dev/nvme0n", "nvme0n"},    {"/dev/rdiskX", "rdiskX"},
      {"/dev/rloop1", "rloop"},     {"/dev/sdb12", "sdb"},        {"/dev/dm-0", "dm-0"},
      {"/dev/sr0", "sr"},           {"/dev/mmcblk0boot0", "mmcblk0"}, {"/dev/loop0p1", "loop0"},
      {"map auto_home", "map auto_home"}, {"/dev/123", "123"},   {"/dev/sdB1", "sdB1"},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_base(c.dev), c.base) << c.dev;
}

TEST(MountInfo, KeepsEveryFilesystemAndTheLastOfADevice) {
  // An absent mount list gives an empty table, not an error.
  EXPECT_TRUE(mount_info(std::nullopt).empty());
  Mounts m = {{"/dev/disk1s1", "/", "apfs"},
              {"devfs", "/dev", "devfs"},
              {"map auto_home", "/System/Volumes/Data/home", "autofs"},
              {"/dev/disk4s1", "/Volumes/CARD", "msdos"},
              {"/dev/disk4s1", "/Volumes/CARD 1", "msdos"}};
  MountTable t = mount_info(m);
  // Five records make four entries because the table is keyed by device: the second record of
  // /dev/disk4s1 replaces the first, so "CARD 1" is what remains.
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.at("devfs"), (MountEntry{"/dev", "devfs"}));
  EXPECT_EQ(t.at("map auto_home").fs_type, "autofs");
  EXPECT_EQ(t.at("/dev/disk4s1"), (MountEntry{"/Volumes/CARD 1", "msdos"}));
}

TEST(MountInfo, SystemListHasTheRootFilesystem) {
  auto mounts = system_mounts();
  ASSERT_TRUE(mounts.has_value());
  bool root = false;
  for (const auto& m : *mounts) root = root || m.mount_point == "/";
  EXPECT_TRUE(root);
  // Called without a list, both functions must spell the root device the same way, or the look-up
  // by device would miss. value() throws if no device is found for "/".
  EXPECT_TRUE(mount_info().count(device_for_path("/").value()));
}

TEST(DeviceForPath, LongestHoldingMountPointWins) {
  // The order of the records matters only for the two at /Volumes/X, which are equally long. The
  // trailing slash of "/Volumes/CARD/inner/" is deliberate input for the comparison below.
  Mounts m = {{"/dev/disk1s1", "/", "apfs"},
              {"/dev/disk4s1", "/Volumes/CARD", "msdos"},
              {"devfs", "/dev", "devfs"},
              {"/dev/disk6s1", "/Volumes/CARD/inner/", "msdos"},
              {"/dev/disk7s1", "/Volumes/X", "hfs"},
              {"/dev/disk8s1", "/Volumes/X", "hfs"}};
  // A mount point holds a path that equals it or goes on with a slash after it, so /Volumes/CARD2
  // is not on CARD and falls to "/". Dots are resolved before the comparison:
  // /Volumes/CARD/../CARD2 becomes /Volumes/CARD2 and lands on disk1s1.
  const struct {
    const char* path;
    const char* dev;
  } cases[] = {
      {"/Volumes/CARD/DCIM", "/dev/disk4s1"},
      {"/Volumes/CARD2", "/dev/disk1s1"},
      {"/Volumes/CARD", "/dev/disk4s1"},
      {"/Volumes/CARD/", "/dev/disk4s1"},
      {"/Volumes/CARD/a/../b", "/dev/disk4s1"},
      {"/Volumes/CARD/../CARD2", "/dev/disk1s1"},
      {"/Volumes/CARD/inner/x", "/dev/disk6s1"},
      {"/Volumes/CARD/inner", "/dev/disk4s1"},  // "inner/" is longer but does not equal it
      {"/dev/rdisk4", "devfs"},
      {"/Volumes/X/y", "/dev/disk7s1"},  // equally long: the earlier one stays
  };
  for (const auto& c : cases) EXPECT_EQ(device_for_path(c.path, m), c.dev) << c.path;
  // No list, and a list in which no mount point holds the path, both give an empty result. The
  // second needs a list without "/", since "/" holds every absolute path.
  EXPECT_EQ(device_for_path("/x", std::nullopt), std::nullopt);
  EXPECT_EQ(device_for_path("/x", Mounts{{"/dev/disk4s1", "/Volumes/CARD", "msdos"}}),
            std::nullopt);
}

TEST(DeviceForPath, FollowsSymbolicLinksAndRelativePaths) {
  testing::TempDir dir;
  // The temporary folder may itself lie behind a symbolic link. The mount point is built from the
  // canonical path because resolved paths are compared with it as text.
  std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(real + "/card/DCIM");
  std::filesystem::create_directory_symlink(real + "/card", real + "/link");
  Mounts m = {{"/dev/disk1s1", "/", "apfs"}, {"/dev/disk4s1", real + "/card", "msdos"}};
  EXPECT_EQ(device_for_path(real + "/link/DCIM", m), "/dev/disk4s1");
  EXPECT_EQ(device_for_path(real + "/link", m), "/dev/disk4s1");
  // Only the existing part of a path can be resolved; the missing rest is kept behind it. A
  // destination folder that is yet to be created is thus still found on the card.
  EXPECT_EQ(device_for_path(real + "/link/missing/deeper", m), "/dev/disk4s1");
  // The two ".." steps climb from DCIM past the card's mount point, so "other" lies beside the
  // card and belongs to "/".
  EXPECT_EQ(device_for_path(real + "/card/DCIM/../../other", m), "/dev/disk1s1");

  // The working directory belongs to the whole process, so it is saved here and restored below for
  // the tests that follow. getcwd() with a null buffer allocates the string, hence the free().
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir((real + "/link").c_str()), 0);
  EXPECT_EQ(device_for_path("DCIM", m), "/dev/disk4s1");
  // The directory was entered through the link but is really real/card, so ".." means real, which
  // lies outside the card's mount point.
  EXPECT_EQ(device_for_path("..", m), "/dev/disk1s1");
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
}

// A diskutil that knows the info of a few identifiers.
struct Diskutil {
  // Must stay declared before the tool: members are initialised in this order, and the tool is
  // built from this runner.
  FakeRunner fake;
  DiskutilTool tool{fake.runner()};
  void info(const std::string& ident, const nlohmann::json& dict) {
    fake.answers["diskutil info -plist /dev/" + ident] = exited(0, plist_xml(dict));
  }
};

TEST(SameDisk, WholeDiskNamesDeviceNumbersAndImageFiles) {
  // No info is registered, so the answers below come without any physical stores.
  Diskutil du;
  Mounts m = {{"/dev/disk1s1", "/", "apfs"},
              {"/dev/disk4s1", "/Volumes/CARD", "msdos"},
              {"/dev/disk4s2", "/Volumes/CARD B", "msdos"},
              {"/dev/disk5s1", "/Volumes/Backup", "apfs"},
              {"map -hosts", "/net", "autofs"}};
  // The destination is mapped to its device by the mount list, then both sides are cut to the
  // whole disk: rdisk4s1 gives disk4, "/Volumes/CARD B/out" lies on disk4s2 and gives disk4 too.
  // Names are compared whole, so disk40 is not disk4. An image file as source gives false even
  // where it shares disk1s1 with the destination.
  const struct {
    const char* src;
    const char* dest;
    bool same;
  } cases[] = {
      {"/Users/a/card.img", "/Users/a", false},
      {"/Users/a/card.img", "/Volumes/CARD/out", false},
      {"/dev/rdisk4", "/Volumes/CARD/out", true},
      {"/dev/rdisk4s1", "/Volumes/CARD B/out", true},  // other partition, same disk
      {"/dev/disk4s1", "/Volumes/CARD", true},
      {"/dev/rdisk4", "/Volumes/Backup/out", false},    // container of its own
      {"/dev/rdisk40", "/Volumes/CARD/out", false},
      {"/dev/rdisk2", "/Users/a/out", false},
      {"/dev/rdisk2", "/net/host/share", false},        // pseudo filesystem
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_disk(c.src, c.dest, du.tool, m), c.same) << c.src << " -> " << c.dest;
  // Without a mount list only the device numbers count; the folder does not
  // exist, so the file status fails and the answer is false.
  EXPECT_FALSE(same_disk("/dev/rdisk4", "/Volumes/CARD/out", du.tool, std::nullopt));
}

TEST(SameDisk, ApfsVolumeOnThePhysicalStoreOfTheScannedDisk) {
  Diskutil du;
  // The volume's own name leads only to disk5. Its store closes the gap: disk5s1 lies on disk4s2,
  // which belongs to disk4, the disk being scanned.
  du.info("disk5s1", {{"DeviceIdentifier", "disk5s1"},
                      {"APFSPhysicalStores", {{{"APFSPhysicalStore", "disk4s2"}}}}});
  du.info("disk4", {{"DeviceIdentifier", "disk4"}, {"WholeDisk", true}});
  Mounts m = {{"/dev/disk1s1", "/", "apfs"}, {"/dev/disk5s1", "/Volumes/Backup", "apfs"}};
  EXPECT_TRUE(same_disk("/dev/rdisk4", "/Volumes/Backup/out", du.tool, m));
  EXPECT_FALSE(same_disk("/dev/rdisk6", "/Volumes/Backup/out", du.tool, m));
  // Scanning the container itself: its store lies on disk4, like a folder on
  // another partition of disk4.
  du.info("disk5", {{"APFSPhysicalStores", {{{"DeviceIdentifier", "disk4s2"}}}}});
  // The store just registered is named under DeviceIdentifier alone, which must count as well as
  // APFSPhysicalStore does.
  Mounts m2 = {{"/dev/disk1s1", "/", "apfs"}, {"/dev/disk4s1", "/Volumes/EFI", "msdos"}};
  EXPECT_TRUE(same_disk("/dev/rdisk5", "/Volumes/EFI/x", du.tool, m2));
  // A store look-up that fails changes nothing.
  FakeRunner silent;
  // This runner has no answers, so only the names disk4 and disk5 are left to compare, and they
  // differ.
  DiskutilTool none(silent.runner());
  EXPECT_FALSE(same_disk("/dev/rdisk4", "/Volumes/Backup/out", none, m));
}

TEST(SameDisk, DeviceNumberOfAnExistingFolder) {
  // A folder on this machine and the block device that holds it: equal
  // device numbers, whatever the mount list says.
  testing::TempDir dir;
  struct stat st;
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  std::string block;
  // Looks for the node whose st_rdev, the device it stands for, equals the folder's st_dev, the
  // device it lies on. The node's own st_dev would only name the filesystem that holds /dev.
  for (const auto& e : std::filesystem::directory_iterator("/dev")) {
    struct stat bs;
    if (::stat(e.path().c_str(), &bs) == 0 && S_ISBLK(bs.st_mode) && bs.st_rdev == st.st_dev)
      block = e.path().string();
  }
  // A folder on a memory or overlay filesystem has no block device, so there is nothing to compare
  // on such a machine.
  if (block.empty()) GTEST_SKIP() << "no block device node for the temporary folder";
  FakeRunner silent;
  DiskutilTool tool(silent.runner());
  // The one mount record names no disk, so a true answer can only come from the device numbers.
  Mounts pseudo = {{"rootfs", "/", "rootfs"}};
  EXPECT_TRUE(same_disk(block, dir.path(), tool, pseudo));
  EXPECT_FALSE(same_disk(block, dir.path() + "/missing", tool, pseudo));
}

// The running system of an Intel Mac: "/" and its data volume in the
// container disk1 on disk0s2.
MountLister intel_system() {
  // The "/" record is needed even by tests that only unmount a card: without it the system's disk
  // cannot be told and the unmount is refused.
  return [] {
    return std::optional<Mounts>(Mounts{{"/dev/disk1s1", "/", "apfs"},
                                        {"devfs", "/dev", "devfs"},
                                        {"/dev/disk1s2", "/System/Volumes/Data", "apfs"}});
  };
}
// Call this before the unmount. With these answers the system's disks come out as disk1 and,
// through the store disk0s2, disk0; without them the unmount is refused before its command runs.
void answer_intel_system(FakeRunner& fake) {
  for (const char* ident : {"disk1s1", "disk1s2"})
    fake.answers[std::string("diskutil info -plist /dev/") + ident] =
        exited(0, plist_xml({{"DeviceIdentifier", ident},
                             {"APFSPhysicalStores", {{{"APFSPhysicalStore", "disk0s2"}}}}}));
}
// Leaves out the info queries made beforehand, so an empty result means that no unmount was
// attempted.
std::vector<std::string> unmount_runs(const FakeRunner& fake) {
  std::vector<std::string> out;
  for (const auto& c : fake.calls)
    if (c.argv.size() > 1 && c.argv[1] == "unmountDisk") out.push_back(FakeRunner::join(c.argv));
  return out;
}

TEST(Unmount, WholeDiskCommandAndMessages) {
  // Whatever partition or raw device is given, the command gets the block path of the whole disk:
  // /dev/disk3s1s1 becomes /dev/disk3. A name without a number still loses its "s1".
  const struct {
    const char* dev;
    const char* whole;
  } paths[] = {{"/dev/rdisk4s1", "/dev/disk4"},
               {"/dev/disk4s1", "/dev/disk4"},
               {"/dev/rdisk4", "/dev/disk4"},
               {"/dev/rdisk10", "/dev/disk10"},
               {"/dev/disk3s1s1", "/dev/disk3"},
               {"/dev/disks1", "/dev/disk"}};
  for (const auto& p : paths) {
    FakeRunner fake;
    answer_intel_system(fake);
    // Only the expected command has an answer, so an unmount with another path would fail.
    fake.answers[std::string("diskutil unmountDisk ") + p.whole] =
        exited(0, "Unmount of all volumes on disk was successful\n");
    DiskutilTool tool(fake.runner(), intel_system());
    UnmountResult r = unmount_whole_disk(p.dev, tool);
    EXPECT_TRUE(r.ok) << p.dev;
    EXPECT_EQ(r.message, std::string(p.whole) + " ausgehängt");
    // The system's disks are asked first; then the one unmount.
    EXPECT_EQ(unmount_runs(fake), std::vector<std::string>{std::string("diskutil unmountDisk ") + p.whole});
    ASSERT_FALSE(fake.calls.empty());
    EXPECT_EQ(fake.calls.back().argv,
              (std::vector<std::string>{"diskutil", "unmountDisk", p.whole}));
    EXPECT_EQ(fake.calls.back().timeout, std::chrono::seconds(60));
  }

  // On failure the message is the trimmed error output; if that is blank, the trimmed standard
  // output; if both are blank, it is empty. On success the output is ignored and a fixed text is
  // given, even when there was a warning. A time-out has its own text.
  const struct {
    CommandResult result;
    const char* message;
  } failures[] = {
      {exited(1, "out\n", "  Unmount of disk4 failed: at least one volume could not be "
                          "unmounted\n"),
       "Unmount of disk4 failed: at least one volume could not be unmounted"},
      {exited(1, "\n Volume CARD on disk4s1 busy \n", " \n"), "Volume CARD on disk4s1 busy"},
      {exited(1, "", ""), ""},
      {exited(0, "", "warning"), "/dev/disk4 ausgehängt"},
      {timed_out("diskutil", 60), "diskutil hat nicht innerhalb von 60 s geantwortet und wurde beendet"},
  };
  for (const auto& f : failures) {
    FakeRunner fake;
    answer_intel_system(fake);
    fake.answers["diskutil unmountDisk /dev/disk4"] = f.result;
    DiskutilTool tool(fake.runner(), intel_system());
    UnmountResult r = unmount_whole_disk("/dev/rdisk4s1", tool);
    EXPECT_EQ(r.ok, f.result.success());
    EXPECT_EQ(r.message, f.message);
  }
  // The system's disks are answered but the unmount is not, so the start failure reported here is
  // that of the unmount itself.
  FakeRunner none;
  answer_intel_system(none);
  DiskutilTool missing(none.runner(), intel_system());
  UnmountResult r = unmount_whole_disk("/dev/rdisk4", missing);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("konnte nicht gestartet werden"), std::string::npos);
}

TEST(Unmount, NeverTheDisksOfTheRunningSystem) {
  // Apple silicon: "/" on the snapshot disk3s1s1, the data volume disk3s5,
  // the container disk3 on disk0s2; the boot and recovery containers disk1
  // and disk2 on disk0 too.
  const struct {
    // The root volume leads from disk3s1s1 to its container disk3 and over the store disk0s2 to
    // disk0. The source is traced down to its physical disk as well, which is why disk1 and disk2
    // are refused although "/" is on neither.
    const char* src;
    const char* whole;
  } refused[] = {
      {"/dev/rdisk3s5", "/dev/disk3"}, {"/dev/rdisk0", "/dev/disk0"},   {"/dev/rdisk0s2", "/dev/disk0"},
      {"/dev/rdisk3", "/dev/disk3"},   {"/dev/disk3s1s1", "/dev/disk3"}, {"/dev/rdisk1s2", "/dev/disk1"},
      {"/dev/rdisk2", "/dev/disk2"},   {"/dev/rdisk0s3", "/dev/disk0"},
  };
  auto mounts = [] { return std::optional<Mounts>(testing::apple_silicon_mounts()); };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.src);
    FakeRunner fake;
    testing::answer_as_apple_silicon_mac(fake);
    // The unmount would succeed if it were run, so the refusal must come from the check before it.
    fake.answers[std::string("diskutil unmountDisk ") + c.whole] = exited(0);
    DiskutilTool tool(fake.runner(), mounts);
    UnmountResult r = unmount_whole_disk(c.src, tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, std::string(c.whole) + " enthält das laufende System (/) und wird nicht ausgehängt");
    EXPECT_TRUE(unmount_runs(fake).empty());
  }
  // The card is unmounted.
  FakeRunner fake;
  testing::answer_as_apple_silicon_mac(fake);
  fake.answers["diskutil unmountDisk /dev/disk4"] = exited(0);
  DiskutilTool tool(fake.runner(), mounts);
  EXPECT_TRUE(unmount_whole_disk("/dev/rdisk4s1", tool).ok);
  EXPECT_EQ(unmount_runs(fake), std::vector<std::string>{"diskutil unmountDisk /dev/disk4"});
}

TEST(Unmount, NothingIsUnmountedWhileTheSystemsDisksCannotBeTold) {
  // The card is mounted and could be found here; only the record of "/" is missing.
  const Mounts no_root = {{"devfs", "/dev", "devfs"}, {"/dev/disk4s1", "/Volumes/CARD", "msdos"}};
  const struct {
    const char* name;
    MountLister mounts;
    bool system_info;
    std::string message;
  } cases[] = {
      {"system volume's info fails", [] { return std::optional<Mounts>(testing::apple_silicon_mounts()); },
       false,
       "Die Laufwerke des laufenden Systems (/dev/disk3s1s1) lassen sich nicht bestimmen; /dev/disk4 "
       "wird nicht ausgehängt"},
      {"no \"/\" in the mount list", [no_root] { return std::optional<Mounts>(no_root); }, true,
       "Das Laufwerk des laufenden Systems (/) lässt sich nicht bestimmen; /dev/disk4 wird nicht "
       "ausgehängt"},
      {"no mount list", [] { return std::optional<Mounts>(); }, true,
       "Die Liste der eingehängten Dateisysteme ist nicht verfügbar"},
      {"mount list fails",
       []() -> std::optional<Mounts> { throw std::runtime_error("getfsstat: Input/output error"); }, true,
       "getfsstat: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    testing::answer_as_apple_silicon_mac(fake);
    // The other identifiers keep their answers: one unreadable system volume is enough to refuse.
    if (!c.system_info) fake.answers.erase("diskutil info -plist /dev/disk3s1s1");
    fake.answers["diskutil unmountDisk /dev/disk4"] = exited(0);
    DiskutilTool tool(fake.runner(), c.mounts);
    // An exception thrown by the mount lister does not get out of this call; its text becomes the
    // message of a failed result.
    UnmountResult r = unmount_whole_disk("/dev/rdisk4s1", tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(unmount_runs(fake).empty());
  }
  {  // The system volume names its stores in a list that cannot be read:
     // the disk beneath it is not known, so not even the card goes.
    FakeRunner fake;
    testing::answer_as_apple_silicon_mac(fake);
    // The first entry is well formed and names disk0s2, but the plain string after it makes the
    // whole list unreadable. Using just the good entry could leave out a disk of the system.
    fake.answers["diskutil info -plist /dev/disk3s1s1"] =
        exited(0, plist_xml({{"APFSPhysicalStores", {{{"APFSPhysicalStore", "disk0s2"}}, "disk0s2"}},
                             {"MountPoint", "/"}}));
    fake.answers["diskutil unmountDisk /dev/disk4"] = exited(0);
    DiskutilTool tool(fake.runner(), [] { return std::optional<Mounts>(testing::apple_silicon_mounts()); });
    UnmountResult r = unmount_whole_disk("/dev/rdisk4s1", tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "Die Laufwerke des laufenden Systems (/dev/disk3s1s1) lassen sich nicht bestimmen; /dev/disk4 "
              "wird nicht ausgehängt");
    EXPECT_TRUE(unmount_runs(fake).empty());
  }
}

TEST(Unmount, RealTimeOutKillsTheCommand) {
  // The runner's own time-out through the tool: a stand-in "diskutil" that
  // hangs is stopped and the unmount fails with the time-out text.
  FakeRunner fake;
  answer_intel_system(fake);
  // Info queries still go to the fake, because the unmount is reached only once the system's disks
  // are known. The unmount itself becomes a real process with a limit of 200 ms in place of the
  // one passed in, so the test does not wait 30 s. The fake is captured by reference and must
  // outlive the tool.
  auto slow = [&fake](const std::vector<std::string>& argv, std::chrono::milliseconds t) {
    if (argv.size() > 1 && argv[1] == "unmountDisk")
      return run_command({"sleep", "30"}, std::chrono::milliseconds(200));
    return fake.runner()(argv, t);
  };
  DiskutilTool tool(slow, intel_system());
  UnmountResult r = unmount_whole_disk("/dev/rdisk4", tool);
  EXPECT_FALSE(r.ok);
  // The text gives the limit that really applied, here in milliseconds.
  EXPECT_NE(r.message.find("200 ms"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace pixelfund
