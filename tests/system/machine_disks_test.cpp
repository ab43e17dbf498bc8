// The drive functions against this machine's own block devices, and against
// loop devices over ext4 images made here (as root, where the kernel has
// loop devices).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // major, minor (in <sys/types.h> on macOS)
#endif
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iostream>
#include <set>

#include "system/command.h"
#include "system/disks.h"
#include "system/linux_disks.h"
#include "tests/support/fuse_medium.h"
#include "tests/support/medium_file.h"
#include "tests/support/programs.h"
#include "tests/system/fake_tools.h"

namespace pixelfund {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The output is stored, trimmed, even when the command fails; the trim takes off the line break
// that would otherwise end a device path read from losetup.
bool run_ok(const std::vector<std::string>& argv, std::string* out = nullptr) {
  CommandResult r = run_command(argv, 60s);
  if (out) *out = trim_space(r.out);
  return r.success();
}

bool mounted_at(const std::string& mp) {
  auto mounts = system_mounts();
  if (!mounts) return false;
  for (const auto& m : *mounts)
    if (m.mount_point == mp) return true;
  return false;
}

// Devices mounted at mp, the topmost last.
std::vector<std::string> devices_at(const std::string& mp) {
  std::vector<std::string> out;
  if (auto mounts = system_mounts())
    for (const auto& m : *mounts)
      if (m.mount_point == mp) out.push_back(m.device);
  return out;
}

// An ext4 image made here, attached to a loop device and mounted; detached
// and unmounted again whatever the test does.
class LoopImage {
 public:
  // Checks the tools, makes the image, attaches it, then formats it. A failing step sets why_not_
  // and returns with ready_ still false, so a test can skip itself instead of failing. dev_ is
  // filled as soon as the image is attached, so the destructor detaches it even when a later step
  // gives up.
  LoopImage(const std::string& image, int mib, const std::string& label, bool partitioned = false) {
    if (::geteuid() != 0) {
      why_not_ = "needs root for loop devices";
      return;
    }
    for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount", "truncate"})
      if (testing::find_program(tool).empty()) {
        why_not_ = std::string(tool) + " is not installed";
        return;
      }
    if (!run_ok({"truncate", "-s", std::to_string(mib) + "M", image})) {
      why_not_ = "cannot create " + image;
      return;
    }
    if (partitioned) {
      CommandOptions o;
      // Sizes are in sectors of 512 bytes: the partition starts at sector 2048 (1 MiB), and 1 MiB
      // stays free at the end. A 24 MiB image gives (24 - 2) * 2048 = 45056 sectors, which is 22
      // MiB.
      o.input = "label: dos\nstart=2048, size=" + std::to_string((mib - 2) * 2048) +
                ", type=83\n";
      if (testing::find_program("sfdisk").empty() ||
          !run_command({"sfdisk", "-q", image}, o).success()) {
        why_not_ = "sfdisk cannot write a partition table";
        return;
      }
    }
    std::vector<std::string> attach = {"losetup", "-f", "--show"};
    if (partitioned) attach.push_back("-P");
    attach.push_back(image);
    if (!run_ok(attach, &dev_) || dev_.empty()) {
      // run_ok fills dev_ on failure too, and a leftover text there would be passed to losetup -d
      // by the destructor.
      dev_.clear();
      why_not_ = "loop devices are not available here (losetup failed)";
      return;
    }
    fs_dev_ = dev_;
    if (partitioned) {
      fs_dev_ = dev_ + "p1";
      // The partition's node can appear a little after losetup returns, so wait for up to 20 * 50
      // ms = 1 s.
      for (int i = 0; i < 20 && !fs::exists(fs_dev_); ++i) std::this_thread::sleep_for(50ms);
      if (!fs::exists(fs_dev_)) {
        why_not_ = "the kernel shows no partitions of loop devices here";
        return;
      }
    }
    if (!run_ok({"mkfs.ext4", "-q", "-F", "-L", label, fs_dev_})) {
      why_not_ = "mkfs.ext4 failed on " + fs_dev_;
      return;
    }
    ready_ = true;
  }
  // Goes through the mounts backwards, so that one lying over or inside an earlier one leaves
  // first. Mount points the test has already emptied are skipped. A busy one is detached lazily
  // with umount -l, and the loop device goes last because the volume on it has to be released
  // first.
  ~LoopImage() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (mounted_at(*it) && !run_ok({"umount", *it})) run_ok({"umount", "-l", *it});
    }
    if (!dev_.empty()) run_ok({"losetup", "-d", dev_});
  }
  // A copy would unmount and detach the same device a second time.
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& dev() const { return dev_; }          // the loop device
  const std::string& fs_dev() const { return fs_dev_; }    // device with the ext4
  bool mount(const std::string& dir) {
    fs::create_directories(dir);
    if (!run_ok({"mount", fs_dev_, dir})) return false;
    mounts_.push_back(dir);
    return true;
  }

 private:
  bool ready_ = false;
  std::string why_not_;
  std::string dev_, fs_dev_;
  std::vector<std::string> mounts_;
};

// The pointer goes into `list` and holds only while that vector lives unchanged; null means the
// path is not listed.
const DeviceEntry* entry_for(const std::vector<DeviceEntry>& list, const std::string& path) {
  for (const auto& e : list)
    if (e.path == path) return &e;
  return nullptr;
}

// Each of these may list the machine's block devices, which probes every
// one of them: none runs while a FUSE medium with failing sectors is served.
class ThisMachine : public ::testing::Test {
 protected:
  // Held as a member, the lock is taken when the fixture is built, before the test body, and
  // released when the fixture is destroyed after it.
  testing::DeviceProbeLock probing{testing::DeviceProbeLock::Mode::exclusive};
};

TEST_F(ThisMachine, ListsItsBlockDevicesWithSaneLabels) {
  std::vector<DeviceEntry> list = list_devices();
  bool any_medium = false;
  for (const auto& name : fs::directory_iterator("/sys/class/block")) {
    std::string size;
    std::ifstream(name.path() / "size") >> size;
    // sysfs reports size 0 for a device without a medium, such as an empty card reader or a loop
    // device with no image; one device with another size is enough to expect a list.
    any_medium = any_medium || (!size.empty() && size != "0");
  }
  if (!any_medium) GTEST_SKIP() << "this machine has no block device with a medium";
  ASSERT_FALSE(list.empty());

  struct stat root;
  ASSERT_EQ(::stat("/", &root), 0);
  std::set<std::string> labels;
  for (const auto& e : list) {
    std::cout << "  " << e.label << "\n";
    EXPECT_TRUE(labels.insert(e.label).second) << "label twice: " << e.label;
    EXPECT_EQ(e.label.rfind(e.path + "  [", 0), 0u) << e.label;
    EXPECT_EQ(e.label.back(), ']') << e.label;
    EXPECT_TRUE(e.label.find(", ganze Disk") != std::string::npos ||
                e.label.find(", Partition") != std::string::npos)
        << e.label;
    struct stat st;
    ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_TRUE(S_ISBLK(st.st_mode)) << e.path;
    if (::geteuid() == 0) {
      EXPECT_EQ(e.label.find("  [?,"), std::string::npos) << e.label;
    }
    // The device mounted at / says so.
    if (st.st_rdev == root.st_dev) {
      // st_rdev is the device a node stands for, st_dev the device a file lies on; equal numbers
      // make this entry the root volume.
      EXPECT_NE(e.label.find("gemountet: /"), std::string::npos) << e.label;
    }
  }
}

TEST_F(ThisMachine, TheSystemDiskIsNeverUnmounted) {
  struct stat root;
  ASSERT_EQ(::stat("/", &root), 0);
  // sysfs has a link named major:minor for each block device, and the last part of its target is
  // the kernel's name: 8:2 may lead to a folder ending in sda2, hence /dev/sda2.
  std::string link = "/sys/dev/block/" + std::to_string(major(root.st_dev)) + ":" +
                     std::to_string(minor(root.st_dev));
  std::error_code ec;
  fs::path dir = fs::canonical(link, ec);
  // With an overlay or tmpfs at /, st_dev belongs to no block device and the link does not exist.
  if (ec) GTEST_SKIP() << "the root filesystem is on no block device here";
  std::string dev = "/dev/" + dir.filename().string();
  // Every command fails (and is recorded), so nothing can be unmounted even
  // if the refusal were missing.
  testing::FakeRunner fake;
  LsblkTool tool(fake.runner());
  UnmountResult r = unmount_whole_disk(dev, tool);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.message.find("laufende System"), std::string::npos) << r.message;
  EXPECT_TRUE(fake.calls.empty());
  // The same-drive test knows a folder of the running system is on it.
  testing::TempDir tmp;
  EXPECT_TRUE(same_disk(dev, tmp.path()));
}

TEST_F(ThisMachine, LoopDeviceIsListedUnmountedAndDetached) {
  testing::TempDir dir;
  // The mount table holds resolved paths; if the temporary folder were reached through a link, the
  // unresolved name would match no entry.
  std::string mnt = fs::canonical(dir.path()).string() + "/mnt";
  LoopImage loop(dir.file("card.img"), 24, "PFTEST");
  if (!loop.ready()) GTEST_SKIP() << loop.why_not();
  ASSERT_TRUE(loop.mount(mnt)) << "mount " << loop.dev();
  fs::create_directories(mnt + "/out");

  std::vector<DeviceEntry> list = list_devices();
  const DeviceEntry* e = entry_for(list, loop.dev());
  ASSERT_NE(e, nullptr) << loop.dev() << " missing from the list";
  // The size counts in units of 1024 * 1024 bytes: the 24 MiB image shows as 24.0, where decimal
  // megabytes would give 25.2.
  EXPECT_EQ(e->label, loop.dev() + "  [24.0 MB, ganze Disk, ext4, \u201EPFTEST\u201C, gemountet: " +
                          mnt + "]");

  EXPECT_EQ(device_for_path(mnt + "/out"), loop.dev());
  EXPECT_TRUE(same_disk(loop.dev(), mnt + "/out"));
  EXPECT_FALSE(same_disk(loop.dev(), dir.path()));
  EXPECT_FALSE(same_disk(dir.file("card.img"), mnt + "/out"));  // image file source

  UnmountResult r = unmount_whole_disk(loop.dev());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, loop.dev() + " ausgehängt");
  EXPECT_FALSE(mounted_at(mnt));
  // Unmounted, the device stays listed, without its mount point.
  std::vector<DeviceEntry> after = list_devices();
  e = entry_for(after, loop.dev());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->label.find("gemountet"), std::string::npos) << e->label;
}

TEST_F(ThisMachine, LabelsOutsideAsciiShowAsTheFilesystemHoldsThem) {
  // Through lsblk with a udev database, or through blkid without one.
  const struct {
    const char* label;
    // The bytes C3 84 are UTF-8 for "Ä" and stay. A lone 8E is not valid UTF-8 and becomes U+FFFD,
    // while "M-A", "^B" and "\x" are plain characters of the label that only look like escapes and
    // must come through unchanged.
    const char* shown;
  } cases[] = {
      {"Fotos_\xC3\x84", "Fotos_\u00C4"},
      {"K\x8E M-A^B\\x", "K\uFFFD M-A^B\\x"},  // 0x8E: "Ä" in a DOS code page
  };
  testing::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    LoopImage loop(dir.file("label" + std::to_string(n++) + ".img"), 8, c.label);
    if (!loop.ready()) GTEST_SKIP() << loop.why_not();
    std::vector<DeviceEntry> list = list_devices();
    const DeviceEntry* e = entry_for(list, loop.dev());
    ASSERT_NE(e, nullptr) << loop.dev() << " missing from the list";
    EXPECT_EQ(e->label, loop.dev() + "  [8.0 MB, ganze Disk, ext4, \u201E" + c.shown + "\u201C]");
  }
}

TEST_F(ThisMachine, BusyVolumeIsNotUnmounted) {
  testing::TempDir dir;
  std::string mnt = fs::canonical(dir.path()).string() + "/mnt";
  LoopImage loop(dir.file("card.img"), 16, "PFBUSY");
  if (!loop.ready()) GTEST_SKIP() << loop.why_not();
  ASSERT_TRUE(loop.mount(mnt));
  {
    // An open file keeps the volume busy; umount is never forced.
    std::ofstream busy(mnt + "/open.txt");
    // The stream closes at the end of this block, before `loop` is destroyed, so the destructor
    // meets a volume that is no longer busy.
    busy << "x" << std::flush;
    int fd = ::open((mnt + "/open.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    UnmountResult r = unmount_whole_disk(loop.dev());
    ::close(fd);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.message.empty());  // umount's own text, e.g. "target is busy"
    EXPECT_TRUE(mounted_at(mnt));
  }
}

TEST_F(ThisMachine, AnotherDriveMountedOverTheScannedOneStaysMounted) {
  testing::TempDir dir;
  std::string mnt = fs::canonical(dir.path()).string() + "/mnt";
  LoopImage scanned(dir.file("scanned.img"), 16, "PFUNDER");
  if (!scanned.ready()) GTEST_SKIP() << scanned.why_not();
  LoopImage other(dir.file("other.img"), 16, "PFOVER");
  ASSERT_TRUE(other.ready()) << other.why_not();
  ASSERT_TRUE(scanned.mount(mnt));
  ASSERT_TRUE(other.mount(mnt));
  // umount by folder takes the topmost volume, here the other drive. The test therefore needs
  // exactly this stacking: scanned below, other on top.
  ASSERT_EQ(devices_at(mnt), (std::vector<std::string>{scanned.dev(), other.dev()}));

  UnmountResult r = unmount_whole_disk(scanned.dev());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Über " + mnt + " ist ein anderes Laufwerk (" + other.dev() +
                           ") eingehängt; " + scanned.dev() + " bleibt eingehängt");
  EXPECT_EQ(devices_at(mnt), (std::vector<std::string>{scanned.dev(), other.dev()}));
}

TEST_F(ThisMachine, FolderInAnImageFileOnTheScannedDisk) {
  // The destination is a volume inside an image file that lies on the
  // scanned disk: writing there writes to the scanned disk. A line break in
  // the image file's name changes nothing.
  testing::TempDir dir;
  std::string base = fs::canonical(dir.path()).string();
  LoopImage outer(base + "/outer.img", 40, "PFOUTER");
  if (!outer.ready()) GTEST_SKIP() << outer.why_not();
  ASSERT_TRUE(outer.mount(base + "/outer"));
  for (std::string name : {"inner.img", "in\nner.img"}) {
    // The name's length keeps the mount folders apart: "inner.img" has 9 characters and gives
    // inner9, the name with the line break has 10 and gives inner10.
    std::string inner_mnt = base + "/inner" + std::to_string(name.size());
    // `inner` is destroyed at the end of each round, before `outer`; while attached, its image
    // file would keep the outer volume busy.
    LoopImage inner(base + "/outer/" + name, 8, "PFINNER");
    ASSERT_TRUE(inner.ready()) << inner.why_not();
    ASSERT_TRUE(inner.mount(inner_mnt));
    fs::create_directories(inner_mnt + "/out");

    // device_for_path stops at the volume the folder is on, the inner loop device; same_disk has
    // to go on from there to the disk under the image file.
    EXPECT_EQ(device_for_path(inner_mnt + "/out"), inner.dev());
    EXPECT_TRUE(same_disk(outer.dev(), inner_mnt + "/out")) << name;
    // The other way round the scanned image's own disk is not the folder's.
    EXPECT_FALSE(same_disk(inner.dev(), base + "/outer"));
  }
}

TEST_F(ThisMachine, PartitionOfALoopDevice) {
  testing::TempDir dir;
  std::string mnt = fs::canonical(dir.path()).string() + "/mnt";
  LoopImage loop(dir.file("disk.img"), 24, "PFPART", /*partitioned=*/true);
  if (!loop.ready()) GTEST_SKIP() << loop.why_not();
  ASSERT_TRUE(loop.mount(mnt));
  std::vector<DeviceEntry> list = list_devices();
  const DeviceEntry* whole = entry_for(list, loop.dev());
  const DeviceEntry* part = entry_for(list, loop.fs_dev());
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(part, nullptr);
  EXPECT_NE(whole->label.find(", ganze Disk"), std::string::npos) << whole->label;
  EXPECT_EQ(part->label, loop.fs_dev() + "  [22.0 MB, Partition, ext4, \u201EPFPART\u201C, gemountet: " +
                             mnt + "]");
  // Given a partition, the call works on the whole disk, which is why the message names loop.dev()
  // and not the partition.
  UnmountResult r = unmount_whole_disk(loop.fs_dev());
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, loop.dev() + " ausgehängt");
  EXPECT_FALSE(mounted_at(mnt));
}

}  // namespace
}  // namespace pixelfund
