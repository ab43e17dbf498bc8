// Error types of the medium readers.
#pragma once

#include <cerrno>
#include <exception>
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

// The errno of the system error that caused `e`: one nested into it (with
// std::throw_with_nested) by the part that met it, or nested into one of
// its causes (up to 8 levels deep); 0 when no cause carries one.
inline int cause_errno(const std::exception& e, int depth = 0) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (!nested || !nested->nested_ptr() || depth >= 8) return 0;
  try {
    nested->rethrow_nested();
  } catch (const std::system_error& cause) {
    if (cause.code().category() == std::generic_category() ||
        cause.code().category() == std::system_category())
      return cause.code().value();
    return cause_errno(cause, depth + 1);
  } catch (const std::exception& cause) {
    return cause_errno(cause, depth + 1);
  } catch (...) {
  }
  return 0;
}

}  // namespace pixelfund
