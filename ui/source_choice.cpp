// Step 1 of the window: the drive list and the image-file choice.
#include <string>
#include <vector>

#include "ui/app.h"

namespace pixelfund::ui {

using tk::Obj;

void PixelfundApp::detect_devices() {
  // An error of the listing ends the command before anything has changed.
  std::vector<DeviceEntry> devices = env_.list_devices ? env_.list_devices()
                                                       : std::vector<DeviceEntry>{};
  std::map<std::string, std::string> map;
  std::vector<std::string> labels;
  for (const auto& d : devices) {
    map[d.label] = d.path;
    labels.push_back(d.label);
  }
  device_map = std::move(map);
  if (!labels.empty()) {
    dev_combo.configure({"-values", Obj::list(labels)});
    dev_combo.call({"set", labels.front()});
    // While a scan or a recovery runs the button stays disabled; the end of
    // the busy state enables it.
    if (!busy) scan_btn.set_enabled(true);
    status->set(
        "Tipp: Für den Deep Scan die ganze Disk wählen (z. B. /dev/rdisk4) und vorher "
        "aushängen: diskutil unmountDisk /dev/disk4");
  } else {
    dev_combo.configure({"-values", Obj::list({Obj(NO_DRIVES)})});
    dev_combo.call({"set", NO_DRIVES});
    scan_btn.set_enabled(false);
  }
}

void PixelfundApp::choose_image() {
  std::string home = env_.user_home ? env_.user_home() : std::string();
  std::optional<std::string> path =
      dialogs_->open_file("Disk-Image wählen (.img, .dd, .raw, .bin …)", home);
  if (!path || path->empty()) return;
  // The label is shown (Tcl's text); the map keeps the path as the system
  // spells it, which is what the scan opens.
  std::string label = tk::native_to_utf(*path) + std::string(IMAGE_SUFFIX);
  device_map[label] = *path;
  std::vector<std::string> values = dev_combo.cget("-values").strings(root.raw());
  values.push_back(label);
  dev_combo.configure({"-values", Obj::list(values)});
  dev_combo.call({"set", label});
  if (!busy) scan_btn.set_enabled(true);
}

}  // namespace pixelfund::ui
