/*
 * Adapts the library's scan calls to the signatures the scan methods expect, builds the method
 * list from them and looks methods up by name.
 */
#include "app/scan_methods.h"

namespace pixelfund::app {

MethodServices MethodServices::system() {
  MethodServices s;
  s.carve = [](MediumReader& reader, const CarveOptions& opts) { return pixelfund::carve(reader, opts); };
  // Both flags are fixed to true here, and min_size moves ahead of emit and stop.
  s.fs_scan = [](const std::string& src, const FsEmit& emit, const FsStop& stop, std::int64_t min_size,
                 const FsScanOptions& opts) { pixelfund::fs_scan(src, true, true, min_size, emit, stop, opts); };
  return s;
}

ScanMethods scan_methods(const MethodServices& services) {
  return {
      carve_method(services),
      fs_scan_method(services),
  };
}

std::shared_ptr<const ScanMethod> find_method(const ScanMethods& methods, std::string_view name) {
  // Null entries are skipped; with duplicate names the first wins.
  for (const auto& m : methods)
    if (m && m->name() == name) return m;
  return nullptr;
}

}  // namespace pixelfund::app
