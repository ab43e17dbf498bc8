// The disk tool behind the drive list, the unmount and the same-drive test:
// it lists the disks, partitions and volumes of the machine, describes each
// one in a DiskRecord, names the whole disk of a device path, unmounts a
// whole disk and sees the physical disks beneath a device or a folder.
// macOS asks diskutil (DiskutilTool, system/diskutil.h); Linux reads lsblk,
// blkid, sysfs and the mount list (LsblkTool, system/linux_disks.h). The
// shared code in system/disks.cpp and the deleted-state checker read only
// the records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "system/command.h"
#include "system/mounts.h"

namespace pixelfund {

// Runs one external command with a time-out (replaceable in tests).
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout)>;
CommandRunner default_command_runner();

// Lists the mounted filesystems (replaceable in tests).
using MountLister = std::function<std::optional<std::vector<MountRecord>>()>;

// Time-outs of the disk tool's commands.
inline constexpr std::chrono::seconds LIST_TIMEOUT{15};
inline constexpr std::chrono::seconds INFO_TIMEOUT{10};
inline constexpr std::chrono::seconds UNMOUNT_TIMEOUT{60};

// One entry of the physical stores of an APFS container or volume: the
// store's identifier as the entry names it, and the entry's own device
// identifier, which some systems give in its place.
struct PhysicalStore {
  std::string store;   // "" when the entry names no store
  std::string device;  // "" when the entry has no device identifier
  // The identifier that stands for the store: `store`, else `device`.
  const std::string& identifier() const { return store.empty() ? device : store; }
  friend bool operator==(const PhysicalStore&, const PhysicalStore&) = default;
};

// What the disk tool knows of one disk, partition or volume. Texts are ""
// where the tool gives nothing.
struct DiskRecord {
  std::uint64_t size = 0;   // bytes; 0 when unknown
  bool whole_disk = false;  // a whole disk (not a partition or volume)
  std::string fs_type;      // the filesystem's name
  std::string content;      // what the device holds besides: partition scheme or type
  std::string label;        // the volume's name
  std::string mount_point;
  std::string bus;                // how the device is attached: "USB", "SATA", ...
  std::optional<bool> internal;   // built in (true), external (false) or neither said
  // The whole disk of a partition or volume; a whole disk names itself.
  std::string parent;
  // The physical stores of an APFS container or volume, in the tool's
  // order (empty for any other device); none when the tool's list of them
  // could not be read (no list of entries, or a store name that is no text).
  std::optional<std::vector<PhysicalStore>> physical_stores = std::vector<PhysicalStore>{};
  friend bool operator==(const DiskRecord&, const DiskRecord&) = default;
};

class DiskTool {
 public:
  virtual ~DiskTool() = default;

  // The identifiers of the disks, partitions and volumes in the drive
  // list's order; none when the listing could not be run or read.
  virtual std::optional<std::vector<std::string>> list_disks() = 0;
  // The record of one identifier; none on any failure.
  virtual std::optional<DiskRecord> describe_disk(const std::string& ident) = 0;
  // The device path that a scan opens for an identifier.
  virtual std::string scan_path(const std::string& ident) const = 0;

  // The whole-disk device path of a scanned device path.
  virtual std::string whole_disk_path(const std::string& dev_path) = 0;
  // Unmounts every volume of the whole disk (never forced). The result is
  // that of the unmount command: success is exit status 0, otherwise its
  // standard error / output or the error text tell why.
  virtual CommandResult unmount_disk(const std::string& whole) = 0;
  // The results an unmount gives without running the command: `text` as the
  // error of a command that could not run, or as the standard error of one
  // that refused (ran, exit status 1).
  static CommandResult unmount_failure(const std::string& text);
  static CommandResult unmount_refused(const std::string& text);
  // The mounted filesystems that `mounts` lists, for an unmount; none, with
  // `failure` set to the unmount's result, when they cannot be listed.
  static std::optional<std::vector<MountRecord>> mounts_for_unmount(const MountLister& mounts,
                                                                   CommandResult& failure);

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

}  // namespace pixelfund
