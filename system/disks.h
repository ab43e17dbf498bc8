// Drives and mounts: whole-disk names, the mount table, the drive that holds
// a folder, the same-drive test, unmounting a disk and the drive list. What
// the machine's disks are comes from the platform's disk tool
// (system/disk_tool.h) as disk records; everything here is the same code on
// every platform.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/mounts.h"
#include "system/disks_size_text.h"

namespace pixelfund {

class DiskTool;

// One drive-list entry: the label shown to the user and the device path that
// a scan opens. The label starts with the device path, so labels are unique.
struct DeviceEntry {
  std::string label;
  std::string path;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// Mount point and filesystem type of one mounted device.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Device text -> (mount point, filesystem type), pseudo filesystems
// included; a device mounted more than once keeps its last mount.
using MountTable = std::map<std::string, MountEntry>;

// Result of unmounting a disk: whether it worked and a message.
struct UnmountResult {
  bool ok = false;
  std::string message;
};

// The whole-disk base name of a device path or bare name: disk4 for
// /dev/rdisk4s1, sdb for /dev/sdb1, mmcblk0 for /dev/mmcblk0p1, nvme0n1 for
// /dev/nvme0n1p2, loop3 for /dev/loop3; otherwise the last path component.
std::string disk_base(std::string_view dev);

// The block device of a device path: macOS's raw /dev/rdiskN… as its
// buffered /dev/diskN… (every "/dev/rdisk" replaced); any other path as it is.
std::string block_device_path(std::string_view dev);

// The text after the last "/" of a path (all of it when it has none).
std::string last_component(std::string_view path);

// The mount table from the system's list of mounted filesystems (empty when
// that list is not available). Errors of the list (OsError) reach the caller.
MountTable mount_info();
MountTable mount_info(const std::optional<std::vector<MountRecord>>& mounts);

// Device text of the mounted filesystem that holds path (symbolic links
// resolved; the longest holding mount point wins), or none.
std::optional<std::string> device_for_path(const std::string& path);
std::optional<std::string> device_for_path(
    const std::string& path,
    const std::optional<std::vector<MountRecord>>& mounts);

// True when dest_dir lies on the drive of the scanned device src (a device
// path under /dev/; image-file sources are never the same drive): same
// whole-disk name, same device number, or the same physical disk behind
// volume managers, encrypted containers, RAID sets, loop devices or APFS
// containers.
bool same_disk(const std::string& src, const std::string& dest_dir);
bool same_disk(const std::string& src, const std::string& dest_dir,
               DiskTool& tool,
               const std::optional<std::vector<MountRecord>>& mounts);

// Unmounts every volume of the whole disk that holds dev_path (never
// forced). On success the message is the whole-disk path + " ausgehängt",
// else the tool's error text. Never throws for a failure of the unmount.
UnmountResult unmount_whole_disk(const std::string& dev_path);
UnmountResult unmount_whole_disk(const std::string& dev_path, DiskTool& tool);

// The drive list: one entry per disk and partition with size, kind,
// filesystem, location, volume name and mount point. Falls back to the
// block devices themselves (size, kind and mount only) when the disk tool
// gives nothing. May be empty.
std::vector<DeviceEntry> list_devices();
std::vector<DeviceEntry> list_devices(
    DiskTool& tool, const std::optional<std::vector<MountRecord>>& mounts);

// The drive list from the disk tool's records alone; none when the listing
// fails or gives no entry.
std::optional<std::vector<DeviceEntry>> list_devices_from_tool();
std::optional<std::vector<DeviceEntry>> list_devices_from_tool(DiskTool& tool);

}  // namespace pixelfund
