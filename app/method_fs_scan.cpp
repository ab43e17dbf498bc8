// The filesystem scan as a scan method: walks every filesystem on the
// source through The Sleuth Kit, opening the medium itself with the state
// the readers of the scan share.
#include "app/scan_methods.h"
#include "app/workflow.h"

namespace pixelfund::app {

namespace {

const char* const FS_SCAN_STATUS = "Dateisystem wird durchsucht …";

class FsScanMethod final : public ScanMethod {
 public:
  explicit FsScanMethod(MethodServices::FsScanFn fs_scan) : fs_scan_(std::move(fs_scan)) {}
  std::string_view name() const override { return "fs"; }
  FindMethod finds() const override { return FindMethod::fs; }

  ScanOutcome run(const ScanSource& src, const ScanOptions& o, ScanSink& sink) const override {
    sink.status(FS_SCAN_STATUS);
    FsScanReport report;
    FsScanOptions opts;
    opts.allowed_exts = o.allowed;
    opts.include_existing = o.include_existing;
    opts.include_overwritten = o.include_overwritten;
    opts.report = &report;
    opts.medium = src.state;
    opts.progress = [&sink](std::int64_t n) { sink.status(fs_progress_text(n)); };
    // Read on the scan's own thread: no reader holds a find's bytes.
    auto emit = [&sink](FoundItem item) { sink.find(std::move(item), nullptr); };
    fs_scan_(src.path, emit, o.stop, o.min_size, opts);
    ScanOutcome out;
    out.unreadable_folders = report.unreadable_folders;
    out.medium_gone = report.medium_gone;
    return out;
  }

 private:
  MethodServices::FsScanFn fs_scan_;
};

}  // namespace

std::shared_ptr<const ScanMethod> fs_scan_method(const MethodServices& services) {
  return std::make_shared<FsScanMethod>(services.fs_scan);
}

}  // namespace pixelfund::app
