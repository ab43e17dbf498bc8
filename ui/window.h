// The main window's run: Tk root, the scan session, the one PixelfundApp,
// the Tk main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/dialogs.h"
#include "ui/tk.h"
#include "ui/window_env.h"
#include "ui/workflow.h"

namespace pixelfund::ui {

// Creates the Tk root window, the scan session and the one PixelfundApp
// that shows it, with the workflow that `workflow` makes for the two;
// schedules the restart question when it applies, runs the Tk main loop
// until the window is closed and returns the exit status (0). `args` are the command-line arguments without the program
// name. When Tk cannot start (no display) it throws tk::TclError (a
// std::runtime_error) whose text is Tk's error message. Closing the window
// stops a scan or a recovery still running and waits at most CLOSE_WAIT_MS
// (RECOVERY_CLOSE_WAIT_MS for a recovery) for the worker threads; those still running then are not waited for: the
// program ends without them.
int run_window(const std::vector<std::string>& args, WorkflowFactory workflow = {});

// The same in a given root window with given services (for tests).
int run_window_in(tk::Interp& root, const std::vector<std::string>& args, WindowEnv env,
                  std::unique_ptr<Dialogs> dialogs, WorkflowFactory workflow = {});

// Longest wait for the workers when the window has been closed.
inline constexpr int CLOSE_WAIT_MS = 1000;
// The same during a recovery, which first flushes and names the copies
// already complete (those it cannot name by then keep their incomplete
// names).
inline constexpr int RECOVERY_CLOSE_WAIT_MS = 5000;

// Delay of the administrator-restart question after the window was built.
inline constexpr int RESTART_QUESTION_DELAY_MS = 300;

// Whether the restart question is to be asked at start: the platform has an
// effective user id, the process does not run as root, and neither
// "--elevated" nor "--no-elevate" is one of the arguments (exactly).
// `is_root` is called only when the first condition holds.
bool restart_question_applies(const std::vector<std::string>& args, bool has_euid,
                              const std::function<bool()>& is_root);

}  // namespace pixelfund::ui
