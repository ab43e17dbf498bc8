// The operating system's list of mounted filesystems.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pixelfund {

// One mounted filesystem: device text (not always a path under /dev/),
// mount point and filesystem type, escapes such as \040 decoded.
struct MountRecord {
  std::string device;
  std::string mount_point;
  std::string fs_type;
  friend bool operator==(const MountRecord&, const MountRecord&) = default;
};

// Every mounted filesystem, pseudo filesystems included, in the system's
// order; none when the list is not available on this system. Raises OsError
// when reading the list fails.
std::optional<std::vector<MountRecord>> system_mounts();

}  // namespace pixelfund
