#include "ui/window.h"

#include <algorithm>
#include <utility>

#include "ui/app.h"
#include "ui/tk.h"

namespace pixelfund::ui {

namespace {

bool has_switch(const std::vector<std::string>& args, const char* sw) {
  return std::find(args.begin(), args.end(), sw) != args.end();
}

// Hook of the administrator-restart question: once PixelfundApp has
// ask_elevate, this schedules it RESTART_QUESTION_DELAY_MS after start on the
// root window's timer. Until then there is no question and nothing is
// scheduled.
void schedule_restart_question(PixelfundApp& app) { (void)app; }

}  // namespace

bool restart_question_applies(const std::vector<std::string>& args, bool has_euid,
                              const std::function<bool()>& is_root) {
  if (!has_euid) return false;
  if (is_root && is_root()) return false;
  if (has_switch(args, "--elevated")) return false;
  if (has_switch(args, "--no-elevate")) return false;
  return true;
}

int run_window_in(tk::Interp& root, const std::vector<std::string>& args, WindowEnv env,
                  std::unique_ptr<Dialogs> dialogs) {
  PixelfundApp app(root, std::move(env), std::move(dialogs));
  // The root test is made once, after the window was built.
  if (restart_question_applies(args, app.env().has_euid, app.env().is_root)) {
    schedule_restart_question(app);
  }
  root.main_loop();
  return 0;
}

int run_window(const std::vector<std::string>& args) {
  tk::Interp root("pixelfund");
  return run_window_in(root, args, WindowEnv::system(), nullptr);
}

}  // namespace pixelfund::ui
