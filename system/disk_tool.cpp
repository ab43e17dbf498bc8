#include "system/disk_tool.h"

#include "system/diskutil.h"
#include "system/linux_disks.h"

namespace pixelfund {

CommandRunner default_command_runner() {
  return [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return run_command(argv, timeout);
  };
}

std::unique_ptr<DiskTool> make_disk_tool() {
#ifdef __APPLE__
  return std::make_unique<DiskutilTool>();
#else
  return std::make_unique<LsblkTool>();
#endif
}

}  // namespace pixelfund
