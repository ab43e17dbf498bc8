// Step 1 of the window: the drive list and the image-file choice.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ui/app.h"
#include "ui/platform_texts.h"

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
    status->set(drive_list_hint());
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
  // Tcl holds file names as UTF-8 text: the bytes of a name that are no
  // UTF-8 become other characters on the way in, and the path handed back
  // then names no file. Such a choice is refused before it becomes a source.
  // A path whose state cannot be read (no access) goes through; the scan
  // reports what it meets there.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(*path), ec) && !ec) {
    dialogs_->show_warning("Image-Datei",
                           "Dieser Dateiname kann nicht verwendet werden (er enthält Zeichen, die "
                           "das Programm nicht lesen kann). Bitte die Datei umbenennen und erneut "
                           "wählen.");
    return;
  }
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
