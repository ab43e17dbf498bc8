/*
 * Decides what a started process does and turns it into the exit status that main passes to the
 * system. The overload with parameters takes its output stream, window and self-test from the
 * caller, and the one without binds the real ones. Both read the shared start-up state, which main
 * fills through run_startup beforehand.
 */
#include "app/entry.h"

#include <algorithm>
#include <iostream>

#include "app/selftest.h"
#include "app/workflow.h"
#include "media/startup.h"
#include "system/privileges_restart.h"
#include "ui/window.h"

namespace pixelfund::app {

const char* const TK_MISSING_LINE =
    "Tk fehlt. macOS: brew install tcl-tk@8  ·  Linux: sudo apt-get install libtk8.6";

bool has_switch(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

void write_diagnostics(std::ostream& out, const std::string& executable) {
  const StartupState& st = startup();
  out << RUNTIME_LABEL << ":  " << executable << " (" << VERSION_TEXT << ")\n";
  if (st.tsk_loaded()) {
    out << "The Sleuth Kit:  " << st.TSK_VERSION_STR << "  ("
        << (st.tsk_library_file ? *st.tsk_library_file : std::string("?")) << ")\n";
  } else {
    // TSK_LOAD_ERROR() must hold a text whenever tsk_loaded() is false, as it is dereferenced
    // here.
    out << "The Sleuth Kit:  NICHT geladen – " << *st.TSK_LOAD_ERROR() << "\n";
    out << "Suchpfad: [";
    bool first = true;
    for (const auto& dir : st.library_search_path) {
      // Two folders /a and /b come out as ['/a', '/b'], an empty path as [].
      out << (first ? "" : ", ") << "'" << dir << "'";
      first = false;
    }
    out << "]\n";
  }
}

int program_main(const std::vector<std::string>& args, std::ostream& out, const WindowRun& window,
                 const SelftestRun& selftest) {
  if (has_switch(args, "--selftest")) return selftest();
  write_diagnostics(out, running_executable());
  // Only a missing Tk ends the run; without The Sleuth Kit the window still opens.
  if (!startup().TK_OK) {
    out << TK_MISSING_LINE << "\n";
    out.flush();
    return 1;
  }
  // Buffered diagnostics would otherwise stay unseen while the window runs.
  out.flush();
  return window(args);
}

int program_main() {
  return program_main(
      startup().args(), std::cout,
      [](const std::vector<std::string>& args) { return ui::run_window(args, make_workflow); },
      [] { return selftest(); });
}

}  // namespace pixelfund::app
