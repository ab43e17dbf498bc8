/*
 * Picks the platform's disk tool at compile time and builds the results of unmounts that end
 * before any command runs, shaped so that unmount_whole_disk finds the text.
 */
#include "system/disk_tool.h"

#include <exception>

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

CommandResult DiskTool::unmount_failure(const std::string& text) {
  CommandResult r;
  // ran stays false, so callers read error and ignore err.
  r.error = text;
  return r;
}

CommandResult DiskTool::unmount_refused(const std::string& text) {
  CommandResult r;
  // With ran true and status 1, success() is false and callers take the message from err.
  r.ran = true;
  r.exit_status = 1;
  r.err = text;
  return r;
}

std::optional<std::vector<MountRecord>> DiskTool::mounts_for_unmount(const MountLister& mounts,
                                                                     CommandResult& failure) {
  std::optional<std::vector<MountRecord>> listed;
  try {
    listed = mounts();
  } catch (const std::exception& e) {
    failure = unmount_failure(e.what());
    return std::nullopt;
  }
  // An empty list still counts as listed; failure is then left untouched.
  if (!listed) failure = unmount_failure("Die Liste der eingehängten Dateisysteme ist nicht verfügbar");
  return listed;
}

}  // namespace pixelfund
