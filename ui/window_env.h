// What the window asks of the system (WindowEnv): the user, the drive
// list, the running executable, the fonts, the restart's sign file and the
// reader of the previews. The workflow gets the services it needs in its
// own environment (app/workflow.h), not through the window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imaging/preview_service.h"
#include "system/disks.h"

namespace pixelfund::ui {

// What the window asks of the system. The defaults (system()) are the real
// services; tests give their own.
struct WindowEnv {
  // Whether the platform has an effective user id (every POSIX system).
  bool has_euid = true;
  std::function<bool()> is_root;
  std::function<std::vector<DeviceEntry>()> list_devices;
  std::function<std::string()> user_home;
  // Full path of the running executable.
  std::string exe_path;
  // Whether a font of the system draws a character (empty: none does).
  std::function<bool(char32_t)> font_has;
  // Tk's windowing system ("x11", "aqua", "win32"); empty: as Tk reports it.
  std::string windowing_system;
  // The sign file a window that asked for this administrator copy waits
  // for (taken out of the environment); asked only with "--elevated".
  std::function<std::optional<std::string>()> take_ready_path;
  // Opens the reader through which the previews read deep-scan finds
  // (empty: a RawReader of the source).
  PreviewService::OpenMedium open_preview_medium;

  static WindowEnv system();
};

}  // namespace pixelfund::ui
