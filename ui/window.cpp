#include "ui/window.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "system/privileges_restart.h"
#include "ui/app.h"
#include "ui/tk.h"

namespace pixelfund::ui {

namespace {

bool has_switch(const std::vector<std::string>& args, const char* sw) {
  return std::find(args.begin(), args.end(), sw) != args.end();
}

void schedule_restart_question(PixelfundApp& app) {
  Workflow* flow = app.workflow();
  if (flow) app.schedule(RESTART_QUESTION_DELAY_MS, [flow] { flow->ask_elevate(); });
}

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
                  std::unique_ptr<Dialogs> dialogs, WorkflowFactory workflow) {
  // The sign for the window that restarted this copy with administrator
  // rights is taken before the window starts threads that read the
  // environment.
  std::optional<std::string> ready;
  if (has_switch(args, "--elevated") && env.take_ready_path) ready = env.take_ready_path();
  // The session the window shows; it lives as long as the window.
  auto session = std::make_unique<ScanSession>();
  auto app = std::make_unique<PixelfundApp>(root, *session, std::move(env), std::move(dialogs),
                                            std::move(workflow));
  // Given once the window is on the screen: the window that asked for this
  // copy closes only then.
  if (ready) {
    root.update();
    announce_admin_start(*ready);
  }
  // The root test is made once, after the window was built.
  if (restart_question_applies(args, app->env().has_euid, app->env().is_root)) {
    schedule_restart_question(*app);
  }
  root.main_loop();
  // Closing the window stops a running scan or recovery first (a copy in
  // hand keeps its incomplete name, the complete ones are flushed and
  // named). Work that has not ended by then (a read that hangs) still uses
  // the window object: it is left as it is, and the program ends without
  // waiting for it.
  const int wait = session->activity() == Activity::recovery ? RECOVERY_CLOSE_WAIT_MS : CLOSE_WAIT_MS;
  if (!app->stop_threads(std::chrono::milliseconds(wait))) {
    (void)app.release();
    (void)session.release();
  }
  return 0;
}

int run_window(const std::vector<std::string>& args, WorkflowFactory workflow) {
  // The interpreter stays for the rest of the run: work left running when
  // the window closes may still hold objects of it.
  auto* root = new tk::Interp("pixelfund");
  int status = run_window_in(*root, args, WindowEnv::system(), nullptr, std::move(workflow));
  return status;
}

}  // namespace pixelfund::ui
