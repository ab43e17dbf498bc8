// The command-line self-test: one line per library on standard output and
// the exit status (0 when every required library is present, else 1).
#pragma once

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "media/startup.h"

namespace pixelfund::app {

// The build's fixed version text (also in the start-up diagnostics); the
// label of the run-time platform is RUNTIME_LABEL of media/startup.h.
extern const char* const VERSION_TEXT;

// The error of the HEIF check (its class name is part of the report).
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error that carries the kind of an error met earlier (a library that
// did not load at start reports the kind of its load error).
class StoredError : public std::runtime_error {
 public:
  StoredError(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The checks' probes that do not come from the start-up state.
struct SelftestProbes {
  // Loads Tk anew and returns its version "major.minor".
  std::function<std::string()> tk;
  // Version text of the mount service and the number of mounted
  // filesystems (pseudo filesystems included).
  std::function<std::string()> mounts;
  // Encodes an 8 × 8 RGB picture as JPEG in memory; returns the library text.
  std::function<std::string()> image;
};
SelftestProbes real_selftest_probes();

// Runs one check: writes "  [ OK ] <name>: <value>" or
// "  [FEHLT|optional] <name>: <kind>: <message>"; a failed required check
// clears `ok`. No error of `fn` leaves it.
void check(std::ostream& out, bool& ok, const std::string& name, const std::function<std::string()>& fn,
           bool required = true);

std::string image_test();
std::string heif_test();

// The whole self-test over the start-up state; returns the exit status.
int selftest(std::ostream& out, const SelftestProbes& probes);
int selftest();

}  // namespace pixelfund::app
