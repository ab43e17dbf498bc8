// The disk tool on Linux: one lsblk run gives the disks, partitions, loop
// devices and optical drives; blkid and the mount list fill in filesystem
// types and labels that lsblk lacks (no udev database); sysfs gives whole
// disks, holders, loop backing files and the fall-back list; umount
// unmounts.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system/disk_tool.h"

namespace pixelfund {

// Where the Linux tool finds the kernel's views (replaceable in tests).
struct LinuxPaths {
  std::string sysfs = "/sys";
  std::string swaps = "/proc/swaps";
  std::string dev = "/dev";
};

class LsblkTool final : public DiskTool {
 public:
  using MountLister = pixelfund::MountLister;
  explicit LsblkTool(CommandRunner run = default_command_runner(),
                     LinuxPaths paths = {}, MountLister mounts = system_mounts);
  std::optional<std::vector<std::string>> list_disks() override;
  std::optional<DiskRecord> describe_disk(const std::string& ident) override;
  std::string scan_path(const std::string& ident) const override;
  std::string whole_disk_path(const std::string& dev_path) override;
  CommandResult unmount_disk(const std::string& whole) override;
  std::vector<std::string> fallback_paths() override;
  bool fallback_is_whole(const std::string& path) override;
  std::set<std::string> physical_disks(const std::string& dev_path) override;
  std::set<std::string> physical_disks_of_folder(
      std::optional<dev_t> dev, const std::optional<std::string>& device) override;

  // What blkid found: device path -> field name (TYPE, LABEL, ...) -> value.
  using BlkidFields = std::map<std::string, std::map<std::string, std::string>>;

  // Reads lsblk's JSON (and what blkid found, may be empty) into the list
  // and the records; false when the JSON is unusable.
  bool load(std::string_view lsblk_json, const BlkidFields& probed,
            const std::optional<std::vector<MountRecord>>& mounts);

  // sysfs folder of a block device path, resolved; empty when unknown.
  std::string sysfs_dir_of(const std::string& dev_path) const;

 private:
  bool ensure_loaded();
  BlkidFields probe_filesystems(const std::vector<std::string>& devices);
  std::string sysfs_dir_of_devnum(dev_t rdev) const;
  void collect_physical(const std::string& dir, bool follow_backing, int depth,
                        std::set<std::string>& out) const;

  CommandRunner run_;
  LinuxPaths paths_;
  MountLister mounts_;
  bool loaded_ = false;
  bool load_ok_ = false;
  std::vector<std::string> names_;              // kernel names in lsblk's order
  std::map<std::string, DiskRecord> records_;  // kernel name -> record
};

}  // namespace pixelfund
