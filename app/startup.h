// The start-up sequence: settles every optional library, then the invoking
// user, and fixes the result as the program's start-up state before the
// program entry runs. Prints nothing.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fsscan/sleuthkit.h"
#include "imaging/decode_helper.h"
#include "media/startup.h"

namespace pixelfund::app {

// Tk or its script library cannot be found (Tk then counts as absent).
class TkNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Folders where Tk's script library may lie, in search order: $TK_LIBRARY,
// then next to Tcl's own script library and in Tcl's package path.
std::vector<std::string> tk_library_candidates();

// Finds Tk's script library with its themed widgets, message boxes and file
// dialogs in the first of `candidates` that holds tk.tcl, checks that it
// belongs to the Tk this program is linked with, and returns the version
// as "major.minor". Throws TkNotFound when Tcl's or Tk's scripts are
// missing or do not fit.
std::string find_tk(const std::vector<std::string>& candidates);
// The same with a new Tcl interpreter and the usual candidates.
std::string find_tk();

// The steps of the sequence, replaceable for tests. Each returns whether
// its library is present; an error it throws ends the start (except for
// The Sleuth Kit, whose loader never throws).
struct StartupSteps {
  std::function<SleuthKitLoad()> sleuthkit;
  std::function<bool()> mounts;        // the mounted-filesystem service
  std::function<bool()> tk;            // Tk, themed widgets, message boxes, file dialogs
  std::function<bool()> image;         // start and configure libvips
  // Start the decoding helper and decode a probe through it: none when it
  // works, else the helper's failure. Only after libvips started.
  std::function<std::optional<LoadError>()> decoder;
  std::function<bool()> tk_bridge;     // hand-over of decoded pictures to Tk
  std::function<bool()> heif;          // libvips' HEIF loader
  std::function<std::vector<std::string>()> search_path;
  std::function<bool()> is_root;
  std::function<std::optional<InvokingUser>()> original_user;
};

// The real steps of this build.
StartupSteps real_startup_steps(const std::string& argv0);

// How the program starts its decoding helper: its own executable in the
// helper mode, as ORIG_USER (asked each time a helper starts).
HelperLaunch decode_helper_launch();

// The folders the dynamic loader searches for shared libraries: on Linux
// as the loader reports them, on macOS dyld_search_path of the process's
// environment.
std::vector<std::string> library_search_path();

// The folders dyld searches, from the values of DYLD_LIBRARY_PATH and
// DYLD_FALLBACK_LIBRARY_PATH (null: not set): the first one's folders, then
// the second one's, or /usr/local/lib and /usr/lib when it is not set or
// empty. Empty entries name no folder.
std::vector<std::string> dyld_search_path(const char* library_path, const char* fallback_path);

// Runs the steps in their fixed order and returns the state: The Sleuth
// Kit, the mount service, Tk, libvips (only when present: its Tk hand-over,
// then the HEIF loader), then ORIG_USER (original_user only when root).
StartupState build_startup_state(const std::vector<std::string>& argv, const StartupSteps& steps);

// The sequence over the process's own command line; fixes the state
// (set_startup). Called once by main() before anything else.
void run_startup(int argc, char** argv);

}  // namespace pixelfund::app
