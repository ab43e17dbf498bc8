// What the program found out about its optional libraries and its invoking
// user while it started. Filled once on the main thread before any window,
// timer or worker thread exists (app/startup.cpp); afterwards it is only read,
// by every thread, without locks.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace pixelfund {

// Label naming the run-time platform of this build, as the start-up
// diagnostics, the self-test and the status line show it.
inline constexpr const char* RUNTIME_LABEL =
#if defined(__clang__)
    "C++ (clang " __clang_version__ ")";
#elif defined(__GNUC__)
    "C++ (GCC " __VERSION__ ")";
#else
    "C++";
#endif

// The user who started the program before it was restarted with
// administrator rights: uid, the group given to handed-back files, and the
// home folder when the password database knows one.
struct InvokingUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> home;
  bool operator==(const InvokingUser&) const = default;
};

// Why an optional library did not load: the short name of the error's type
// and its message (which may be empty).
struct LoadError {
  std::string kind;
  std::string message;
  // "<kind>: <message>".
  std::string text() const { return kind + ": " + message; }
  bool operator==(const LoadError&) const = default;
};

struct StartupState {
  // The Sleuth Kit: loaded exactly when tsk_error is empty.
  std::optional<LoadError> tsk_error;
  std::string TSK_VERSION_STR;                   // version text when loaded
  std::optional<std::string> tsk_library_file;   // file it came from, if known
  // Folders in which the optional libraries are looked for (the dynamic
  // loader's search path), for the start-up diagnostics.
  std::vector<std::string> library_search_path;

  bool MOUNTS_OK = false;     // the operating system's mount table is readable
  bool TK_OK = false;         // Tk with themed widgets, message boxes, file dialogs
  bool IMAGE_OK = false;      // libvips initialised and configured, its decoding helper working
  // libvips started but its decoding helper did not (IMAGE_OK then false):
  // the helper's failure kind ("DecoderStart", "DecoderLimit", ...) and text.
  std::optional<LoadError> decoder_error;
  bool TK_BRIDGE_OK = false;  // decoded pictures can go to Tk photo images directly
  bool HEIF_OK = false;       // libvips has its HEIC/HEIF loader

  // Set only when the process runs as root and the environment names the
  // invoking user; read by user_home and give_to_user (system/privileges.h).
  std::optional<InvokingUser> ORIG_USER;

  // The command line, argument 0 first (may be empty in tests).
  std::vector<std::string> argv;

  bool tsk_loaded() const { return !tsk_error.has_value(); }
  // None when The Sleuth Kit loaded, else "<kind>: <message>".
  std::optional<std::string> TSK_LOAD_ERROR() const {
    if (!tsk_error) return std::nullopt;
    return tsk_error->text();
  }
  // The command-line arguments without argument 0.
  std::vector<std::string> args() const {
    return argv.empty() ? std::vector<std::string>{}
                        : std::vector<std::string>(argv.begin() + 1, argv.end());
  }
};

// The state fixed at start. Before set_startup has run it is a state in
// which every optional library is absent (tsk_error kind "StartupNotRun").
const StartupState& startup();

// Fixes the state; called once by the start-up sequence. A second call
// throws std::logic_error.
void set_startup(StartupState state);

// For tests: puts `state` in place for the lifetime of the object and then
// restores what was there before. Not for use while other threads read it.
class StartupOverride {
 public:
  explicit StartupOverride(StartupState state);
  ~StartupOverride();
  StartupOverride(const StartupOverride&) = delete;
  StartupOverride& operator=(const StartupOverride&) = delete;

 private:
  const StartupState* previous_;
  StartupState* mine_;
};

// Short name of an exception's type, without namespaces or template
// arguments ("OsError", "runtime_error", "VError").
std::string error_kind(const std::exception& e);
// Same for the exception currently being handled (inside a catch block),
// also for types not derived from std::exception.
std::string current_error_kind();
// LoadError of the exception currently being handled (inside a catch block).
LoadError current_load_error();

}  // namespace pixelfund
