// The disk tool behind the drive list, the unmount and the same-drive test.
// It answers in the shape of macOS diskutil's property lists: a "list"
// dictionary with AllDisks and one "info" dictionary per disk identifier
// (Size, TotalSize, WholeDisk, FilesystemName/FilesystemType/Content,
// MountPoint, VolumeName, BusProtocol, Internal, APFSPhysicalStores,
// ParentWholeDisk). On macOS it runs diskutil; on Linux it serves the same
// dictionaries from lsblk (and blkid, sysfs and the mount list), so that the
// drive-list logic is the same code everywhere.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/command.h"
#include "system/mounts.h"

namespace pixelfund {

// A property-list value: dictionaries as objects, arrays, strings, booleans,
// integers and reals; data and dates become strings.
using PlistValue = nlohmann::json;

// Reads an XML or binary property list; none when the bytes are none.
std::optional<PlistValue> parse_plist(std::string_view bytes);

// Runs one external command with a time-out (replaceable in tests).
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout)>;
CommandRunner default_command_runner();

// Time-outs of the disk tool's commands.
inline constexpr std::chrono::seconds LIST_TIMEOUT{15};
inline constexpr std::chrono::seconds INFO_TIMEOUT{10};
inline constexpr std::chrono::seconds UNMOUNT_TIMEOUT{60};

class DiskTool {
 public:
  virtual ~DiskTool() = default;

  // Top-level value of the "list" property list; none when the listing
  // could not be run or read.
  virtual std::optional<PlistValue> list_plist() = 0;
  // The "info" property list of a disk identifier; none on any failure.
  virtual std::optional<PlistValue> info_plist(const std::string& ident) = 0;
  // The device path that a scan opens for a disk identifier.
  virtual std::string scan_path(const std::string& ident) const = 0;

  // The whole-disk device path of a scanned device path.
  virtual std::string whole_disk_path(const std::string& dev_path) = 0;
  // Unmounts every volume of the whole disk (never forced). The result is
  // that of the unmount command: success is exit status 0, otherwise its
  // standard error / output or the error text tell why.
  virtual CommandResult unmount_disk(const std::string& whole) = 0;

  // Device paths for the fall-back drive list, in any order, and whether
  // one of them is a whole disk.
  virtual std::vector<std::string> fallback_paths() = 0;
  virtual bool fallback_is_whole(const std::string& path) = 0;

  // Names of the physical whole disks under a device path (the device's own
  // disk included), seen through partitions and through containers such as
  // volume managers, encrypted mappings, RAID sets and APFS containers.
  virtual std::set<std::string> physical_disks(const std::string& dev_path) = 0;
  // The same for the filesystem that holds a folder: `dev` is the folder's
  // st_dev (none when the folder cannot be reached), `device` the device
  // text of its mount when known. Also follows loop devices to the disk
  // that holds their backing file.
  virtual std::set<std::string> physical_disks_of_folder(
      std::optional<dev_t> dev, const std::optional<std::string>& device) = 0;
};

// The disk tool of this platform.
std::unique_ptr<DiskTool> make_disk_tool();

// Lists the mounted filesystems (replaceable in tests).
using MountLister = std::function<std::optional<std::vector<MountRecord>>()>;

// The mount points whose disks hold the running system on macOS: the
// read-only system volume and its data volume.
inline constexpr const char* MACOS_SYSTEM_MOUNTS[] = {"/", "/System/Volumes/Data"};

// macOS: runs diskutil through `run` with the time-outs above. `mounts`
// gives the mounted filesystems (statfs's f_mntfromname and f_mntonname).
class DiskutilTool final : public DiskTool {
 public:
  explicit DiskutilTool(CommandRunner run = default_command_runner(),
                        MountLister mounts = system_mounts);
  std::optional<PlistValue> list_plist() override;
  std::optional<PlistValue> info_plist(const std::string& ident) override;
  std::string scan_path(const std::string& ident) const override;
  std::string whole_disk_path(const std::string& dev_path) override;
  CommandResult unmount_disk(const std::string& whole) override;
  std::vector<std::string> fallback_paths() override;
  bool fallback_is_whole(const std::string& path) override;
  std::set<std::string> physical_disks(const std::string& dev_path) override;
  std::set<std::string> physical_disks_of_folder(
      std::optional<dev_t> dev, const std::optional<std::string>& device) override;

  // /dev/rdisk4s1 -> /dev/disk4: raw to block path, slice suffixes removed.
  static std::string whole_of(const std::string& dev_path);

 private:
  std::optional<PlistValue> run_plist(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout);
  // The physical disks under a device path; none when the tool cannot tell.
  std::optional<std::set<std::string>> known_physical_disks(const std::string& dev_path);
  CommandRunner run_;
  MountLister mounts_;
};

// Where the Linux tool finds the kernel's views (replaceable in tests).
struct LinuxPaths {
  std::string sysfs = "/sys";
  std::string swaps = "/proc/swaps";
  std::string dev = "/dev";
};

// Linux: one lsblk run gives the disks, partitions and loop devices; blkid
// and the mount list fill in filesystem types and labels that lsblk lacks
// (no udev database); sysfs gives whole disks, holders and removability.
class LsblkTool final : public DiskTool {
 public:
  using MountLister = pixelfund::MountLister;
  explicit LsblkTool(CommandRunner run = default_command_runner(),
                     LinuxPaths paths = {}, MountLister mounts = system_mounts);
  std::optional<PlistValue> list_plist() override;
  std::optional<PlistValue> info_plist(const std::string& ident) override;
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
  // and info dictionaries; false when the JSON is unusable.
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
  PlistValue list_;
  PlistValue infos_;  // identifier -> info dictionary
};

}  // namespace pixelfund
