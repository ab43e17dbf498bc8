// The deep scan as a scan method: carves the raw medium by file signature.
// The scan may read the next chunk on a thread of its own while it hands
// out a find; the find comes with the reader that holds its first bytes.
#include "app/scan_methods.h"

namespace pixelfund::app {

namespace {

class CarveMethod final : public ScanMethod {
 public:
  explicit CarveMethod(MethodServices::CarveFn carve) : carve_(std::move(carve)) {}
  std::string_view name() const override { return "carve"; }
  FindMethod finds() const override { return FindMethod::carve; }

  ScanOutcome run(const ScanSource& src, const ScanOptions& o, ScanSink& sink) const override {
    if (!src.medium) throw std::logic_error("deep scan without a reader of the medium");
    CarveOptions opts;
    opts.min_size = o.min_size;
    opts.allowed_exts = o.allowed;
    opts.stop = o.stop;
    opts.emit_held = [&sink](FoundItem item, MediumReader& held) { sink.find(std::move(item), &held); };
    opts.progress = [&sink](std::int64_t done, std::int64_t total, std::int64_t found) {
      sink.progress(done, total, found);
    };
    const CarveResult res = carve_(*src.medium, opts);
    ScanOutcome out;
    out.unreadable_areas = res.read_errors;
    out.medium_gone = res.medium_gone;
    return out;
  }

 private:
  MethodServices::CarveFn carve_;
};

}  // namespace

std::shared_ptr<const ScanMethod> carve_method(const MethodServices& services) {
  return std::make_shared<CarveMethod>(services.carve);
}

}  // namespace pixelfund::app
