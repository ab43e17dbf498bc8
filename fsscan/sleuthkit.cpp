/*
 * Reports the bound library's version and file, and turns anything thrown while finding them out,
 * including the missing-library error of a build without it, into a result with its error set.
 */
#include "fsscan/sleuthkit.h"

#if PIXELFUND_HAVE_TSK
#include <dlfcn.h>
#include <tsk/libtsk.h>
#endif

namespace pixelfund {
namespace {

SleuthKitLoad load_bound_library() {
#if PIXELFUND_HAVE_TSK
  SleuthKitLoad out;
  const char* version = tsk_version_get_str();
  if (!version) throw std::runtime_error("tsk_version_get_str lieferte nichts");
  out.version = version;
  Dl_info info{};
  // The path is optional: when dladdr finds no file or an empty name, library_file stays unset and
  // the load still counts as successful.
  if (::dladdr(reinterpret_cast<void*>(&tsk_version_get_str), &info) != 0 && info.dli_fname &&
      *info.dli_fname)
    out.library_file = info.dli_fname;
  return out;
#else
  throw LibraryMissing(
      "The Sleuth Kit ist in diesem Programm nicht enthalten (gebaut ohne PIXELFUND_WITH_TSK)");
#endif
}

}  // namespace

SleuthKitLoad load_sleuthkit_with(const std::function<SleuthKitLoad()>& loader) {
  try {
    return loader();
  } catch (...) {
    SleuthKitLoad out;
    out.error = current_load_error();
    return out;
  }
}

SleuthKitLoad load_sleuthkit() { return load_sleuthkit_with(load_bound_library); }

}  // namespace pixelfund
