// The scan methods of the program, one list: the deep scan, which carves
// the raw medium by file signature (carving/carve.h), and the filesystem
// scan through The Sleuth Kit (fsscan/fs_scan.h). Each method is one file
// (app/method_*.cpp) and one line in scan_methods(); the scan job
// (app/scan_job.h) runs any of them the same way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carving/carve.h"
#include "fsscan/fs_scan.h"
#include "media/scan_method.h"

namespace pixelfund::app {

using ScanMethods = std::vector<std::shared_ptr<const ScanMethod>>;

// The library calls behind the methods; tests replace single ones.
struct MethodServices {
  using CarveFn = std::function<CarveResult(MediumReader& reader, const CarveOptions& opts)>;
  using FsScanFn = std::function<void(const std::string& src, const FsEmit& emit, const FsStop& stop,
                                      std::int64_t min_size, const FsScanOptions& opts)>;
  CarveFn carve;
  FsScanFn fs_scan;
  static MethodServices system();
};

// The methods, in the order the window offers them.
ScanMethods scan_methods(const MethodServices& services = MethodServices::system());
// The method of `methods` named `name`, or null.
std::shared_ptr<const ScanMethod> find_method(const ScanMethods& methods, std::string_view name);

// The methods of the list, each in its own file.
std::shared_ptr<const ScanMethod> carve_method(const MethodServices& services);
std::shared_ptr<const ScanMethod> fs_scan_method(const MethodServices& services);

}  // namespace pixelfund::app
