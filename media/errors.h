// Error types of the medium readers.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace pixelfund {

// An error reported by the operating system (open, read, seek, ...): carries
// errno and the system's message. Readers raise nothing else for I/O.
class OsError : public std::system_error {
 public:
  OsError(int err, const std::string& what)
      : std::system_error(err, std::generic_category(), what) {}
  int err() const noexcept { return code().value(); }
};

// Raises OsError for the current errno.
[[noreturn]] inline void throw_errno(const std::string& what) {
  throw OsError(errno, what);
}

}  // namespace pixelfund
