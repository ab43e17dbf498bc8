// Texts of the window and the scan that name the system's own tools, devices
// and settings: how to get at a drive that cannot be read, how to unmount
// and mount a drive again. Each text is one function that takes the
// platform; the program passes THIS_PLATFORM, so that the texts of every
// platform can be read (and tested) on any of them.
#pragma once

#include <string>

namespace pixelfund::ui {

enum class Platform { Linux, Mac };

#ifdef __APPLE__
inline constexpr Platform THIS_PLATFORM = Platform::Mac;
#else
inline constexpr Platform THIS_PLATFORM = Platform::Linux;
#endif

// A source the scan was refused to read.
struct AccessRefusal {
  std::string src;       // the path as the scan received it
  bool as_root = false;  // the program runs with administrator rights
  std::string exe_path;  // the running executable (for a command to type)
};

// What the user can do when the system refuses to read a source: without
// administrator rights the restart with them; with them, what else keeps
// the system from handing out the drive (macOS: the Full Disk Access of
// the Terminal the program runs in).
std::string access_hint(const AccessRefusal& refusal, Platform p = THIS_PLATFORM);

// The scan summary's note when the deleted state of deep-scan finds could
// not be told: ends with how to mount a partition read-only.
std::string no_detection_note(Platform p = THIS_PLATFORM);

// The scan summary's note after the unmount step: the drive was unmounted
// (how to get it back), or it stayed mounted (how to unmount it first).
std::string unmount_note(bool unmounted, Platform p = THIS_PLATFORM);

// The status line's tip after a drive listing: which device to choose for
// a deep scan and how to unmount it.
std::string drive_list_hint(Platform p = THIS_PLATFORM);

}  // namespace pixelfund::ui
