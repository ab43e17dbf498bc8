// The program entry after start-up: the self-test, or the start-up
// diagnostics, the Tk test and the window.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace pixelfund::app {

using WindowRun = std::function<int(const std::vector<std::string>& args)>;
using SelftestRun = std::function<int()>;

// True when one argument equals `name` exactly.
bool has_switch(const std::vector<std::string>& args, const std::string& name);

// The start-up diagnostics: the run-time line, then The Sleuth Kit's line,
// or its load error and the library search path.
void write_diagnostics(std::ostream& out, const std::string& executable);

// The line written when Tk is missing.
extern const char* const TK_MISSING_LINE;

// With "--selftest": the self-test's status, nothing else. Otherwise the
// diagnostics; without Tk its line and status 1; else the window's status.
// Errors of the window reach the caller.
int program_main(const std::vector<std::string>& args, std::ostream& out, const WindowRun& window,
                 const SelftestRun& selftest);
// Over the process's arguments, standard output, the real window and self-test.
int program_main();

}  // namespace pixelfund::app
