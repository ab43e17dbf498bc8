/*
 * Binds the window's service hooks to the functions that query the real system.
 */
#include "ui/window_env.h"

#include "system/privileges.h"
#include "system/privileges_restart.h"
#include "ui/fonts.h"

namespace pixelfund::ui {

WindowEnv WindowEnv::system() {
  WindowEnv env;
  env.has_euid = true;
  env.is_root = [] { return pixelfund::is_root(); };
  env.list_devices = [] { return pixelfund::list_devices(); };
  env.user_home = [] { return pixelfund::user_home(); };
  // Resolved once, here; the lambdas query only when called.
  env.exe_path = running_executable();
  env.font_has = [](char32_t c) { return system_font_has(c); };
  env.take_ready_path = [] { return take_admin_ready_path(); };
  // windowing_system and open_preview_medium stay empty, which selects Tk's own report and a
  // RawReader.
  return env;
}

}  // namespace pixelfund::ui
