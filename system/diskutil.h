// The disk tool on macOS: diskutil's property lists read into disk records.
// "diskutil list -plist" gives the identifiers (AllDisks), "diskutil info
// -plist /dev/IDENT" one record (Size or TotalSize, WholeDisk,
// FilesystemName or FilesystemType, Content, VolumeName, MountPoint,
// BusProtocol, Internal, ParentWholeDisk, APFSPhysicalStores); the whole
// disk is unmounted with "diskutil unmountDisk". Property lists are read
// here and nowhere else.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/disk_tool.h"

namespace pixelfund {

// A property-list value: dictionaries as objects, arrays, strings, booleans,
// integers and reals; data and dates become strings.
using PlistValue = nlohmann::json;

// Reads an XML or binary property list; none when the bytes are none.
std::optional<PlistValue> parse_plist(std::string_view bytes);

// The mount points whose disks hold the running system on macOS: the
// read-only system volume and its data volume.
inline constexpr const char* MACOS_SYSTEM_MOUNTS[] = {"/", "/System/Volumes/Data"};

// Runs diskutil through `run` with the disk tool's time-outs. `mounts`
// gives the mounted filesystems (statfs's f_mntfromname and f_mntonname).
class DiskutilTool final : public DiskTool {
 public:
  explicit DiskutilTool(CommandRunner run = default_command_runner(),
                        MountLister mounts = system_mounts);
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

  // /dev/rdisk4s1 -> /dev/disk4: raw to block path, slice suffixes removed.
  static std::string whole_of(const std::string& dev_path);
  // The record an "info" property list gives; none when its top level is
  // no dictionary.
  static std::optional<DiskRecord> record_of(const PlistValue& info);

 private:
  std::optional<PlistValue> run_plist(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout);
  // The physical disks under a device path; none when the tool cannot tell.
  std::optional<std::set<std::string>> known_physical_disks(const std::string& dev_path);
  CommandRunner run_;
  MountLister mounts_;
};

}  // namespace pixelfund
