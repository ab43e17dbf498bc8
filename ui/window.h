// The main window's run: Tk root, the one PixelfundApp, the Tk main loop.
#pragma once

#include <string>
#include <vector>

namespace pixelfund::ui {

// Creates the Tk root window and the one PixelfundApp, schedules what the
// program entry asks for, runs the Tk main loop until the window is closed
// and returns the exit status. `args` are the command-line arguments
// without the program name.
int run_window(const std::vector<std::string>& args);

}  // namespace pixelfund::ui
