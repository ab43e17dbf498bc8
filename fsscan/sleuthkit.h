// Loading The Sleuth Kit at start. It is bound when the program is built
// (CMake option PIXELFUND_WITH_TSK); a build without it reports the library
// as missing and the filesystem scan stays unavailable.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "media/startup.h"

#ifndef PIXELFUND_HAVE_TSK
#define PIXELFUND_HAVE_TSK 0
#endif

namespace pixelfund {

// Raised when a library is not part of this build.
class LibraryMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SleuthKitLoad {
  std::optional<LoadError> error;           // none when it loaded
  std::string version;                      // "4.11.1"
  std::optional<std::string> library_file;  // the shared library it came from
};

// Loads The Sleuth Kit; never throws: any error becomes `error`.
SleuthKitLoad load_sleuthkit();

// The same around a given loader: its result, or, whatever `loader`
// throws (of any type), that error with the type's short name as its kind.
SleuthKitLoad load_sleuthkit_with(const std::function<SleuthKitLoad()>& loader);

}  // namespace pixelfund
