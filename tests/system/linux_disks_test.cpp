#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // major, minor (in <sys/types.h> on macOS)
#endif

#include <filesystem>
#include <fstream>
#include <map>

#include "system/disks.h"
#include "system/linux_disks.h"
#include "tests/support/medium_file.h"
#include "tests/system/fake_tools.h"

namespace pixelfund {
namespace {

namespace fs = std::filesystem;
using testing::FakeRunner;
using testing::exited;
using Mounts = std::vector<MountRecord>;

const std::string kLsblk =
    "lsblk --json --bytes --list --output "
    "NAME,TYPE,SIZE,FSTYPE,LABEL,MOUNTPOINT,TRAN,RM,HOTPLUG,PKNAME,PTTYPE,PARTTYPENAME";
const std::string kBlkid = "blkid -c /dev/null -o export";

// lsblk of a laptop with an encrypted NVMe disk, a USB card reader, an
// optical drive, a snap loop device and an empty card slot.
const char* const kRecordedLsblk = R"({
   "blockdevices": [
      {"name":"sda", "type":"disk", "size":32010928128, "fstype":null, "label":null, "mountpoint":null, "tran":"usb", "rm":true, "hotplug":true, "pkname":null, "pttype":"dos", "parttypename":null},
      {"name":"sda1", "type":"part", "size":32000000000, "fstype":"exfat", "label":"CARD", "mountpoint":"/media/anna/CARD", "tran":null, "rm":true, "hotplug":true, "pkname":"sda", "pttype":"dos", "parttypename":"HPFS/NTFS/exFAT"},
      {"name":"sr0", "type":"rom", "size":1073741312, "fstype":"iso9660", "label":"FOTOS 2019", "mountpoint":null, "tran":"sata", "rm":true, "hotplug":false, "pkname":null, "pttype":null, "parttypename":null},
      {"name":"loop0", "type":"loop", "size":58363904, "fstype":"squashfs", "label":null, "mountpoint":"/snap/core/1", "tran":null, "rm":false, "hotplug":false, "pkname":null, "pttype":null, "parttypename":null},
      {"name":"mmcblk0", "type":"disk", "size":0, "fstype":null, "label":null, "mountpoint":null, "tran":null, "rm":true, "hotplug":true, "pkname":null, "pttype":null, "parttypename":null},
      {"name":"nvme0n1", "type":"disk", "size":512110190592, "fstype":null, "label":null, "mountpoint":null, "tran":"nvme", "rm":false, "hotplug":false, "pkname":null, "pttype":"gpt", "parttypename":null},
      {"name":"nvme0n1p1", "type":"part", "size":536870912, "fstype":"vfat", "label":null, "mountpoint":"/boot/efi", "tran":"nvme", "rm":false, "hotplug":false, "pkname":"nvme0n1", "pttype":"gpt", "parttypename":"EFI System"},
      {"name":"nvme0n1p2", "type":"part", "size":511571771392, "fstype":"crypto_LUKS", "label":null, "mountpoint":null, "tran":"nvme", "rm":false, "hotplug":false, "pkname":"nvme0n1", "pttype":"gpt", "parttypename":"Linux filesystem"},
      {"name":"nvme0n1p2_crypt", "type":"crypt", "size":511554994176, "fstype":"LVM2_member", "label":null, "mountpoint":null, "tran":null, "rm":false, "hotplug":false, "pkname":"nvme0n1p2", "pttype":null, "parttypename":null},
      {"name":"vg-root", "type":"lvm", "size":511554994176, "fstype":"ext4", "label":null, "mountpoint":"/", "tran":null, "rm":false, "hotplug":false, "pkname":"nvme0n1p2_crypt", "pttype":null, "parttypename":null}
   ]
})";

std::vector<std::string> labels_of(DiskTool& tool) {
  std::vector<std::string> out;
  if (auto l = list_devices_from_tool(tool))
    for (const auto& e : *l) out.push_back(e.label);
  return out;
}

TEST(LsblkList, RecordedLaptop) {
  FakeRunner fake;
  fake.answers[kLsblk] = exited(0, kRecordedLsblk);
  LsblkTool tool(fake.runner(), {}, [] { return std::optional<Mounts>(Mounts{}); });
  auto list = list_devices_from_tool(tool);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> labels;
  for (const auto& e : *list) labels.push_back(e.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{
                "/dev/sda  [29.8 GB, ganze Disk, dos, extern (USB)]",
                "/dev/sda1  [29.8 GB, Partition, exfat, extern (USB), \u201ECARD\u201C, "
                "gemountet: /media/anna/CARD]",
                "/dev/sr0  [1024.0 MB, ganze Disk, iso9660, extern (SATA), \u201EFOTOS 2019\u201C]",
                "/dev/loop0  [55.7 MB, ganze Disk, squashfs, gemountet: /snap/core/1]",
                "/dev/nvme0n1  [476.9 GB, ganze Disk, gpt, intern]",
                "/dev/nvme0n1p1  [512.0 MB, Partition, vfat, intern, gemountet: /boot/efi]",
                "/dev/nvme0n1p2  [476.4 GB, Partition, crypto_LUKS, intern]",
            }));
  // The scan opens the block device itself.
  EXPECT_EQ((*list)[1].path, "/dev/sda1");
  // One lsblk run for the whole list; every field was there, so no blkid.
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{kLsblk}));
  EXPECT_EQ(fake.calls[0].timeout, std::chrono::seconds(15));

  // The partition's own record: no bus of its own (the list takes its
  // disk's), the partition type beside the filesystem.
  DiskRecord sda1;
  sda1.size = 32000000000ULL;
  sda1.fs_type = "exfat";
  sda1.content = "HPFS/NTFS/exFAT";
  sda1.label = "CARD";
  sda1.mount_point = "/media/anna/CARD";
  sda1.internal = false;
  sda1.parent = "sda";
  EXPECT_EQ(tool.describe_disk("sda1"), sda1);
  auto sda = tool.describe_disk("sda");
  ASSERT_TRUE(sda.has_value());
  EXPECT_TRUE(sda->whole_disk);
  EXPECT_EQ(sda->bus, "USB");
  EXPECT_EQ(sda->content, "dos");
  EXPECT_EQ(sda->parent, "sda");
  EXPECT_EQ(tool.describe_disk("loop0")->internal, std::nullopt);  // neither built in nor external
  EXPECT_EQ(tool.describe_disk("nvme0n1p1")->physical_stores, std::vector<PhysicalStore>{});
  EXPECT_FALSE(tool.describe_disk("mmcblk0").has_value());  // no medium
  EXPECT_FALSE(tool.describe_disk("vg-root").has_value());  // holders are not drives
  EXPECT_EQ(tool.list_disks(), (std::vector<std::string>{"sda", "sda1", "sr0", "loop0", "nvme0n1",
                                                         "nvme0n1p1", "nvme0n1p2"}));
}

TEST(LsblkList, OlderTextFieldsTreeOutputAndProbedFilesystems) {
  // Older lsblk writes every value as text; tree output nests partitions.
  const char* tree = R"({"blockdevices": [
      {"name":"sdb", "type":"disk", "size":"1048576", "fstype":null, "label":null,
       "mountpoint":null, "tran":"usb", "rm":"1", "hotplug":"1", "pkname":null,
       "children": [
          {"name":"sdb1", "type":"part", "size":"1024", "fstype":null, "label":null,
           "mountpoint":"/media/x y", "tran":null, "rm":"1", "hotplug":"1", "pkname":"sdb"}
       ]},
      {"name":"xvdz", "type":"disk", "size":"2048", "fstype":null, "label":null,
       "mountpoint":"/srv", "tran":null, "rm":"0", "hotplug":"0", "pkname":null},
      {"name":"bad/name", "type":"disk", "size":"2048"},
      {"name":"sdc", "type":"disk", "size":"-5", "tran":"usb"},
      {"type":"disk", "size":"2048"}
  ]})";
  FakeRunner fake;
  fake.answers[kLsblk] = exited(0, tree);
  // Without a udev database only blkid knows types and labels (escaped).
  fake.answers[kBlkid + " /dev/sdb1"] =
      exited(0, "DEVNAME=/dev/sdb1\nLABEL=Urlaub\\ 2024\\\\\nUUID=1234-ABCD\nTYPE=vfat\n");
  fake.answers[kBlkid + " /dev/sdb"] = exited(0, "DEVNAME=/dev/sdb\nPTTYPE=dos\n");
  Mounts mounts = {{"/dev/xvdz", "/srv", "xfs"}, {"/dev/sdb1", "/media/x y", "ntfs"}};
  LsblkTool tool(fake.runner(), {}, [&] { return std::optional<Mounts>(mounts); });
  EXPECT_EQ(labels_of(tool),
            (std::vector<std::string>{
                "/dev/sdb  [1.0 MB, ganze Disk, extern (USB)]",
                "/dev/sdb1  [1.0 KB, Partition, vfat, extern (USB), \u201EUrlaub 2024\\\u201C, "
                "gemountet: /media/x y]",
                "/dev/xvdz  [2.0 KB, ganze Disk, xfs, intern, gemountet: /srv]",
            }));
  // Each listed device is probed on its own (xvdz's blkid does not start).
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{kLsblk, kBlkid + " /dev/sdb", kBlkid + " /dev/sdb1",
                                                       kBlkid + " /dev/xvdz"}));
  for (size_t i = 1; i < fake.calls.size(); ++i) EXPECT_EQ(fake.calls[i].timeout, std::chrono::seconds(10));
}

TEST(LsblkList, LabelsThatAreNotUtf8) {
  // lsblk passes label bytes on as the filesystem holds them: 0x8E is "Ä" in
  // a DOS code page. Each ill-formed sequence shows as one U+FFFD; the rest
  // of the list keeps every detail.
  const std::string json = "{\"blockdevices\": ["
      "{\"name\":\"sdb\", \"type\":\"disk\", \"size\":1048576, \"fstype\":null,"
      " \"label\":null, \"tran\":\"usb\", \"rm\":true, \"pttype\":\"dos\"},"
      "{\"name\":\"sdb1\", \"type\":\"part\", \"size\":1024, \"fstype\":\"vfat\","
      " \"label\":\"FOTOS_\x8e\", \"mountpoint\":\"/media/FOTOS\", \"rm\":true, \"pkname\":\"sdb\"},"
      "{\"name\":\"sdb2\", \"type\":\"part\", \"size\":1024, \"fstype\":\"ext4\","
      " \"label\":\"\xc3\x84\xe2\x82 \xed\xa0\x80.\", \"rm\":true, \"pkname\":\"sdb\"}]}";
  FakeRunner fake;
  fake.answers[kLsblk] = exited(0, json);
  LsblkTool tool(fake.runner(), {}, [] { return std::optional<Mounts>(Mounts{}); });
  EXPECT_EQ(labels_of(tool),
            (std::vector<std::string>{
                "/dev/sdb  [1.0 MB, ganze Disk, dos, extern (USB)]",
                "/dev/sdb1  [1.0 KB, Partition, vfat, extern (USB), \u201EFOTOS_\uFFFD\u201C, "
                "gemountet: /media/FOTOS]",
                "/dev/sdb2  [1.0 KB, Partition, ext4, extern (USB), "
                "\u201E\u00C4\uFFFD \uFFFD\uFFFD\uFFFD.\u201C]",
            }));
  // The labels held filesystem types, so blkid was not needed.
  EXPECT_EQ(fake.commands(), (std::vector<std::string>{kLsblk}));
}

TEST(LsblkList, BlkidLabelsOutsideAsciiComeFromTheEncodedForm) {
  // Without a udev database lsblk knows no labels, and blkid's export output
  // writes bytes above 127 in its M- notation, its udev form as \xNN escapes
  // (recorded from ext4 labels "Fotos_Ä" and "K\x8e M-A^B\x").
  FakeRunner fake;
  fake.answers[kLsblk] = exited(0, R"({"blockdevices": [
      {"name":"sdb", "type":"disk", "size":1024, "tran":"usb", "rm":true},
      {"name":"sdb1", "type":"part", "size":1024, "rm":true, "pkname":"sdb"},
      {"name":"sdb2", "type":"part", "size":1024, "rm":true, "pkname":"sdb"},
      {"name":"sdb3", "type":"part", "size":1024, "rm":true, "pkname":"sdb"},
      {"name":"sdb4", "type":"part", "size":1024, "rm":true, "pkname":"sdb"}]})");
  fake.answers[kBlkid + " /dev/sdb1"] = exited(0, "DEVNAME=/dev/sdb1\nLABEL=Fotos_M-CM-^D\nTYPE=ext4\n");
  fake.answers[kBlkid + " /dev/sdb2"] = exited(0, "DEVNAME=/dev/sdb2\nLABEL=KM-^N\\ M-A^B\\\\x\nTYPE=ext4\n");
  fake.answers[kBlkid + " /dev/sdb3"] = exited(0, "DEVNAME=/dev/sdb3\nLABEL=M-Disk\nTYPE=ext4\n");
  fake.answers[kBlkid + " /dev/sdb4"] = exited(0, "DEVNAME=/dev/sdb4\nLABEL=Urlaub\\ 2024\nTYPE=vfat\n");
  const std::string udev = "blkid -c /dev/null -o udev /dev/";
  fake.answers[udev + "sdb1"] = exited(0,
                                       "ID_FS_LABEL=Fotos_\xc3\x84\nID_FS_LABEL_ENC=Fotos_\xc3\x84\n"
                                       "ID_FS_TYPE=ext4\n");
  fake.answers[udev + "sdb2"] = exited(0,
                                       "ID_FS_LABEL=K__M-A^B\\x\n"
                                       "ID_FS_LABEL_ENC=K\\x8e\\x20M-A\\x5eB\\x5cx\nID_FS_TYPE=ext4\n");
  // (sdb3: the udev run fails, the label stays as the export form shows it.)
  LsblkTool tool(fake.runner(), {}, [] { return std::optional<Mounts>(Mounts{}); });
  EXPECT_EQ(labels_of(tool),
            (std::vector<std::string>{
                "/dev/sdb  [1.0 KB, ganze Disk, extern (USB)]",
                "/dev/sdb1  [1.0 KB, Partition, ext4, extern (USB), \u201EFotos_\u00C4\u201C]",
                "/dev/sdb2  [1.0 KB, Partition, ext4, extern (USB), \u201EK\uFFFD M-A^B\\x\u201C]",
                "/dev/sdb3  [1.0 KB, Partition, ext4, extern (USB), \u201EM-Disk\u201C]",
                "/dev/sdb4  [1.0 KB, Partition, vfat, extern (USB), \u201EUrlaub 2024\u201C]",
            }));
  // Only labels that may hold the notation are probed again.
  EXPECT_EQ(fake.commands(),
            (std::vector<std::string>{kLsblk, kBlkid + " /dev/sdb", kBlkid + " /dev/sdb1", kBlkid + " /dev/sdb2",
                                      kBlkid + " /dev/sdb3", kBlkid + " /dev/sdb4", udev + "sdb1", udev + "sdb2",
                                      udev + "sdb3"}));
  for (size_t i = 1; i < fake.calls.size(); ++i)
    EXPECT_EQ(fake.calls[i].timeout, std::chrono::seconds(10));
}

TEST(LsblkList, FailuresGiveNoList) {
  const struct {
    const char* what;
    CommandResult lsblk;
  } cases[] = {
      {"missing", CommandResult{}},
      {"time-out", testing::timed_out("lsblk", 15)},
      {"not JSON", exited(0, "NAME SIZE\nsda 1G\n")},
      {"no devices", exited(0, R"({"blockdevices": []})")},
      {"wrong shape", exited(0, R"({"blockdevices": {"name": "sda"}})")},
      {"array", exited(0, "[1, 2]")},
      {"error output", exited(1, "", "lsblk: unknown column: PARTTYPENAME")},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    fake.answers[kLsblk] = c.lsblk;
    LsblkTool tool(fake.runner(), {}, [] { return std::optional<Mounts>(); });
    EXPECT_FALSE(list_devices_from_tool(tool).has_value()) << c.what;
  }
  // A blkid that fails or hangs only loses what it would have added: a
  // device that does not answer (a failing card) loses its own type and
  // label, the other drives keep theirs.
  FakeRunner fake;
  fake.answers[kLsblk] = exited(0, R"({"blockdevices": [
      {"name":"sdb", "type":"disk", "size":1024, "fstype":null, "tran":"usb", "rm":true},
      {"name":"sdc", "type":"disk", "size":2048, "fstype":null, "tran":"usb", "rm":true},
      {"name":"sdd", "type":"disk", "size":2048, "fstype":null, "tran":"usb", "rm":true}]})");
  fake.answers[kBlkid + " /dev/sdb"] = testing::timed_out("blkid", 10);
  fake.answers[kBlkid + " /dev/sdc"] = exited(0, "DEVNAME=/dev/sdc\nLABEL=CARD\nTYPE=vfat\n");
  fake.answers[kBlkid + " /dev/sdd"] = exited(1, "", "blkid: error");
  LsblkTool tool(fake.runner(), {}, [] { return std::optional<Mounts>(); });
  EXPECT_EQ(labels_of(tool),
            (std::vector<std::string>{"/dev/sdb  [1.0 KB, ganze Disk, extern (USB)]",
                                      "/dev/sdc  [2.0 KB, ganze Disk, vfat, extern (USB), \u201ECARD\u201C]",
                                      "/dev/sdd  [2.0 KB, ganze Disk, extern (USB)]"}));
}

// A sysfs tree of our own: disks with partitions, device-mapper holders, an
// md set with a partition, a loop device with a backing file.
class FakeSysfs {
 public:
  FakeSysfs() {
    fs::create_directories(sys() + "/class/block");
    fs::create_directories(sys() + "/dev/block");
    fs::create_directories(dev());
  }
  std::string sys() const { return dir_.path() + "/sys"; }
  std::string dev() const { return dir_.path() + "/dev"; }
  std::string file(const std::string& n) const { return dir_.file(n); }
  LinuxPaths paths() const { return {sys(), dir_.path() + "/swaps", dev()}; }

  // A device folder under devices/, linked from class/block.
  std::string add(const std::string& rel, const std::string& size = "2048", bool node = true) {
    std::string d = sys() + "/devices/" + rel;
    fs::create_directories(d);
    write(d + "/size", size + "\n");
    std::string name = fs::path(rel).filename().string();
    fs::create_directory_symlink(d, sys() + "/class/block/" + name);
    if (node) write(dev() + "/" + name, "");
    return d;
  }
  std::string disk(const std::string& name, const std::string& size = "2048") {
    return add("pci0/host0/block/" + name, size);
  }
  void part(const std::string& disk, const std::string& name) {
    write(add("pci0/host0/block/" + disk + "/" + name) + "/partition", "1\n");
  }
  std::string virt(const std::string& name) { return add("virtual/block/" + name); }
  void slave(const std::string& holder, const std::string& lower) {
    std::string d = fs::canonical(sys() + "/class/block/" + holder).string() + "/slaves";
    fs::create_directories(d);
    fs::create_directory_symlink(fs::canonical(sys() + "/class/block/" + lower), d + "/" + lower);
  }
  void devnum(dev_t n, const std::string& name) {
    std::string link = sys() + "/dev/block/" + std::to_string(major(n)) + ":" +
                       std::to_string(minor(n));
    fs::remove(link);
    fs::create_directory_symlink(fs::canonical(sys() + "/class/block/" + name), link);
  }
  void backing(const std::string& loop, const std::string& file) {
    std::string d = fs::canonical(sys() + "/class/block/" + loop).string() + "/loop";
    fs::create_directories(d);
    write(d + "/backing_file", file + "\n");
  }
  void swaps(const std::string& text) { write(dir_.path() + "/swaps", text); }
  static void write(const std::string& p, const std::string& s) { std::ofstream(p) << s; }

 private:
  testing::TempDir dir_;
};

dev_t devnum_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

void build_machine(FakeSysfs& s) {
  s.disk("pfa");
  s.part("pfa", "pfa1");
  s.part("pfa", "pfa2");
  s.part("pfa", "pfa3");
  s.disk("pfq");
  s.part("pfq", "pfq1");
  s.virt("pfdm0");
  s.slave("pfdm0", "pfa2");  // LUKS on pfa2
  s.virt("pfdm1");
  s.slave("pfdm1", "pfdm0");  // LVM inside it
  s.disk("pfy");
  s.disk("pfz");
  s.virt("pfmd0");
  s.slave("pfmd0", "pfy");
  s.slave("pfmd0", "pfz");
  s.write(s.add("virtual/block/pfmd0/pfmd0p1") + "/partition", "1\n");
  s.virt("pfloop9");
  s.add("virtual/block/pfloop7", "0");  // detached loop device
  s.add("virtual/block/pfsr0");
  s.add("virtual/block/pfzram0", "2048", /*node=*/false);
}

TEST(LinuxSysfs, WholeDisksHoldersAndBackingFiles) {
  FakeSysfs s;
  build_machine(s);
  FakeRunner fake;
  LsblkTool tool(fake.runner(), s.paths(), [] { return std::optional<Mounts>(); });
  const std::string d = s.dev() + "/";

  EXPECT_EQ(tool.whole_disk_path(d + "pfa1"), d + "pfa");
  EXPECT_EQ(tool.whole_disk_path(d + "pfa"), d + "pfa");
  EXPECT_EQ(tool.whole_disk_path(d + "pfdm1"), d + "pfdm1");
  EXPECT_EQ(tool.whole_disk_path(d + "pfmd0p1"), d + "pfmd0");
  EXPECT_EQ(tool.whole_disk_path(d + "nothing"), d + "nothing");

  using Set = std::set<std::string>;
  const struct {
    const char* dev;
    Set disks;
  } cases[] = {
      {"pfa1", {"pfa"}},        {"pfa", {"pfa"}},         {"pfdm0", {"pfa"}},
      {"pfdm1", {"pfa"}},        {"pfmd0p1", {"pfy", "pfz"}}, {"pfmd0", {"pfy", "pfz"}},
      {"pfloop9", {"pfloop9"}},     {"nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.physical_disks(d + c.dev), c.disks) << c.dev;

  // A folder on a loop device whose image file lies on pfq, also when the
  // file's name holds line breaks.
  for (const char* name : {"card.img", "card\n.img", "ca\nrd\n\n"}) {
    std::string image = s.file(name);
    s.write(image, "x");
    s.backing("pfloop9", image);
    s.devnum(devnum_of(image), "pfq1");
    EXPECT_EQ(tool.physical_disks_of_folder(std::nullopt, d + "pfloop9"),
              (Set{"pfloop9", "pfq"}))
        << name;
  }
  EXPECT_EQ(tool.physical_disks(d + "pfloop9"), (Set{"pfloop9"}));  // the scanned side stays

  // The fall-back walks class/block: devices with a node and a medium.
  auto paths = tool.fallback_paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), d + "pfloop7"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), d + "pfzram0"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), d + "pfa1"), 1);
  EXPECT_EQ(paths.size(), 14u);
  EXPECT_TRUE(tool.fallback_is_whole(d + "pfa"));
  EXPECT_FALSE(tool.fallback_is_whole(d + "pfa1"));
  EXPECT_TRUE(tool.fallback_is_whole(d + "pfsr0"));  // not "sr" + digits
  EXPECT_FALSE(tool.fallback_is_whole(d + "pfmd0p1"));
}

TEST(LinuxSysfs, SameDiskSeesThePhysicalDiskBehindHolders) {
  FakeSysfs s;
  build_machine(s);
  FakeRunner fake;
  LsblkTool tool(fake.runner(), s.paths(), [] { return std::optional<Mounts>(); });
  const std::string d = s.dev() + "/";
  testing::TempDir dest;
  // The destination's filesystem is the LVM volume inside the LUKS mapping on
  // pfa2; its mount is known only by a name outside /dev.
  s.devnum(devnum_of(dest.path()), "pfdm1");
  Mounts mounts = {{"overlay", "/", "overlay"}};
  // (Device paths under /dev/ whose names exist only in the fake tree.)
  EXPECT_TRUE(same_disk("/dev/pfa", dest.path(), tool, mounts));
  EXPECT_TRUE(same_disk("/dev/pfa1", dest.path(), tool, mounts));
  EXPECT_FALSE(same_disk("/dev/pfq", dest.path(), tool, mounts));
  EXPECT_FALSE(same_disk(s.file("image.dd"), dest.path(), tool, mounts));

  // A destination on the md set's partition, scanned member disk pfz.
  s.devnum(devnum_of(dest.path()), "pfmd0p1");
  EXPECT_TRUE(same_disk("/dev/pfz", dest.path(), tool, mounts));
  EXPECT_FALSE(same_disk("/dev/pfa", dest.path(), tool, mounts));

  // Only the mount's device text is known (folder not there yet).
  Mounts on_dm = {{"overlay", "/", "overlay"}, {"/dev/pfdm1", dest.path(), "ext4"}};
  EXPECT_TRUE(same_disk("/dev/pfa", dest.path() + "/new", tool, on_dm));
}

// The unmount over the fake sysfs tree. `table` is the mount list as the
// system shows it: a successful umount takes the topmost entry at its path
// off (unless `umount_leaves`), and an entry of `mount_on_read` is mounted
// just before that reading of the list (0 is the first).
struct UnmountFixture {
  FakeSysfs s;
  FakeRunner fake;
  std::optional<Mounts> table;
  bool umount_leaves = false;
  std::map<size_t, MountRecord> mount_on_read;
  size_t reads = 0;
  LsblkTool tool{[this](const std::vector<std::string>& argv, std::chrono::milliseconds t) {
                   CommandResult r = fake.runner()(argv, t);
                   if (r.success() && argv.size() == 2 && argv[0] == "umount" && table &&
                       !umount_leaves) {
                     for (auto it = table->rbegin(); it != table->rend(); ++it)
                       if (it->mount_point == argv[1]) {
                         table->erase(std::next(it).base());
                         break;
                       }
                   }
                   return r;
                 },
                 s.paths(), [this]() -> std::optional<Mounts> {
                   auto m = mount_on_read.find(reads++);
                   if (m != mount_on_read.end() && table) table->push_back(m->second);
                   return table;
                 }};
  UnmountFixture() {
    build_machine(s);
    s.swaps("Filename\tType\tSize\tUsed\tPriority\n");
  }
  std::string d(const std::string& n) const { return s.dev() + "/" + n; }
};

TEST(LinuxUnmount, UnmountsEveryVolumeOfTheDiskLatestFirst) {
  UnmountFixture f;
  Mounts before = {{"overlay", "/", "overlay"},
                   {f.d("pfa1"), "/media/A", "vfat"},
                   {f.d("pfq1"), "/media/Q", "ext4"},
                   {f.d("pfdm1"), "/media/B", "ext4"},
                   {f.d("pfa1"), "/media/A/inner bind", "vfat"}};
  f.table = before;
  for (const char* mp : {"/media/A", "/media/B", "/media/A/inner bind"})
    f.fake.answers[std::string("umount ") + mp] = exited(0);
  UnmountResult r = unmount_whole_disk(f.d("pfa2"), f.tool);
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, f.d("pfa") + " ausgehängt");
  EXPECT_EQ(f.fake.commands(), (std::vector<std::string>{"umount /media/A/inner bind",
                                                         "umount /media/B", "umount /media/A"}));
  EXPECT_EQ(f.table, (Mounts{{"overlay", "/", "overlay"}, {f.d("pfq1"), "/media/Q", "ext4"}}));
  for (const auto& c : f.fake.calls) {
    EXPECT_LE(c.timeout, std::chrono::seconds(60));
    EXPECT_GT(c.timeout, std::chrono::seconds(50));
  }
}

TEST(LinuxUnmount, LeavesAPathWhereAnotherDriveLiesOnTop) {
  // umount takes the topmost mount at a path, which here belongs to pfq:
  // whether it lay there from the start or was mounted between two umounts.
  for (size_t read : {0u, 2u}) {
    UnmountFixture f;
    f.table = Mounts{{f.d("pfa1"), "/media/A", "vfat"}, {f.d("pfa3"), "/media/C", "vfat"}};
    f.mount_on_read[read] = {f.d("pfq1"), "/media/A", "ext4"};
    f.fake.answers["umount /media/A"] = exited(0);
    f.fake.answers["umount /media/C"] = exited(0);
    UnmountResult r = unmount_whole_disk(f.d("pfa"), f.tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Über /media/A ist ein anderes Laufwerk (" + f.d("pfq1") +
                             ") eingehängt; " + f.d("pfa") + " bleibt eingehängt");
    EXPECT_EQ(f.fake.commands(), (std::vector<std::string>{"umount /media/C"})) << read;
    EXPECT_EQ(f.table, (Mounts{{f.d("pfa1"), "/media/A", "vfat"}, {f.d("pfq1"), "/media/A", "ext4"}}));
  }
  {  // The scanned disk's volume on top of another drive's: only it goes.
    UnmountFixture f;
    f.table = Mounts{{f.d("pfq1"), "/media/A", "ext4"}, {f.d("pfa1"), "/media/A", "vfat"}};
    f.fake.answers["umount /media/A"] = exited(0);
    UnmountResult r = unmount_whole_disk(f.d("pfa"), f.tool);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(f.table, (Mounts{{f.d("pfq1"), "/media/A", "ext4"}}));
  }
}

TEST(LinuxUnmount, FailuresAndRefusals) {
  const Mounts on_disk = {{"overlay", "/", "overlay"}, {"/placeholder", "/media/A", "vfat"}};
  {  // umount fails: its message, nothing further is unmounted.
    UnmountFixture f;
    f.table = {{{f.d("pfa1"), "/media/A", "vfat"}, {f.d("pfa3"), "/media/C", "vfat"}}};
    f.fake.answers["umount /media/C"] = exited(32, "", "umount: /media/C: target is busy.\n");
    UnmountResult r = unmount_whole_disk(f.d("pfa"), f.tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "umount: /media/C: target is busy.");
    EXPECT_EQ(f.fake.commands(), (std::vector<std::string>{"umount /media/C"}));
  }
  {  // umount says yes but the volume is still there.
    UnmountFixture f;
    f.table = Mounts{{f.d("pfa1"), "/media/A", "vfat"}};
    f.umount_leaves = true;
    f.fake.answers["umount /media/A"] = exited(0);
    UnmountResult r = unmount_whole_disk(f.d("pfa1"), f.tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "/media/A ist noch eingehängt");
  }
  {  // The disk of the running system, seen through its holders.
    UnmountFixture f;
    f.table = {{{f.d("pfdm1"), "/", "ext4"}, {f.d("pfa1"), "/boot", "ext4"}}};
    UnmountResult r = unmount_whole_disk(f.d("pfa1"), f.tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, f.d("pfa") + " enthält das laufende System (/) und wird nicht ausgehängt");
    EXPECT_TRUE(f.fake.calls.empty());
  }
  {  // The root filesystem found by its device number, its mount text useless.
    UnmountFixture f;
    f.s.devnum(devnum_of("/"), "pfa1");
    f.table = {{{"/dev/root", "/", "ext4"}, {f.d("pfa3"), "/media/C", "vfat"}}};
    UnmountResult r = unmount_whole_disk(f.d("pfa"), f.tool);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("laufende System"), std::string::npos) << r.message;
    EXPECT_TRUE(f.fake.calls.empty());
  }
  {  // Active swap on a partition of the disk.
    UnmountFixture f;
    f.s.swaps("Filename\tType\tSize\tUsed\tPriority\n" + f.d("pfa3") +
              "\tpartition\t1024\t0\t-2\n");
    f.table = {{{f.d("pfa1"), "/media/A", "vfat"}}};
    UnmountResult r = unmount_whole_disk(f.d("pfa"), f.tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, f.d("pfa") + " enthält aktiven Auslagerungsspeicher (" + f.d("pfa3") +
                             ") und wird nicht ausgehängt");
    EXPECT_TRUE(f.fake.calls.empty());
    // Swap elsewhere does not matter.
    EXPECT_TRUE(unmount_whole_disk(f.d("pfq"), f.tool).ok);
  }
  {  // Nothing mounted: success without a command.
    UnmountFixture f;
    f.table = on_disk;
    UnmountResult r = unmount_whole_disk(f.d("pfq1"), f.tool);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, f.d("pfq") + " ausgehängt");
    EXPECT_TRUE(f.fake.calls.empty());
  }
  {  // No such block device; no mount list.
    UnmountFixture f;
    f.table = on_disk;
    UnmountResult r = unmount_whole_disk(f.d("nothing"), f.tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, f.d("nothing") + " ist kein Blockgerät");
    UnmountFixture g;
    EXPECT_FALSE(unmount_whole_disk(g.d("pfa"), g.tool).ok);
  }
}

}  // namespace
}  // namespace pixelfund
